/*
 * Exercises LoadLocation and the Location it returns, using real zones from the system's database.
 * Each test loads a zone by name, then asks it for an offset or a local reading and compares that
 * with a fixed expectation. Only the UTC test can pass without the database.
 */
#include "internal/domain/site/location.h"

#include <gtest/gtest.h>

namespace kestrune::domain::site {
namespace {

namespace timeutil = platform::timeutil;

TEST(LoadLocation, UTCNeedsNoLookup) {
  auto utc = LoadLocation("UTC");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(utc->Name(), "UTC");
  EXPECT_EQ(utc->OffsetAt(timeutil::Time::FromCivil(2024, 7, 1)).count(), 0);
  EXPECT_EQ(Location().Name(), "UTC");
}

// The names fail for different reasons: empty, unknown, path-like, a trailing slash, or the wrong
// case, since "utc" is not "UTC". The last two are files that sit beside the zones in the database
// directory but are not zones themselves.
TEST(LoadLocation, UnknownNamesAreNotFound) {
  for (const char* name : {"", "Europe/Nowhere", "../../etc/passwd", "/etc/localtime", "Europe/Paris/", "utc", "Local",
                           "zone.tab", "tzdata.zi"}) {
    EXPECT_FALSE(LoadLocation(name).has_value()) << name;
  }
}

// Offsets across the years, including instants after the last transition the
// database lists (2037), where the zone's closing rule takes over.
TEST(LocationOffsetAt, Table) {
  struct Case {
    const char* zone;
    timeutil::Time at;
    // East is positive, so New York in winter is -5 * 3600 = -18000, and India's five and a half
    // hours are 19800.
    int64_t wantSeconds;
  } cases[] = {
      {"Europe/Paris", timeutil::Time::FromCivil(2024, 1, 15, 12), 3600},
      {"Europe/Paris", timeutil::Time::FromCivil(2024, 7, 15, 12), 7200},
      {"Europe/Paris", timeutil::Time::FromCivil(2037, 7, 1), 7200},
      {"Europe/Paris", timeutil::Time::FromCivil(2040, 7, 1), 7200},
      {"Europe/Paris", timeutil::Time::FromCivil(2040, 12, 1), 3600},
      {"Europe/Paris", timeutil::Time::FromCivil(2099, 8, 1), 7200},
      // Exactly at the change of 2040-03-25 01:00 UTC and one second before.
      {"Europe/Paris", timeutil::Time::FromCivil(2040, 3, 25, 1), 7200},
      {"Europe/Paris", timeutil::Time::FromCivil(2040, 3, 25, 0, 59, 59), 3600},
      {"Europe/Paris", timeutil::Time::FromCivil(2040, 10, 28, 1), 3600},
      {"Europe/Paris", timeutil::Time::FromCivil(2040, 10, 28, 0, 59, 59), 7200},
      {"America/New_York", timeutil::Time::FromCivil(2045, 7, 4, 12), -4 * 3600},
      {"America/New_York", timeutil::Time::FromCivil(2045, 1, 4, 12), -5 * 3600},
      // Southern hemisphere: summer time across the turn of the year.
      {"Australia/Sydney", timeutil::Time::FromCivil(2050, 1, 1), 11 * 3600},
      {"Australia/Sydney", timeutil::Time::FromCivil(2050, 7, 1), 10 * 3600},
      {"America/Santiago", timeutil::Time::FromCivil(2050, 1, 1), -3 * 3600},
      {"America/Santiago", timeutil::Time::FromCivil(2050, 7, 1), -4 * 3600},
      {"America/Argentina/Buenos_Aires", timeutil::Time::FromCivil(2008, 1, 15), -2 * 3600},
      {"America/Argentina/Buenos_Aires", timeutil::Time::FromCivil(2050, 1, 15), -3 * 3600},
      {"Asia/Kolkata", timeutil::Time::FromCivil(2060, 6, 1), 19800},
      {"Asia/Tokyo", timeutil::Time::FromCivil(1990, 6, 1), 9 * 3600},
  };
  for (const auto& c : cases) {
    auto loc = LoadLocation(c.zone);
    // An ASSERT, because the lines below dereference loc; a missing zone ends the whole table
    // here.
    ASSERT_TRUE(loc.has_value()) << c.zone;
    EXPECT_EQ(loc->Name(), c.zone);
    EXPECT_EQ(loc->OffsetAt(c.at).count(), c.wantSeconds) << c.zone << " " << timeutil::FormatRFC3339(c.at);
  }
}

TEST(LocationWallClock, ShowsTheLocalReading) {
  auto paris = LoadLocation("Europe/Paris");
  ASSERT_TRUE(paris.has_value());
  // 01:00 UTC is the instant Paris jumps from +1 to +2 hours, so the clock reads 03:00 and never
  // shows 02:00. The trailing 500 must come through unchanged.
  const auto wall = paris->WallClock(timeutil::Time::FromCivil(2024, 3, 31, 1, 0, 0, 500));
  EXPECT_EQ(wall, timeutil::Time::FromCivil(2024, 3, 31, 3, 0, 0, 500));
}

}  // namespace
}  // namespace kestrune::domain::site
