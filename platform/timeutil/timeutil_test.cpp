/*
 * Checks the time library against the behaviour of Go's time package: how out-of-range input
 * normalises, where arithmetic saturates, and which exact strings are written and accepted. Most
 * tests walk a table of inputs and expected text, so construction is verified through the
 * formatter, and a formatting failure can show up in tests of something else. Parsing is checked
 * the same way, by formatting the parsed instant back in UTC. The clock tests at the end rely on
 * instants comparing exactly, down to the nanosecond.
 */
#include "platform/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace kestrune::platform::timeutil {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero, Time::FromCivil(1, 1, 1));
  // The Unix epoch is an ordinary instant, so a stored value of 0 seconds must not read as "no
  // time".
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_TRUE(zero.Before(Time::FromUnix(0)));
}

TEST(Time, ConstructorsNormalise) {
  // Nanoseconds are kept in 0 to 999999999, so a negative count borrows a second (10 s - 1 ns is 9
  // s + 999999999 ns) and a large one carries. Equality compares the two fields, so it depends on
  // this single normal form.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999999999));
  EXPECT_EQ(Time::FromUnix(10, 2500000000), Time::FromUnix(12, 500000000));
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999999999);
  // Milliseconds split by rounding down: -1500 ms is second -2 plus 500 ms, not second -1 minus
  // 500 ms.
  EXPECT_EQ(Time::FromUnixMilli(-1500), Time::FromUnix(-2, 500000000));
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnix(1, 5).UnixNano(), 1000000005);
  auto sys = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{12};
  EXPECT_EQ(Time::FromSys(sys), Time::FromCivil(2024, 2, 29, 12));
  EXPECT_EQ(Time::FromSys(sys).ToSys(), sys);
  EXPECT_NO_THROW(Time().ToSys());  // saturates instead of overflowing
  // The zero instant lies far outside the 64-bit nanosecond range; the value wraps through
  // unsigned arithmetic, so it has no meaning here and is not compared.
  EXPECT_NO_THROW(Time().UnixNano());
}

TEST(Time, FromCivilNormalisesLikeGoDate) {
  struct Case {
    int y, mo, d, h, mi, s, ns;
    const char* want;
  };
  // Months count on across years, so month 0 of 2024 is December 2023 and month -11 is January
  // 2023. Day 0 is the last day of the month before. Smaller units carry upwards: 59 s plus
  // 1500000000 ns is 60.5 s, which gives 00:01:00.5.
  const Case cases[] = {
      {2024, 1, 31, 0, 0, 0, 0, "2024-01-31T00:00:00Z"},
      {2023, 2, 29, 0, 0, 0, 0, "2023-03-01T00:00:00Z"},
      {2024, 13, 1, 0, 0, 0, 0, "2025-01-01T00:00:00Z"},
      {2024, 0, 1, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
      {2024, -11, 1, 0, 0, 0, 0, "2023-01-01T00:00:00Z"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {2024, 1, 1, 24, 0, 0, 0, "2024-01-02T00:00:00Z"},
      {2024, 1, 1, 0, -1, 0, 0, "2023-12-31T23:59:00Z"},
      {2024, 1, 1, 0, 0, 59, 1500000000, "2024-01-01T00:01:00.5Z"},
      {2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999Z"},
      {1969, 12, 31, 23, 59, 59, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(Time::FromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns)), c.want) << c.want;
  }
}

TEST(Time, CivilFields) {
  auto c = Time::FromCivil(2024, 12, 31, 23, 4, 5, 6).UTC();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 4);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanos, 6);
  EXPECT_EQ(c.weekday, 2);  // Tuesday
  // Days of the year count from 1, and 2024 is a leap year.
  EXPECT_EQ(c.yearday, 366);
  EXPECT_EQ(Time::FromUnix(0).UTC().weekday, 4);  // Thursday
  // One second before the epoch is still in 1969; rounding the day towards zero would place it in
  // 1970.
  EXPECT_EQ(Time::FromUnix(-1).UTC().year, 1969);
}

TEST(Time, Arithmetic) {
  Time t = Time::FromCivil(2024, 1, 31, 10, 30, 0, 250);
  EXPECT_EQ(FormatRFC3339Nano(t.Add(90min)), "2024-01-31T12:00:00.00000025Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Add(-250ns)), "2024-01-31T10:30:00Z");
  EXPECT_EQ(t.Add(-1h).Sub(t), -1h);
  // The seconds differ by 1 and the nanoseconds by -999999999, so the two parts have to be
  // combined to give 1 ns.
  EXPECT_EQ(Time::FromUnix(1, 0).Sub(Time::FromUnix(0, 999999999)), 1ns);
  // Nearly 2500 years do not fit in a Duration, which reaches about 292 years, so the result stops
  // at the limit in either direction.
  EXPECT_EQ(Time().Sub(Time::FromCivil(2500, 1, 1)), Duration::min());
  EXPECT_EQ(Time::FromCivil(2500, 1, 1).Sub(Time()), Duration::max());
  // AddDate normalises like Go: January 31 plus one month is March 2 in a leap year.
  EXPECT_EQ(FormatRFC3339(t.AddDate(0, 1, 0)), "2024-03-02T10:30:00Z");
  // Year, month and day are changed together before normalising: January 32, 2023 becomes February
  // 1.
  EXPECT_EQ(FormatRFC3339(t.AddDate(-1, 0, 1)), "2023-02-01T10:30:00Z");
  EXPECT_EQ(FormatRFC3339(Time::FromCivil(2024, 2, 29).AddDate(1, 0, 0)), "2025-03-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(1h)), "2024-01-31T10:00:00Z");
  // Multiples are counted from the zero instant, which is a midnight, so truncating to 24h lands
  // on midnight UTC.
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(24h)), "2024-01-31T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(std::chrono::seconds(1))), "2024-01-31T10:30:00Z");
  // Rounding goes down before 1970 too: 500 ns past second -1 goes back to second -1, not forward
  // to 0.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(-1, 500).Truncate(std::chrono::seconds(1))), "1969-12-31T23:59:59Z");
  // A step of zero has no multiples to round to, so the time comes back unchanged.
  EXPECT_EQ(t.Truncate(0s), t);
  EXPECT_TRUE(t.After(t.Add(-1ns)));
}

TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    int offset_minutes;
    const char* nano;
    const char* plain;
  };
  // The offset moves the printed clock and may change the date: 01:04:05 at -330 minutes is
  // 19:34:05 on the day before. Years are padded to four digits but may take more.
  const Case cases[] = {
      {Time::FromCivil(2006, 1, 2, 15, 4, 5), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {Time::FromCivil(2006, 1, 2, 15, 4, 5, 123456789), 0, "2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05Z"},
      {Time::FromCivil(2006, 1, 2, 15, 4, 5, 120000000), 0, "2006-01-02T15:04:05.12Z", "2006-01-02T15:04:05Z"},
      {Time::FromCivil(2006, 1, 2, 15, 4, 5, 1), 0, "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z"},
      {Time::FromCivil(2006, 1, 2, 15, 4, 5, 500000000), 120, "2006-01-02T17:04:05.5+02:00", nullptr},
      {Time::FromCivil(2006, 1, 2, 1, 4, 5), -330, "2006-01-01T19:34:05-05:30", nullptr},
      {Time::FromCivil(999, 3, 4), 0, "0999-03-04T00:00:00Z", "0999-03-04T00:00:00Z"},
      {Time::FromCivil(12345, 1, 1), 0, "12345-01-01T00:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, std::chrono::minutes(c.offset_minutes)), c.nano);
    // FormatRFC3339 takes no offset, so rows with one leave this expectation null to skip the
    // check.
    if (c.plain) {
      EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    }
  }
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // A comma is accepted before the fraction, and a tenth digit is dropped rather than refused. An
  // offset is subtracted to reach UTC: 15:04:05+02:00 is 13:04:05Z. Unlike FromCivil, parsing does
  // not normalise, so February 29, 2023 is refused.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05,25Z", "2006-01-02T15:04:05.25Z"},
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05+02:00", "2006-01-02T13:04:05Z"},
      {"2006-01-02T00:04:05-07:30", "2006-01-02T07:34:05Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2006-13-02T15:04:05Z", nullptr},
      {"2006-01-02T24:00:00Z", nullptr},
      {"2006-01-02T15:60:00Z", nullptr},
      {"2006-01-02T15:04:60Z", nullptr},
      {"2006-01-02 15:04:05Z", nullptr},
      {"2006-01-02t15:04:05Z", nullptr},
      {"2006-01-02T15:04:05z", nullptr},
      {"2006-01-02T15:04:05", nullptr},
      {"2006-01-02T15:04:05.Z", nullptr},
      {"2006-01-02T15:04:05+0200", nullptr},
      {"2006-01-02T15:04:05+24:00", nullptr},
      {"2006-01-02T15:04:05Z ", nullptr},
      {"2006-1-02T15:04:05Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    // An ASSERT ends the test here, because dereferencing an empty optional on the next line would
    // be undefined.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*got), c.want) << c.in;
  }
}

TEST(Time, FormatDurationLikeGo) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Leading zero units are left out but inner ones stay, as in "1h0m0s", and below one second the
  // unit shrinks to fit. Duration::min() has a magnitude one larger than max(), so it cannot
  // simply be negated in 64 bits.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00B5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {100h, "100h0m0s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time::FromUnix(100));
  EXPECT_EQ(clock.Now(), Time::FromUnix(100));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), Time::FromUnix(101, 500000000));
  clock.Set(Time());
  EXPECT_TRUE(clock.Now().IsZero());
}

TEST(Clock, SystemClockIsNearTheSystemTime) {
  // Readings on both sides of the call bound the result, which holds as long as the system clock
  // is not set back in between.
  auto before = std::chrono::system_clock::now();
  Time now = Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, Time::FromSys(before));
  EXPECT_LE(now, Time::FromSys(after));
  // Comparing shared pointers compares addresses, so this proves that both calls return the same
  // instance.
  EXPECT_EQ(DefaultClock(), DefaultClock());
}

}  // namespace
}  // namespace kestrune::platform::timeutil
