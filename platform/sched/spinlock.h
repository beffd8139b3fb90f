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
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire);) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < kSpinRounds) {
          Relax();
        } else {
          flag_.wait(true, std::memory_order_relaxed);
        }
      }
    }
  }
  // Wakes a sleeping waiter; with none, only an atomic read more.
  void unlock() {
    flag_.store(false, std::memory_order_release);
    flag_.notify_one();
  }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace kestrune::platform::sched
