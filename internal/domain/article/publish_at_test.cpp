#include "internal/domain/article/publish_at.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"

namespace kestrune::domain::article {
namespace {

namespace timeutil = platform::timeutil;

site::Location Zone(const std::string& name) {
  auto loc = site::LoadLocation(name);
  if (!loc) throw std::runtime_error("zone not in the time-zone database: " + name);
  return *loc;
}

TEST(ParsePublishAt, Table) {
  struct Case {
    std::string zone;
    std::string in;
    std::string want;  // RFC 3339 in UTC
  } cases[] = {
      // An exact instant ignores the zone and comes back in UTC.
      {"UTC", "2024-06-01T10:00:00Z", "2024-06-01T10:00:00Z"},
      {"Europe/Paris", "2024-06-01T10:00:00Z", "2024-06-01T10:00:00Z"},
      {"UTC", "2024-06-01T12:00:00+02:00", "2024-06-01T10:00:00Z"},
      {"America/Argentina/Buenos_Aires", "2024-06-01T12:00:00+02:00", "2024-06-01T10:00:00Z"},
      {"Europe/Paris", "2024-06-01T15:30:00.25+05:30", "2024-06-01T10:00:00.25Z"},

      // Wall clocks in UTC, with and without seconds and fraction.
      {"UTC", "2024-06-01T10:00", "2024-06-01T10:00:00Z"},
      {"UTC", "2024-06-01T10:00:00", "2024-06-01T10:00:00Z"},
      {"UTC", "2024-06-01T10:00:00.5", "2024-06-01T10:00:00.5Z"},
      {"UTC", "2024-06-01T10:00:00.123456789123", "2024-06-01T10:00:00.123456789Z"},
      {"UTC", "2024-02-29T23:59:59", "2024-02-29T23:59:59Z"},

      // Europe/Paris jumps from 02:00 to 03:00 on 2024-03-31 (UTC+1 to UTC+2).
      {"Europe/Paris", "2024-03-31T01:59", "2024-03-31T00:59:00Z"},
      {"Europe/Paris", "2024-03-31T02:00", "2024-03-31T01:00:00Z"},
      {"Europe/Paris", "2024-03-31T02:30", "2024-03-31T01:00:00Z"},
      {"Europe/Paris", "2024-03-31T02:30:45", "2024-03-31T01:00:00Z"},
      {"Europe/Paris", "2024-03-31T02:59:59.999", "2024-03-31T01:00:00Z"},
      {"Europe/Paris", "2024-03-31T03:00", "2024-03-31T01:00:00Z"},
      {"Europe/Paris", "2024-03-31T03:01", "2024-03-31T01:01:00Z"},
      // ...and falls back from 03:00 to 02:00 on 2024-10-27: the first 02:30 wins.
      {"Europe/Paris", "2024-10-27T02:30", "2024-10-27T00:30:00Z"},
      {"Europe/Paris", "2024-10-27T01:59", "2024-10-26T23:59:00Z"},
      {"Europe/Paris", "2024-10-27T03:00", "2024-10-27T02:00:00Z"},
      {"Europe/Paris", "2024-07-14T12:00", "2024-07-14T10:00:00Z"},

      // After 2037 the database lists no transitions; the zone's rule goes on.
      {"Europe/Paris", "2040-03-25T02:30", "2040-03-25T01:00:00Z"},
      {"Europe/Paris", "2040-10-28T02:30", "2040-10-28T00:30:00Z"},
      {"Europe/Paris", "2040-07-01T12:00", "2040-07-01T10:00:00Z"},
      {"Europe/Paris", "2100-07-01T12:00", "2100-07-01T10:00:00Z"},
      {"Europe/Paris", "2100-12-01T12:00", "2100-12-01T11:00:00Z"},

      // Buenos Aires jumped at midnight on 2007-12-30 (UTC-3 to UTC-2): the
      // gap spans the change of day.
      {"America/Argentina/Buenos_Aires", "2007-12-29T23:59", "2007-12-30T02:59:00Z"},
      {"America/Argentina/Buenos_Aires", "2007-12-30T00:00", "2007-12-30T03:00:00Z"},
      {"America/Argentina/Buenos_Aires", "2007-12-30T00:30:15", "2007-12-30T03:00:00Z"},
      // ...and fell back at midnight on 2008-03-16: 23:30 on the 15th came twice.
      {"America/Argentina/Buenos_Aires", "2008-03-15T23:30", "2008-03-16T01:30:00Z"},
      {"America/Argentina/Buenos_Aires", "2024-06-01T09:00", "2024-06-01T12:00:00Z"},
      {"America/Argentina/Buenos_Aires", "2045-01-15T09:00", "2045-01-15T12:00:00Z"},

      // A half-hour change, and a day the zone skipped whole.
      {"Australia/Lord_Howe", "2024-10-06T02:10", "2024-10-05T15:30:00Z"},
      {"Australia/Lord_Howe", "2024-04-07T01:45", "2024-04-06T14:45:00Z"},
      {"Pacific/Apia", "2011-12-30T12:00", "2011-12-30T10:00:00Z"},
      {"Pacific/Apia", "2011-12-30T00:00", "2011-12-30T10:00:00Z"},  // found on the 1440th try
      {"Pacific/Apia", "2011-12-29T23:59", "2011-12-30T09:59:00Z"},
  };
  for (const auto& c : cases) {
    const timeutil::Time got = ParsePublishAt(c.in, Zone(c.zone));
    EXPECT_EQ(timeutil::FormatRFC3339Nano(got), c.want) << c.zone << " " << c.in;
  }
}

TEST(ParsePublishAt, RefusesOtherTexts) {
  const std::string inputs[] = {
      "",
      "tomorrow",
      "2024-06-01 10:00",
      "2024-06-01 10:00:00Z",
      "2024-02-30T10:00",
      "2023-02-29T10:00",
      "2024-13-01T10:00",
      "2024-00-01T10:00",
      "2024-06-00T10:00",
      "2024-06-01T24:00",
      "2024-06-01T10:60",
      "2024-06-01T10:00:60",
      "2024-06-01T10",
      "2024-6-01T10:00",
      "2024-06-01T9:00",
      "24-06-01T10:00",
      "2024-06-01T10:00:00.",
      "2024-06-01T10:00.5",
      "2024-06-01T10:00:00.5x",
      "2024-06-01T10:00:00+0200",
      "2024-06-01T10:00 ",
      "2024-06-01",
  };
  for (const auto& in : inputs) {
    for (const char* zone : {"UTC", "Europe/Paris"}) {
      try {
        ParsePublishAt(in, Zone(zone));
        ADD_FAILURE() << "accepted " << in;
      } catch (const platform::errors::Error& err) {
        EXPECT_TRUE(err == ErrInvalidPublishTime) << in << ": " << err.Text();
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::domain::article
