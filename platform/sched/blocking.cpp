#include "platform/sched/blocking.h"

namespace kestrune::platform::sched {

namespace {
thread_local Observer* tl_observer = nullptr;
thread_local int tl_depth = 0;
}  // namespace

void SetObserver(Observer* observer) { tl_observer = observer; }

Blocking::Blocking() : observer_(tl_observer) {
  if (observer_ && tl_depth++ == 0) observer_->Blocked();
}

Blocking::~Blocking() {
  if (observer_ && --tl_depth == 0) observer_->Unblocked();
}

}  // namespace kestrune::platform::sched
