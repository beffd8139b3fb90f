#pragma once
// Short turns on the processor for work that others queue behind. While
// the processors are all busy, a thread woken from a wait (its turn in a
// lock, a flush) may wait for one far longer than the wait itself took,
// and everything queued behind it waits with it. The kernel's scheduler
// takes a thread that asks for a short slice first when it wakes; the
// thread gets no larger share of the processor for it, only smaller
// pieces sooner.
#include <chrono>

namespace kestrune::platform::sched {

// While one lives, the calling thread asks for slices of kSlice. Kernels
// without slices of a thread's own (before Linux 6.12), and threads under
// a policy other than the default one, are left as they are; the thread's
// nice value is kept either way. Nested ones change nothing; the outermost
// puts the thread back on the kernel's default slice.
class ShortTurns {
 public:
  static constexpr std::chrono::microseconds kSlice{100};

  explicit ShortTurns(bool wanted = true);
  ~ShortTurns();
  ShortTurns(const ShortTurns&) = delete;
  ShortTurns& operator=(const ShortTurns&) = delete;

 private:
  bool counted_;
  bool set_ = false;
};

// The calling thread's slice as the kernel reports it: the default one
// where the thread has none of its own, zero where the kernel tells none.
std::chrono::nanoseconds Slice();

}  // namespace kestrune::platform::sched
