/*
 * Limits requests with in-memory state guarded by a mutex, in two forms. The keyed limiter counts
 * a request before the handler runs and takes the count back only if the request is to start over
 * on a worker. The success limiter claims the user's single slot before the handler runs and
 * releases it when the handler throws or answers 400 or above. Both identify a count or slot by
 * its start time, so a late undo cannot touch a newer one.
 */
#include "api/middleware/ratelimit.h"

#include <map>
#include <mutex>

#include "api/middleware/auth.h"
#include "api/middleware/internal.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/response/response.h"
#include "platform/sched/blocking.h"

namespace kestrune::api::middleware {

namespace {

// Seconds left of a window of the given length and age, rounded up, never
// below 0.
int64_t retryAfterSeconds(timeutil::Duration window, timeutil::Duration age) {
  timeutil::Duration left = window - age;
  if (left <= timeutil::Duration::zero()) return 0;
  constexpr int64_t kSecond = 1000000000;
  // Adding one nanosecond less than a second before dividing rounds up: 0.8 s left gives
  // 1799999999 / 1000000000 = 1, while exactly 30 s stays 30.
  return (left.count() + kSecond - 1) / kSecond;
}

void refuse(http::ResponseWriter& w, int64_t wait) {
  // Set before the error is written, since headers can no longer change once the status is sent.
  w.Header().Set("Retry-After", std::to_string(wait));
  http::Error(w, pkg::response::TooManyRequests, 429);
}

// One key's current window. The count includes refused requests, but start stays put, so hammering
// a closed window does not prolong it.
struct rateLimitWindow {
  timeutil::Time start;
  int64_t count = 0;
};

class rateLimitCounters {
 public:
  explicit rateLimitCounters(timeutil::Duration window) : window_(window) {}

  struct Attempt {
    int64_t wait = 0;
    bool allowed = true;
    timeutil::Time window;  // the start of the window it was counted in
  };

  // Counts first and compares afterwards, so with a limit of 5 the sixth request reaches 6 and is
  // refused. Lookup, reset and increment happen under one lock, so parallel requests cannot both
  // take the last place.
  Attempt recordAttempt(const std::string& key, int limit, timeutil::Time now) {
    std::lock_guard lock(mu_);
    sweepExpired(now);
    auto it = windows_.find(key);
    // The age is tested here as well because the sweep does not run on every call, and an expired
    // window may still be in the map. A window is over at exactly its full length.
    if (it == windows_.end() || now.Sub(it->second.start) >= window_) {
      it = windows_.insert_or_assign(key, rateLimitWindow{now, 0}).first;
    }
    it->second.count++;
    if (it->second.count > limit) {
      return Attempt{retryAfterSeconds(window_, now.Sub(it->second.start)), false, it->second.start};
    }
    return Attempt{0, true, it->second.start};
  }

  // Takes back an attempt still in the window it was counted in.
  void forget(const std::string& key, timeutil::Time window) {
    std::lock_guard lock(mu_);
    // If the key's window has been replaced since the attempt, the start times differ and the new
    // window's count is left alone.
    if (auto it = windows_.find(key); it != windows_.end() && it->second.start == window && it->second.count > 0) {
      it->second.count--;
    }
  }

 private:
  // Called with mu_ held; at most once per window length.
  void sweepExpired(timeutil::Time now) {
    if (now.Sub(lastSweep_) < window_) return;
    lastSweep_ = now;
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (now.Sub(it->second.start) >= window_) {
        // erase returns the next element; incrementing the erased iterator would be undefined.
        it = windows_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  timeutil::Duration window_;
  std::map<std::string, rateLimitWindow, std::less<>> windows_;
  timeutil::Time lastSweep_;
};

// Holds the claim time of each taken slot; a key in the map means the slot is in use, by a running
// request or by an earlier success.
class successSlots {
 public:
  successSlots(timeutil::Duration window, std::shared_ptr<const timeutil::Clock> clock)
      : window_(window), now_(std::move(clock)) {}

  struct Claim {
    timeutil::Time at;
    int64_t wait = 0;
    bool claimed = false;
  };

  Claim claim(const std::string& key) {
    std::lock_guard lock(mu_);
    timeutil::Time now = now_->Now();
    // Sweeps on each claim, because the lookup below treats any entry it finds as taken and does
    // not test its age.
    sweepExpired(now);
    if (auto it = taken_.find(key); it != taken_.end()) {
      return Claim{{}, retryAfterSeconds(window_, now.Sub(it->second)), false};
    }
    // The claim time also serves as the claim's identity when it is released.
    taken_[key] = now;
    return Claim{now, 0, true};
  }

  // Frees the slot only when it is still the one this request claimed.
  void release(const std::string& key, timeutil::Time claimedAt) {
    std::lock_guard lock(mu_);
    // Example with a 15 minute window: a slow request claims at 0, its slot expires, and another
    // request claims at minute 15. When the slow one then fails, the times differ and the newer
    // slot stays.
    if (auto it = taken_.find(key); it != taken_.end() && it->second == claimedAt) taken_.erase(it);
  }

 private:
  // Called with mu_ held.
  void sweepExpired(timeutil::Time now) {
    for (auto it = taken_.begin(); it != taken_.end();) {
      if (now.Sub(it->second) >= window_) {
        it = taken_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  timeutil::Duration window_;
  std::shared_ptr<const timeutil::Clock> now_;
  std::map<std::string, timeutil::Time, std::less<>> taken_;
};

// Remembers the status the handler sent; 200 until it sends one (a body
// written first sends 200).
class statusRecorder : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status counts; later calls are still passed on but do not change what is
    // recorded.
    if (!wrote_) {
      status_ = status;
      wrote_ = true;
    }
    inner_.WriteHeader(status);
  }
  platform::errors::Error Write(std::string_view data) override {
    // A body write before any status fixes the recorded status at 200.
    wrote_ = true;
    return inner_.Write(data);
  }
  platform::errors::Error WriteOwned(std::string&& data) override {
    wrote_ = true;
    return inner_.WriteOwned(std::move(data));
  }
  platform::errors::Error WriteShared(std::shared_ptr<const std::string> data) override {
    wrote_ = true;
    return inner_.WriteShared(std::move(data));
  }
  platform::errors::Error Flush() override { return inner_.Flush(); }
  void NoteFailure(std::string cause, bool replace) override { inner_.NoteFailure(std::move(cause), replace); }
  int status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
  bool wrote_ = false;
};

}  // namespace

std::string ConnectionHostKey(const http::Request& r) { return detail::HostOf(r.RemoteAddr); }

// Everyone without a signed-in user shares the key "0", and so a single count or slot.
std::string UserRateLimitKey(const http::Request& r) { return std::to_string(pkg::claims::UserId(r).value_or(0)); }

std::string APIKeyRateLimitKey(const http::Request& r) { return std::to_string(APIKeyIDFrom(r).value_or(0)); }

http::Middleware NewKeyedRateLimiter(int limit, timeutil::Duration window, KeyFunc key,
                                     std::shared_ptr<const timeutil::Clock> clock) {
  // Created once per limiter and captured by pointer, so all handlers this middleware wraps share
  // the same counts.
  auto counters = std::make_shared<rateLimitCounters>(window);
  return [=](http::Handler next) -> http::Handler {
    return [=, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Must be declared before the guard below, which refers to it and uses it in its destructor.
      std::string k = key(r);
      auto attempt = counters->recordAttempt(k, limit, clock->Now());
      if (!attempt.allowed) {
        refuse(w, attempt.wait);
        return;
      }
      // A request tried at once that has to start over on a worker is
      // counted there.
      struct Recount {
        rateLimitCounters& counters;
        const std::string& key;
        timeutil::Time window;
        // Runs whether the handler returns or throws. An ordinary failure stays counted; only a
        // request that yielded is taken back, as its second run passes through here and is counted
        // again.
        ~Recount() {
          if (platform::sched::Yielded()) counters.forget(key, window);
        }
      } recount{*counters, k, attempt.window};
      next(w, r);
    };
  };
}

http::Middleware NewRateLimiter(int limit, timeutil::Duration window, std::shared_ptr<const timeutil::Clock> clock) {
  return NewKeyedRateLimiter(limit, window, ConnectionHostKey, std::move(clock));
}

http::Middleware NewUserRateLimiter(int limit, timeutil::Duration window,
                                    std::shared_ptr<const timeutil::Clock> clock) {
  return NewKeyedRateLimiter(limit, window, UserRateLimitKey, std::move(clock));
}

http::Middleware NewUserSuccessLimiter(timeutil::Duration window) {
  return NewUserSuccessLimiterAt(window, timeutil::DefaultClock());
}

http::Middleware NewUserSuccessLimiterAt(timeutil::Duration window, std::shared_ptr<const timeutil::Clock> clock) {
  auto slots = std::make_shared<successSlots>(window, std::move(clock));
  return [slots](http::Handler next) -> http::Handler {
    return [slots, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string key = UserRateLimitKey(r);
      // Claimed before the handler runs, so two simultaneous requests of one user cannot both
      // succeed; the second is refused even if the first later fails.
      auto c = slots->claim(key);
      if (!c.claimed) {
        refuse(w, c.wait);
        return;
      }
      statusRecorder recorder(w);
      try {
        next(recorder, r);
      } catch (...) {
        // Clean-up after a failure, whatever it is: a request that fails
        // further on, or is to start over on a worker, gives its slot back
        // before it goes on up.
        slots->release(key, c.at);
        throw;
      }
      // A 409 frees the slot at once, while a 201 keeps it until the window has passed. A handler
      // that sends nothing counts as 200 and keeps it too.
      if (recorder.status() >= 400) slots->release(key, c.at);
    };
  };
}

}  // namespace kestrune::api::middleware
