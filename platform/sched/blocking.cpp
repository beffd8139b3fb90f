#include "platform/sched/blocking.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune::platform::sched {

// Per-thread scheduling state: who counts this thread's waits (its worker
// pool), how deep its marked waits nest, and whether it is under AtOnce and
// met a wait. None of it outlives the wait or the try that set it.
namespace {
thread_local Observer* tl_observer = nullptr;
thread_local int tl_depth = 0;
}  // namespace

namespace detail {
thread_local bool tl_at_once = false;
thread_local bool tl_yielded = false;

void Yield() {
  tl_yielded = true;
  throw WouldWait();
}

// A wait begun where nothing may wait, without BeforeWait first to unwind
// the work: the thread that reads requests would stall. That is a fault in
// the code that waits, and it must not pass unseen (a catch could swallow
// an exception; this cannot be).
void WaitedAtOnce() {
  std::fputs("sched: a wait began under AtOnce without BeforeWait\n", stderr);
  std::abort();
}
}  // namespace detail

void SetObserver(Observer* observer) { tl_observer = observer; }

Blocking::Blocking() : observer_(tl_observer) {
  AssertMayWait();
  if (observer_ && tl_depth++ == 0) observer_->Blocked();
}

Blocking::~Blocking() {
  if (observer_ && --tl_depth == 0) observer_->Unblocked();
}

AtOnce::AtOnce() : outer_(!detail::tl_at_once) {
  if (outer_) {
    detail::tl_at_once = true;
    detail::tl_yielded = false;
  }
}

AtOnce::~AtOnce() {
  if (outer_) detail::tl_at_once = false;
}

bool AtOnce::Yielded() const { return detail::tl_yielded; }

bool Yielded() { return detail::tl_at_once && detail::tl_yielded; }

}  // namespace kestrune::platform::sched
