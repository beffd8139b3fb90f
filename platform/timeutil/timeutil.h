#pragma once
// Instants in UTC with nanosecond precision, and the clock abstraction every
// time-dependent rule takes (time is always passed in, so tests drive it).
// The zero Time is 0001-01-01T00:00:00Z, as in the stored data's conventions:
// "no time" is the zero instant, not a sentinel value of the epoch.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform::timeutil {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
 public:
  // The zero instant.
  Time() = default;
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixNano(int64_t nanos);
  static Time FromUnixMilli(int64_t millis);
  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // From calendar fields in UTC (month 1-12). Out-of-range fields normalise.
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int nanos = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  // Like Go, meaningful only within about 292 years of 1970 (it wraps outside).
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u + static_cast<uint64_t>(nsec_));
  }
  int32_t Nanosecond() const { return nsec_; }
  // Saturates outside the nanosecond clock's range (years 1678 to 2262).
  std::chrono::sys_time<std::chrono::nanoseconds> ToSys() const;

  Time Add(Duration d) const;
  // Saturates at the largest or smallest Duration, as Go does.
  Duration Sub(Time other) const;
  Time AddDate(int years, int months, int days) const;
  // Rounds down to a multiple of d since the zero time (d > 0).
  Time Truncate(Duration d) const;
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  bool Equal(Time o) const { return *this == o; }

  // UTC calendar fields.
  struct Civil {
    int year, month, day, hour, minute, second, nanos;
    int weekday;  // 0 = Sunday
    int yearday;  // 1-366
  };
  Civil UTC() const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// Go's RFC3339Nano in UTC: "2006-01-02T15:04:05.999999999Z" with trailing zeros
// of the fraction removed (no fraction when it is zero).
std::string FormatRFC3339Nano(Time t);
// The same written at a fixed offset from UTC ("+02:00"; "Z" for 0).
std::string FormatRFC3339Nano(Time t, std::chrono::seconds offset);
// RFC 3339 without a fraction, in UTC.
std::string FormatRFC3339(Time t);
// Parses RFC 3339 with an optional fraction of up to 9 digits and "Z" or an
// offset; nothing on malformed input.
std::optional<Time> ParseRFC3339(std::string_view s);

// Duration as Go prints it ("1h2m3.5s", "300ms", "0s").
std::string FormatDuration(Duration d);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// A clock for tests: starts where told and moves only when told.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// The system clock as a shared instance.
std::shared_ptr<const Clock> DefaultClock();
Time Now();

}  // namespace kestrune::platform::timeutil
