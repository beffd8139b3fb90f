#pragma once
// A lock its callers take in the order they asked for it. A mutex, or a
// database's own wait for a lock, lets late callers overtake early ones:
// under load some wait past their time-out while others go through at once.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/context/context.h"

namespace kestrune::platform::sched {

class FairLock {
 public:
  // At most holders callers hold it at once.
  explicit FairLock(int holders = 1) : holders_(holders) {}
  // How many callers are queued behind the holders.
  int Waiting();

 private:
  friend class FairHold;
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    bool ended = false;  // the caller's context, told by its callback
  };
  // Hands the hold to the first waiter; without one, lets go unless keep
  // (then false: still held).
  bool Pass(std::thread::id holder, bool keep);

  const int holders_;
  std::mutex mu_;
  int held_ = 0;                          // handed over to a waiter not running yet included
  std::vector<std::thread::id> running_;  // the holders' threads, once they run
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// The lock, held for as long as this object lives. The wait is marked as
// one (Blocking), so the caller's worker can run other work meanwhile.
class FairHold {
 public:
  enum class Refusal {
    kNone,
    kHeldByCaller,  // the calling thread holds it already: it could wait for itself
    kTimedOut,
  };

  FairHold() = default;
  // Waits for the lock, at most timeout; when ctx ends first, throws its
  // error. Refused (not held, refusal() says why) otherwise.
  FairHold(std::shared_ptr<FairLock> lock, const context::Context* ctx, std::chrono::milliseconds timeout);
  // Waits for as long as ctx lasts.
  FairHold(std::shared_ptr<FairLock> lock, const context::Context& ctx);
  FairHold(FairHold&& o) noexcept : lock_(std::move(o.lock_)), holder_(o.holder_), refusal_(o.refusal_) {}
  FairHold& operator=(FairHold&& o) noexcept;
  ~FairHold();
  explicit operator bool() const { return lock_ != nullptr; }
  Refusal refusal() const { return refusal_; }
  // Lets go for the first caller queued, if one is: false (still held)
  // when none is.
  bool HandOver();

 private:
  void take(std::shared_ptr<FairLock> lock, const context::Context* ctx,
            std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<FairLock> lock_;
  std::thread::id holder_;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace kestrune::platform::sched
