#pragma once
// An observer for one wait: told of it, it waits itself until released, as
// one that takes locks of its own may, and the test learns that it was told.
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
