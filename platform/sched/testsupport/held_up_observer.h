#pragma once
// An observer that, told of a wait, waits itself until released, as one
// that takes its own locks may; the test learns when the first wait began.
#include <future>

#include "platform/sched/blocking.h"

namespace kestrune::platform::sched::testsupport {

class HeldUpObserver : public Observer {
 public:
  std::promise<void> blocked, release;
  void Blocked() override {
    blocked.set_value();
    release.get_future().wait();
  }
  void Unblocked() override {}
};

}  // namespace kestrune::platform::sched::testsupport
