#include "platform/sched/fairlock.h"

#include <algorithm>

#include "platform/sched/blocking.h"

namespace kestrune::platform::sched {

int FairLock::Waiting() {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

bool FairLock::Pass(std::thread::id holder, bool keep) {
  std::unique_lock lock(mu_);
  if (queue_.empty() && keep) return false;
  if (auto it = std::find(running_.begin(), running_.end(), holder); it != running_.end()) running_.erase(it);
  if (queue_.empty()) {
    --held_;
    return true;
  }
  // Handed over without letting go, so nobody overtakes the first waiter,
  // and woken without the lock, which it would otherwise wake only to wait
  // for.
  auto next = std::move(queue_.front());
  queue_.pop_front();
  next->granted = true;
  lock.unlock();
  next->cv.notify_one();
  return true;
}

bool FairHold::HandOver() {
  if (!lock_ || !lock_->Pass(holder_, true)) return false;
  lock_.reset();
  return true;
}

FairHold::FairHold(std::shared_ptr<FairLock> lock, const context::Context* ctx, std::chrono::milliseconds timeout) {
  take(std::move(lock), ctx, std::chrono::steady_clock::now() + timeout);
}

FairHold::FairHold(std::shared_ptr<FairLock> lock, const context::Context& ctx) {
  take(std::move(lock), &ctx, std::nullopt);
}

void FairHold::take(std::shared_ptr<FairLock> lock, const context::Context* ctx,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  FairLock& l = *lock;
  std::unique_lock guard(l.mu_);
  const auto self = std::this_thread::get_id();
  if (std::find(l.running_.begin(), l.running_.end(), self) != l.running_.end()) {
    refusal_ = Refusal::kHeldByCaller;
    return;
  }
  if (l.held_ < l.holders_) {
    ++l.held_;
    l.running_.push_back(self);
    holder_ = self;
    lock_ = std::move(lock);
    return;
  }
  if (ctx) {
    if (auto err = ctx->Err()) throw err;
  }
  BeforeWait();
  auto waiter = std::make_shared<FairLock::Waiter>();
  l.queue_.push_back(waiter);
  guard.unlock();
  uint64_t watch = 0;
  if (ctx) {
    // The callback takes the lock's mutex, so it is registered without it.
    watch = ctx->Watch([lock, waiter] {
      std::lock_guard wake(lock->mu_);
      waiter->ended = true;
      waiter->cv.notify_all();
    });
  }
  bool granted = false;
  {
    // Marked without the mutex: telling the observer may take locks of its
    // own or start a thread, and a holder handing the lock on would wait
    // for the mutex meanwhile, with everyone queued behind it.
    Blocking waiting;
    std::unique_lock relock(l.mu_);
    // Never the context itself under the mutex: reading it just past its
    // deadline ends it on this thread, and runs the callback above, which
    // takes the mutex.
    auto over = [&] { return waiter->granted || waiter->ended; };
    if (deadline) {
      waiter->cv.wait_until(relock, *deadline, over);
    } else {
      waiter->cv.wait(relock, over);
    }
    granted = waiter->granted;
    if (granted) {
      l.running_.push_back(self);
    } else {
      for (auto it = l.queue_.begin(); it != l.queue_.end(); ++it) {
        if (*it == waiter) {
          l.queue_.erase(it);
          break;
        }
      }
    }
  }
  if (ctx) ctx->Unwatch(watch);
  if (!granted) {
    if (ctx) {
      if (auto err = ctx->Err()) throw err;
    }
    refusal_ = Refusal::kTimedOut;
    return;
  }
  holder_ = self;
  lock_ = std::move(lock);
}

FairHold& FairHold::operator=(FairHold&& o) noexcept {
  if (this != &o) {
    if (lock_) lock_->Pass(holder_, false);
    lock_ = std::move(o.lock_);
    holder_ = o.holder_;
    refusal_ = o.refusal_;
  }
  return *this;
}

FairHold::~FairHold() {
  if (lock_) lock_->Pass(holder_, false);
}

}  // namespace kestrune::platform::sched
