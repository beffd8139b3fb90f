#pragma once
// A lock for a few instructions' work: a waiter spins briefly instead of
// sleeping in the kernel, then sleeps. Spinning on without end would leave a
// waiter that runs ahead of the holder (an Urgent thread that took the
// holder's processor) spinning for as long as the kernel lets it, with the
// holder never getting back to let go.
#include <atomic>

#include "platform/sched/relax.h"

namespace kestrune::platform::sched {

class SpinLock {
 public:
  // Far longer than a push or a pop takes, far shorter than a slice.
  static constexpr int kSpinRounds = 256;

  void lock() {
    for (int spins = 0; spins < kSpinRounds; ++spins) {
      int free = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(free, kHeld, std::memory_order_acquire)) {
        return;
      }
      Relax();
    }
    // Marked as slept on, so that the holder knows to wake someone.
    while (state_.exchange(kSleptOn, std::memory_order_acquire) != kFree) {
      state_.wait(kSleptOn, std::memory_order_relaxed);
    }
  }
  // Only a lock slept on costs a wake-up; the others just let go.
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleptOn) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kSleptOn = 2;
  // An int, the kernel's own word for a wait: waits and wake-ups go to
  // it directly, not through the library's table shared by the process.
  std::atomic<int> state_{kFree};
};

}  // namespace kestrune::platform::sched
