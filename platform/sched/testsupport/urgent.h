#pragma once
// Whether this process may raise a thread to the real-time policy; tried on
// a thread of its own, so the caller's thread stays as it was.
#include <thread>

#include "platform/sched/turns.h"

namespace kestrune::platform::sched::testsupport {

inline bool MayRunUrgent() {
  bool raised = false;
  std::thread([&] {
    Urgent urgent = Urgent::Now();
    raised = RunsUrgent();
  }).join();
  return raised;
}

}  // namespace kestrune::platform::sched::testsupport
