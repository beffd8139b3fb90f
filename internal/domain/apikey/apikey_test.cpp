/*
 * Checks APIKey::StatusAt against one fixed noon, with expiry and revocation times at most a
 * second away, so that the boundaries are exact and the system clock plays no part.
 */
#include "internal/domain/apikey/apikey.h"

#include <gtest/gtest.h>

namespace kestrune::domain::apikey {
namespace {

using timeutil::Time;
constexpr auto kSecond = std::chrono::seconds(1);

TEST(APIKeyTest, StatusAt) {
  Time now = Time::FromCivil(2024, 5, 20, 12);
  struct Case {
    std::string name;
    std::optional<Time> expires, revoked;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no expiry", std::nullopt, std::nullopt, "active"},
      {"expiry a second ahead", now.Add(kSecond), std::nullopt, "active"},
      {"expiry equals now", now, std::nullopt, "expired"},
      {"expired", now.Add(-kSecond), std::nullopt, "expired"},
      {"revoked and expired", now.Add(-kSecond), now.Add(-kSecond), "revoked"},
      {"revoked, still in date", now.Add(kSecond), now, "revoked"},
  };
  for (const auto& c : cases) {
    APIKey k;
    k.ExpiresAt = c.expires;
    k.RevokedAt = c.revoked;
    // The case name is appended because all rows fail on this same line.
    EXPECT_EQ(k.StatusAt(now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::domain::apikey
