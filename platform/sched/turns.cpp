#include "platform/sched/turns.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kestrune::platform::sched {

namespace {

// The kernel's argument to sched_setattr and sched_getattr, which glibc
// does not declare; its own header clashes with glibc's <sched.h>.
struct sched_attr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // for the default policy: the slice (zero asks for the default)
  uint64_t sched_deadline;
  uint64_t sched_period;
  uint32_t sched_util_min;
  uint32_t sched_util_max;
};

// sched_flags: the thread's children begin under the default policy.
constexpr uint64_t kResetOnFork = 0x01;

// Per-thread scheduling state: how deep the thread's ShortTurns nest.
thread_local int tl_depth = 0;
// Set once a change was refused (a filter on the system calls, say): no
// later thread tries again.
std::atomic<bool> refused{false};

bool Get(sched_attr& a) {
  std::memset(&a, 0, sizeof a);
  return syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) == 0;
}

// Only the slice changes: the policy, the nice value and the flags go back
// as read, so the kernel finds no raise of priority to refuse a thread
// without privileges.
bool SetSlice(uint64_t nanos) {
  sched_attr a;
  if (!Get(a) || a.sched_policy != SCHED_OTHER) return false;
  a.size = sizeof a;
  a.sched_runtime = nanos;
  if (syscall(SYS_sched_setattr, 0, &a, 0) == 0) return true;
  refused.store(true, std::memory_order_relaxed);
  return false;
}

}  // namespace

ShortTurns::ShortTurns(bool wanted) : counted_(wanted) {
  if (!wanted || tl_depth++ > 0) return;
  set_ = !refused.load(std::memory_order_relaxed) &&
         SetSlice(static_cast<uint64_t>(std::chrono::nanoseconds(kSlice).count()));
}

ShortTurns::~ShortTurns() {
  if (!counted_) return;
  --tl_depth;
  if (set_) SetSlice(0);  // zero: the kernel's default
}

namespace {

// Per-thread scheduling state: the thread's policy before its outermost
// Urgent, to go back to.
thread_local int tl_urgent_depth = 0;
thread_local sched_attr tl_before;
thread_local bool tl_raised = false;
std::atomic<bool> urgent_refused{false};

// On one processor a real-time thread would hold off every other thread of
// the process, the ones answering readers among them, for as long as it runs.
bool ProcessorsToSpare() {
  static const bool spare = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
  }();
  return spare;
}

bool Raise() {
  if (urgent_refused.load(std::memory_order_relaxed) || !ProcessorsToSpare()) return false;
  if (!Get(tl_before) || tl_before.sched_policy != SCHED_OTHER) return false;
  sched_attr a = tl_before;
  a.size = sizeof a;
  a.sched_policy = SCHED_FIFO;
  a.sched_priority = 1;
  // Threads started meanwhile (a worker the thread's wait lets the pool
  // start, say) must not stay real-time for their whole life.
  a.sched_flags |= kResetOnFork;
  if (syscall(SYS_sched_setattr, 0, &a, 0) == 0) return true;
  urgent_refused.store(true, std::memory_order_relaxed);
  return false;
}

void Lower() {
  sched_attr a = tl_before;
  a.size = sizeof a;
  // Without privileges the flag cannot be taken back; keeping it changes
  // nothing but what a thread started later begins with.
  a.sched_flags |= kResetOnFork;
  syscall(SYS_sched_setattr, 0, &a, 0);
}

}  // namespace

Urgent Urgent::Now() {
  Urgent u;
  u.held_ = true;
  if (tl_urgent_depth++ == 0) tl_raised = Raise();
  return u;
}

Urgent& Urgent::operator=(Urgent&& o) noexcept {
  if (this != &o) {
    End();
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void Urgent::End() {
  if (!std::exchange(held_, false)) return;
  if (--tl_urgent_depth == 0 && std::exchange(tl_raised, false)) Lower();
}

bool RunsUrgent() {
  sched_attr a;
  return Get(a) && a.sched_policy == SCHED_FIFO;
}

std::chrono::nanoseconds Slice() {
  sched_attr a;
  if (!Get(a)) return {};
  return std::chrono::nanoseconds(a.sched_runtime);
}

}  // namespace kestrune::platform::sched
