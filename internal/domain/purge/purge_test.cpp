/*
 * Checks the due time of the next purge over a table of settings, and the exact JSON text of the
 * settings.
 */
#include "internal/domain/purge/purge.h"

#include <gtest/gtest.h>

namespace kestrune::domain::purge {
namespace {

using timeutil::Time;

TEST(PurgeTest, NextPurgeAt) {
  Time enabled = Time::FromCivil(2024, 3, 1, 10);
  struct Case {
    std::string name;
    bool on;
    std::optional<Time> enabledAt, last;
    int days;
    std::optional<Time> want;
  };
  // In the month-end row, 2024 is a leap year: 29 days after 31 January is 29 February, so 30 days
  // give 1 March at the same hour. The last two rows have a last run but still expect nothing,
  // since the switch and the enabling time are both needed.
  std::vector<Case> cases = {
      {"no run yet", true, enabled, std::nullopt, 7, Time::FromCivil(2024, 3, 8, 10)},
      {"after a run", true, enabled, Time::FromCivil(2024, 3, 9, 2), 7, Time::FromCivil(2024, 3, 16, 2)},
      {"run before enabling ignored", true, enabled, Time::FromCivil(2024, 2, 20), 7, Time::FromCivil(2024, 3, 8, 10)},
      {"calendar days across a month end", true, Time::FromCivil(2024, 1, 31, 10), std::nullopt, 30,
       Time::FromCivil(2024, 3, 1, 10)},
      {"disabled", false, enabled, Time::FromCivil(2024, 3, 9, 2), 7, std::nullopt},
      {"never enabled", true, std::nullopt, Time::FromCivil(2024, 3, 9, 2), 7, std::nullopt},
  };
  for (const auto& c : cases) {
    Settings s;
    s.AutoPurgeEnabled = c.on;
    s.EnabledAt = c.enabledAt;
    s.LastPurgeAt = c.last;
    s.AutoPurgeIntervalDays = c.days;
    EXPECT_EQ(s.NextPurgeAt(), c.want) << c.name;
  }
}

TEST(PurgeTest, JSONForm) {
  Settings s;
  s.AutoPurgeEnabled = true;
  s.AutoPurgeIntervalDays = 30;
  s.LastPurgeMerged = 4;
  s.EnabledAt = Time::FromCivil(2024, 3, 1, 10);
  // Field order counts here, and a run that never happened is written as null, not left out.
  EXPECT_EQ(json::Marshal(s),
            R"({"auto_purge_enabled":true,"auto_purge_interval_days":30,"last_purge_at":null,)"
            R"("last_purge_merged":4,"last_purge_articles_updated":0,"enabled_at":"2024-03-01T10:00:00Z"})");
}

}  // namespace
}  // namespace kestrune::domain::purge
