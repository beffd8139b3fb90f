/*
 * Runs StatusAt and IsStaleAt over one table of expiry, acceptance and observation times, most of
 * them placed on or just past a limit.
 */
#include "internal/domain/invite/invite.h"

#include <gtest/gtest.h>

namespace kestrune::domain::invite {
namespace {

using timeutil::Time;
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kSecond = std::chrono::seconds(1);

TEST(InviteTest, StatusAndStaleness) {
  Time now = Time::FromCivil(2024, 5, 20, 12);
  struct Case {
    std::string name;
    Time expires;
    std::optional<Time> accepted;
    Time at;
    std::string status;
    bool stale;
  };
  // The pairs one second apart pin the strict comparison: 30 days is not stale, 30 days and a
  // second is. The case with the expiry 90 days past shows that staleness counts from acceptance
  // once there is one.
  std::vector<Case> cases = {
      {"pending", now.Add(kDay), std::nullopt, now, "pending", false},
      {"expiry equals now", now, std::nullopt, now, "expired", false},
      {"expired 30 days ago", now, std::nullopt, now.Add(30 * kDay), "expired", false},
      {"expired 30 days and a second ago", now, std::nullopt, now.Add(30 * kDay + kSecond), "expired", true},
      {"accepted, expiry long past", now.Add(-90 * kDay), now.Add(-kDay), now, "accepted", false},
      {"accepted 30 days and a second ago", now.Add(kDay), now, now.Add(30 * kDay + kSecond), "accepted", true},
  };
  for (const auto& c : cases) {
    Invite inv;
    inv.ExpiresAt = c.expires;
    inv.AcceptedAt = c.accepted;
    EXPECT_EQ(inv.StatusAt(c.at), c.status) << c.name;
    EXPECT_EQ(inv.IsStaleAt(c.at), c.stale) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::domain::invite
