#pragma once
// The time sources of the runners: a clock, repeating tickers and one-shot
// timers that put the current instant on a channel when they fire. A timer
// starts counting when it is made. The system's timers run on the process
// clock; tests give runners timers they move by hand.
#include <memory>

#include "internal/infrastructure/scheduler/channel.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::scheduler {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual std::shared_ptr<TimeChannel> C() const = 0;
  // Nothing fires after it returns; stopping twice is harmless.
  virtual void Stop() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  virtual timeutil::Time Now() const = 0;
  // Fires every period, the first time one period after it is made. A firing
  // whose channel still holds the previous instant is dropped.
  virtual std::shared_ptr<Timer> NewTicker(timeutil::Duration period) = 0;
  // Fires once, delay after it is made.
  virtual std::shared_ptr<Timer> NewTimer(timeutil::Duration delay) = 0;
};

// The process clock, with one thread per live timer.
std::shared_ptr<Timers> SystemTimers();

}  // namespace kestrune::infrastructure::scheduler
