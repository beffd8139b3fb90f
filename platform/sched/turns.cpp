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

std::chrono::nanoseconds Slice() {
  sched_attr a;
  if (!Get(a)) return {};
  return std::chrono::nanoseconds(a.sched_runtime);
}

}  // namespace kestrune::platform::sched
