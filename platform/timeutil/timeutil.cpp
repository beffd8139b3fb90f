/*
 * Converts between instants, calendar fields and text, with an instant held as whole Unix seconds
 * plus 0 to 999999999 nanoseconds. FromUnix restores that range by floor division, and the other
 * constructors and Add go through it; Truncate does its own carry. UTC and FromCivil are inverse
 * steps that leave day counting to the date library. Formatting shifts the instant by the offset
 * and reads it as UTC, while parsing takes the offset away again. The clocks supply the current
 * instant, the fake one under a mutex.
 */
#include "platform/timeutil/timeutil.h"

#include <date/date.h>

#include <limits>

namespace kestrune::platform::timeutil {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// C++ division rounds towards zero, so a quotient with a remainder and differing signs is lowered
// by one: -1 / 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For positive b the result lies in 0 to b - 1: FloorMod(-1, 86400) is 86399, the last second of
// the day before.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Counts days from 1970-01-01, negative before it. The month must already be 1 to 12; both callers
// pass day 1.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // The date library is exact for years within +-32767; keep within that.
  date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  return date::sys_days{ymd}.time_since_epoch().count();
}

// The width is a minimum and leaves out the sign: -5 at width 4 gives "-0005".
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Date and clock in the given offset from UTC, then the fraction without
// trailing zeros.
std::string FormatAt(Time t, int64_t offset_seconds, bool fraction) {
  Time local = t.Add(std::chrono::seconds(offset_seconds));
  auto c = local.UTC();
  std::string out;
  out.reserve(36);
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += 'T';
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
  if (fraction && c.nanos != 0) {
    std::string frac = std::to_string(c.nanos);
    // to_string drops leading zeros, so they must be put back before trailing ones are cut:
    // 5000000 becomes "005000000", then "005".
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int64_t minutes = offset_seconds / 60;
    out += minutes < 0 ? '-' : '+';
    // The sign is already written, so the fields need the magnitude: -5400 seconds is -90 minutes
    // and prints as "-01:30".
    if (minutes < 0) minutes = -minutes;
    AppendInt(out, minutes / 60, 2);
    out += ':';
    AppendInt(out, minutes % 60, 2);
  }
  return out;
}

// Reads exactly n digits, with no sign or space, and checks the inclusive range. out is written
// only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int min, int max, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must be 1 to 12; ParseRFC3339 checks that first.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's Duration formatting writes from the end of a fixed buffer.
class BackBuffer {
 public:
  // w_ is the index of the first character written so far, so pieces must be put in the reverse of
  // reading order.
  void Put(char c) { buf_[--w_] = c; }
  void Put(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i) Put(s[i - 1]);
  }
  // The fraction of v / 10^prec (".5", no trailing zeros, nothing when
  // zero); returns v / 10^prec.
  uint64_t Fraction(uint64_t v, int prec) {
    bool print = false;
    // With v = 1500 and prec 3, the two zeros are skipped, then 5 and the point are put, and 1 is
    // returned for the whole part.
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void Int(uint64_t v) {
    // The body runs once even for zero, which gives the "0s" in "1m0s".
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string str() const { return std::string(buf_ + w_, sizeof buf_ - w_); }

 private:
  // The longest duration, "-2562047h47m16.854775808s", takes 25 of these characters.
  char buf_[40];
  size_t w_ = sizeof buf_;
};

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  // nanos may be negative or above a second: -1 becomes one second less and 999999999 nanoseconds.
  t.sec_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  return t;
}

Time Time::FromUnixNano(int64_t nanos) { return FromUnix(0, nanos); }

Time Time::FromUnixMilli(int64_t millis) { return FromUnix(FloorDiv(millis, 1000), FloorMod(millis, 1000) * 1000000); }

Time Time::FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return FromUnixNano(t.time_since_epoch().count());
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int nanos) {
  // Normalise the month first, carrying into the year, as Go's time.Date does;
  // every smaller field then simply adds up.
  int64_t m = static_cast<int64_t>(month) - 1;
  // Month 0 gives m = -1, which becomes December of the year before; month 13 becomes January of
  // the next.
  int64_t y = static_cast<int64_t>(year) + FloorDiv(m, 12);
  m = FloorMod(m, 12);
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (static_cast<int64_t>(day) - 1);
  int64_t secs = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  return FromUnix(secs, nanos);
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::ToSys() const {
  using std::chrono::nanoseconds;
  // Stopping a second short of the limit leaves room to add nsec_ after the multiplication. Times
  // beyond it saturate.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (sec_ > kMax) return std::chrono::sys_time<nanoseconds>(nanoseconds::max());
  if (sec_ < -kMax) return std::chrono::sys_time<nanoseconds>(nanoseconds::min());
  return std::chrono::sys_time<nanoseconds>(nanoseconds(sec_ * kNanosPerSecond + nsec_));
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // The remainder may be negative here; FromUnix carries it into the seconds.
  return FromUnix(sec_ + ns / kNanosPerSecond, nsec_ + ns % kNanosPerSecond);
}

Duration Time::Sub(Time other) const {
  // The seconds difference times 10^9 can exceed 64 bits, so it is formed in 128 and then clamped.
  __int128 diff = static_cast<__int128>(sec_ - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

Time Time::AddDate(int years, int months, int days) const {
  auto c = UTC();
  // Overflowing days roll on: January 31 plus one month is February 31, which becomes March 3 in a
  // common year.
  return FromCivil(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanos);
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from kZeroUnix, not from 1970, which matters for periods such as a
  // week.
  __int128 since_zero = static_cast<__int128>(sec_ - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 rem = since_zero % d.count();
  // Makes times before the zero point round down too: at -3s with d = 10s, rem becomes 7s and kept
  // -10s.
  if (rem < 0) rem += d.count();
  __int128 kept = since_zero - rem;
  Time t;
  t.sec_ = kZeroUnix + static_cast<int64_t>(kept / kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(kept % kNanosPerSecond);
  // Division of a negative kept leaves a negative remainder, so one second is borrowed.
  if (t.nsec_ < 0) {
    t.nsec_ += kNanosPerSecond;
    t.sec_ -= 1;
  }
  return t;
}

Time::Civil Time::UTC() const {
  // Flooring puts second -1 on day -1 at 23:59:59 rather than on day 0.
  int64_t days = FloorDiv(sec_, kSecondsPerDay);
  int64_t secs = FloorMod(sec_, kSecondsPerDay);
  date::sys_days sd{date::days{days}};
  date::year_month_day ymd{sd};
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = nsec_;
  c.weekday = static_cast<int>(date::weekday{sd}.c_encoding());
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

std::string FormatRFC3339Nano(Time t) { return FormatAt(t, 0, true); }

std::string FormatRFC3339Nano(Time t, std::chrono::seconds offset) { return FormatAt(t, offset.count(), true); }

std::string FormatRFC3339(Time t) { return FormatAt(t, 0, false); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Twenty is the length of the shortest form, ending in Z, and makes the fixed indexes below
  // valid.
  if (s.size() < 20) return std::nullopt;
  if (!Digits(s, 0, 4, 0, 9999, year) || s[4] != '-' || !Digits(s, 5, 2, 1, 12, month) || s[7] != '-' ||
      !Digits(s, 8, 2, 1, 31, day) || s[10] != 'T' || !Digits(s, 11, 2, 0, 23, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, 0, 59, minute) || s[16] != ':' || !Digits(s, 17, 2, 0, 59, second)) {
    return std::nullopt;
  }
  if (day > DaysIn(month, year)) return std::nullopt;
  std::string_view rest = s.substr(19);
  int nanos = 0;
  // A separator without a digit after it stays in rest and fails the zone check.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // Digits past the ninth are accepted and dropped.
    int scale = 100000000;
    // The first digit weighs 10^8, so ".25" adds 200000000 and 50000000.
    for (size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nanos += (rest[i] - '0') * scale;
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else {
    int oh, om;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !Digits(rest, 1, 2, 0, 23, oh) || rest[3] != ':' ||
        !Digits(rest, 4, 2, 0, 59, om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  }
  // A positive offset means local time is ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00
  // UTC.
  return Time::FromCivil(year, month, day, hour, minute, second, nanos).Add(std::chrono::seconds(-offset));
}

std::string FormatDuration(Duration d) {
  int64_t count = d.count();
  bool neg = count < 0;
  // Negating after the cast to unsigned also gives the right magnitude for the lowest int64_t,
  // where -count would overflow.
  uint64_t u = neg ? -static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u == 0) return "0s";
  BackBuffer b;
  b.Put('s');
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec;
    if (u < 1000) {
      prec = 0;
      b.Put('n');
    } else if (u < 1000000) {
      prec = 3;
      b.Put("\xC2\xB5");  // micro sign
    } else {
      prec = 6;
      b.Put('m');
    }
    // Fraction runs first and so lands to the right of the whole part: 1500 gives "1.5" before the
    // micro unit.
    b.Int(b.Fraction(u, prec));
  } else {
    // Smaller units are kept once a larger one appears, so 3600 seconds prints as "1h0m0s".
    u = b.Fraction(u, 9);
    b.Int(u % 60);
    u /= 60;
    if (u > 0) {
      b.Put('m');
      b.Int(u % 60);
      u /= 60;
      if (u > 0) {
        b.Put('h');
        b.Int(u);
      }
    }
  }
  if (neg) b.Put('-');
  return b.str();
}

Time SystemClock::Now() const { return Time::FromSys(std::chrono::system_clock::now()); }

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  // Reading and writing under one lock keeps concurrent advances from losing each other's step.
  now_ = now_.Add(d);
}

std::shared_ptr<const Clock> DefaultClock() {
  // Built once on first use, even with several threads calling, and then shared by all callers.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Time Now() { return DefaultClock()->Now(); }

}  // namespace kestrune::platform::timeutil
