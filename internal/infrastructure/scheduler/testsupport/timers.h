#pragma once
// Test-only: timers on a clock that moves only when the test says so. Every
// timer that comes due on the way fires in time order, on the test's thread,
// so what was put on which channel is known when Advance returns.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/infrastructure/scheduler/timers.h"

namespace kestrune::infrastructure::scheduler::testsupport {

class ManualTimers final : public Timers {
 public:
  struct Firing {
    bool ticker = false;
    timeutil::Time at;
    // False when the channel still held the previous instant.
    bool delivered = false;
    friend bool operator==(const Firing&, const Firing&) = default;
  };

  explicit ManualTimers(timeutil::Time start) : now_(start) {}

  timeutil::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::shared_ptr<Timer> NewTicker(timeutil::Duration period) override { return add(period, period); }
  std::shared_ptr<Timer> NewTimer(timeutil::Duration delay) override { return add(delay, std::nullopt); }

  // Moves the clock forward by d, firing what comes due on the way.
  void Advance(timeutil::Duration d) {
    std::unique_lock lock(mu_);
    const timeutil::Time target = now_.Add(d);
    for (;;) {
      std::shared_ptr<manualTimer> next;
      for (const auto& t : timers_) {
        if (t->stopped || !t->due || t->due->After(target)) continue;
        if (!next || t->due->Before(*next->due)) next = t;
      }
      if (!next) break;
      now_ = *next->due;
      next->due = next->period ? std::optional(now_.Add(*next->period)) : std::nullopt;
      std::shared_ptr<TimeChannel> channel = next->channel;
      const bool ticker = next->period.has_value();
      lock.unlock();
      const bool delivered = channel->TrySend(Now());
      lock.lock();
      firings_.push_back({ticker, now_, delivered});
    }
    now_ = target;
  }

  std::vector<Firing> Firings() const {
    std::lock_guard lock(mu_);
    return firings_;
  }
  // How many timers made here have not been stopped.
  int Live() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->stopped; }));
  }

 private:
  struct manualTimer final : Timer {
    ManualTimers* owner = nullptr;
    std::shared_ptr<TimeChannel> channel = std::make_shared<TimeChannel>();
    std::optional<timeutil::Time> due;
    std::optional<timeutil::Duration> period;
    bool stopped = false;
    std::shared_ptr<TimeChannel> C() const override { return channel; }
    void Stop() override {
      std::lock_guard lock(owner->mu_);
      stopped = true;
    }
  };

  std::shared_ptr<Timer> add(timeutil::Duration first, std::optional<timeutil::Duration> period) {
    std::lock_guard lock(mu_);
    auto t = std::make_shared<manualTimer>();
    t->owner = this;
    t->due = now_.Add(first);
    t->period = period;
    timers_.push_back(t);
    return t;
  }

  mutable std::mutex mu_;
  timeutil::Time now_;
  std::vector<std::shared_ptr<manualTimer>> timers_;
  std::vector<Firing> firings_;
};

}  // namespace kestrune::infrastructure::scheduler::testsupport
