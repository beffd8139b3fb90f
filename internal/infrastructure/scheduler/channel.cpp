/*
 * Passes instants through a slot for one value and wakes those waiting on either side. Storing a
 * value notifies the watchers, and taking it signals room_ so that a blocked Send can go on. A
 * receiver reads Seen, tries its channels, then calls WaitPast with that count.
 */
#include "internal/infrastructure/scheduler/channel.h"

#include <algorithm>

namespace kestrune::infrastructure::scheduler {

void Wake::Notify() {
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  cv_.notify_all();
}

uint64_t Wake::Seen() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Wake::WaitPast(uint64_t seen) const {
  std::unique_lock lock(mu_);
  // If Notify ran after Seen, with seen 4 and count_ now 5, this returns at once.
  cv_.wait(lock, [&] { return count_ != seen; });
}

void TimeChannel::Send(timeutil::Time t) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return !value_.has_value(); });
  value_ = t;
  notifyWatchers(lock);
}

bool TimeChannel::TrySend(timeutil::Time t) {
  std::unique_lock lock(mu_);
  if (value_) return false;
  value_ = t;
  notifyWatchers(lock);
  return true;
}

std::optional<timeutil::Time> TimeChannel::TryReceive() {
  std::optional<timeutil::Time> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(value_);
  }
  if (taken) room_.notify_all();
  return taken;
}

bool TimeChannel::Pending() const {
  std::lock_guard lock(mu_);
  return value_.has_value();
}

void TimeChannel::Watch(std::shared_ptr<Wake> wake) {
  std::lock_guard lock(mu_);
  watchers_.push_back(std::move(wake));
}

void TimeChannel::Unwatch(const std::shared_ptr<Wake>& wake) {
  std::lock_guard lock(mu_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), wake), watchers_.end());
}

// Returns with lock released. The copied pointers keep each Wake alive even if Unwatch runs
// meanwhile.
void TimeChannel::notifyWatchers(std::unique_lock<std::mutex>& lock) {
  // Notified outside the lock: a watcher may look at this channel at once.
  std::vector<std::shared_ptr<Wake>> watchers = watchers_;
  lock.unlock();
  for (const auto& w : watchers) w->Notify();
}

}  // namespace kestrune::infrastructure::scheduler
