#include "internal/domain/article/publish_at.h"

#include <vector>

#include "internal/domain/article/errors.h"

namespace kestrune::domain::article {

namespace timeutil = platform::timeutil;

// A wall clock is carried as a Time whose UTC calendar fields are the reading;
// its instant means nothing by itself.
namespace {

constexpr int kGapSearchMinutes = 1440;

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// year-month-dayThh:mm:ss with an optional fraction of a second, or
// year-month-dayThh:mm; every field of fixed width and within its range.
std::optional<Time> ParseWallClock(std::string_view s) {
  int year, month, day, hour, minute, second = 0, nanos = 0;
  if (!Digits(s, 0, 4, year) || s.size() < 16 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute)) {
    return std::nullopt;
  }
  size_t pos = 16;
  if (pos < s.size()) {
    if (s[pos] != ':' || !Digits(s, pos + 1, 2, second)) return std::nullopt;
    pos += 3;
    if (pos < s.size()) {
      // A fraction of a second: a point and at least one digit; digits past
      // the nanosecond are dropped.
      if (s[pos] != '.' || pos + 1 >= s.size()) return std::nullopt;
      int scale = 100000000;
      for (pos++; pos < s.size(); pos++) {
        if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return Time::FromCivil(year, month, day, hour, minute, second, nanos);
}

bool SameWallClock(Time a, Time b) {
  const Time::Civil x = a.UTC();
  const Time::Civil y = b.UTC();
  return x.year == y.year && x.month == y.month && x.day == y.day && x.hour == y.hour && x.minute == y.minute &&
         x.second == y.second && x.nanos == y.nanos;
}

// The zone's distinct offsets within two days of the wall clock, in the
// order found.
std::vector<std::chrono::seconds> OffsetsAround(Time wall, const site::Location& zone) {
  std::vector<std::chrono::seconds> offsets;
  for (int d = -2; d <= 2; d++) {
    const std::chrono::seconds off = zone.OffsetAt(wall.AddDate(0, 0, d));
    bool seen = false;
    for (const auto& o : offsets) seen = seen || o == off;
    if (!seen) offsets.push_back(off);
  }
  return offsets;
}

// The earliest instant the zone shows as that wall clock, if any.
std::optional<Time> EarliestInstant(Time wall, const site::Location& zone) {
  std::optional<Time> best;
  for (const auto& off : OffsetsAround(wall, zone)) {
    const Time candidate = wall.Add(-off);
    if (!SameWallClock(zone.WallClock(candidate), wall)) continue;
    if (!best || candidate.Before(*best)) best = candidate;
  }
  return best;
}

// A wall clock that occurs twice gives its first instant; one inside a gap
// moves to the first whole minute that exists after it, the moment the
// clocks jumped.
std::optional<Time> ResolveWallClock(Time wall, const site::Location& zone) {
  if (auto t = EarliestInstant(wall, zone)) return t;
  const Time::Civil c = wall.UTC();
  const Time minute = Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute);
  for (int i = 1; i <= kGapSearchMinutes; i++) {
    if (auto t = EarliestInstant(minute.Add(std::chrono::minutes(i)), zone)) return t;
  }
  return std::nullopt;
}

}  // namespace

Time ParsePublishAt(std::string_view text, const site::Location& zone) {
  if (auto instant = timeutil::ParseRFC3339(text)) return *instant;
  const std::optional<Time> wall = ParseWallClock(text);
  if (!wall) throw ErrInvalidPublishTime;
  const std::optional<Time> instant = ResolveWallClock(*wall, zone);
  if (!instant) throw ErrInvalidPublishTime;
  return *instant;
}

}  // namespace kestrune::domain::article
