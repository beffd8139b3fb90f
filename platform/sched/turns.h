#pragma once
// Short turns on the processor for work that others queue behind. While
// the processors are all busy, a thread woken from a wait (its turn in a
// lock, a flush) may wait for one far longer than the wait itself took,
// and everything queued behind it waits with it. The kernel's scheduler
// takes a thread that asks for a short slice first when it wakes; the
// thread gets no larger share of the processor for it, only smaller
// pieces sooner.
#include <chrono>
#include <utility>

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

// Work that every writer queues behind, run ahead of the process's other
// threads. On a kernel that does not preempt, a short slice is not enough:
// a thread woken on a busy processor still waits for the running thread
// to leave the kernel, and one holding a lock that all writers wait for
// makes them all wait with it, each time it waits for the disk or a mutex.
// A real-time thread is put on a processor as soon as it is runnable.
//
// While one is held, the calling thread runs under the real-time policy at
// its lowest priority (SCHED_FIFO 1), where the process may raise it
// (CAP_SYS_NICE, or an RLIMIT_RTPRIO of 1 or more) and may use two
// processors or more; elsewhere the thread is left as it is. It does not
// give way to the default policy's threads until it waits, so hold one only
// for short work that waits on nothing that spins. Threads it starts
// meanwhile begin under the default policy. Nested ones change nothing;
// the outermost puts the thread back as it was (its nice value and slice
// included). Held and ended on one thread; moving one moves the hold.
class Urgent {
 public:
  Urgent() = default;  // holds nothing
  static Urgent Now();
  Urgent(Urgent&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Urgent& operator=(Urgent&& o) noexcept;
  ~Urgent() { End(); }
  void End();

 private:
  bool held_ = false;
};

// Whether the calling thread runs under the real-time policy.
bool RunsUrgent();

}  // namespace kestrune::platform::sched
