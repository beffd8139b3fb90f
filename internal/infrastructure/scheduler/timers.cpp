#include "internal/infrastructure/scheduler/timers.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrune::infrastructure::scheduler {

namespace {

using steady = std::chrono::steady_clock;

// Counts on the monotonic clock, so a change of the wall clock neither
// delays nor hurries a run.
class systemTimer final : public Timer {
 public:
  systemTimer(timeutil::Duration first, std::optional<timeutil::Duration> period)
      : channel_(std::make_shared<TimeChannel>()),
        next_(steady::now() + first),
        period_(period),
        thread_([this] { loop(); }) {}

  ~systemTimer() override { Stop(); }

  std::shared_ptr<TimeChannel> C() const override { return channel_; }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    std::call_once(joined_, [this] { thread_.join(); });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_until(lock, next_, [this] { return stopped_; })) return;
      channel_->TrySend(timeutil::Now());
      if (!period_ || *period_ <= timeutil::Duration::zero()) return;
      // A late wake-up skips the firings it missed and keeps to the grid.
      const auto now = steady::now();
      do {
        next_ += *period_;
      } while (next_ <= now);
    }
  }

  std::shared_ptr<TimeChannel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  steady::time_point next_;
  std::optional<timeutil::Duration> period_;
  std::once_flag joined_;
  std::thread thread_;  // last: started once everything above is set
};

class systemTimers final : public Timers {
 public:
  timeutil::Time Now() const override { return timeutil::Now(); }
  std::shared_ptr<Timer> NewTicker(timeutil::Duration period) override {
    return std::make_shared<systemTimer>(period, period);
  }
  std::shared_ptr<Timer> NewTimer(timeutil::Duration delay) override {
    return std::make_shared<systemTimer>(delay, std::nullopt);
  }
};

}  // namespace

std::shared_ptr<Timers> SystemTimers() {
  static const std::shared_ptr<Timers> timers = std::make_shared<systemTimers>();
  return timers;
}

}  // namespace kestrune::infrastructure::scheduler
