#pragma once
// How a periodic runner receives its signals: a channel of instants with room
// for one value. Senders either wait for room (Send) or drop the value when
// the last one has not been taken yet (TrySend, what the timers do), so ticks
// that arrive while a job runs merge into one and a slow job builds no
// backlog. A receiver that waits on several channels at once watches each of
// them with one Wake.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::scheduler {

namespace timeutil = platform::timeutil;

// A wake-up signal with a counter: a waiter reads the counter, checks what it
// waits for, and waits until the counter has moved on, so no notice that
// comes in between is lost.
class Wake {
 public:
  void Notify();
  uint64_t Seen() const;
  // Returns once the counter differs from seen.
  void WaitPast(uint64_t seen) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t count_ = 0;
};

class TimeChannel {
 public:
  // Waits until the channel has room, then stores t.
  void Send(timeutil::Time t);
  // Stores t when the channel has room; false (t dropped) when a value is
  // still waiting.
  bool TrySend(timeutil::Time t);
  // The waiting value, taken out of the channel.
  std::optional<timeutil::Time> TryReceive();
  bool Pending() const;

  // Watchers are notified after every value stored.
  void Watch(std::shared_ptr<Wake> wake);
  void Unwatch(const std::shared_ptr<Wake>& wake);

 private:
  void notifyWatchers(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::optional<timeutil::Time> value_;
  std::vector<std::shared_ptr<Wake>> watchers_;
};

}  // namespace kestrune::infrastructure::scheduler
