/*
 * Checks the passkey rules on plain values, without a store or a browser: names, user handles,
 * error matching, challenge expiry and the JSON form.
 */
#include "internal/domain/passkey/passkey.h"

#include <gtest/gtest.h>

namespace kestrune::domain::passkey {
namespace {

using timeutil::Time;

TEST(PasskeyTest, NormalizeName) {
  // Each character takes two bytes, so the accepted name is 120 bytes long: the limit of 60 counts
  // characters, and one more "x" makes 61.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\xC3\xA9";  // 60 two-byte characters
  struct Case {
    std::string name;
    std::optional<std::string> want;  // nothing: refused
  };
  std::vector<Case> cases = {
      {"  " + sixty + "\t", sixty}, {sixty + "x", std::nullopt}, {" \n ", std::nullopt},
      {"", std::nullopt},           {" Laptop ", "Laptop"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(NormalizeName(c.name), *c.want);
      continue;
    }
    try {
      NormalizeName(c.name);
      // Reached only when NormalizeName returns for a name it has to refuse.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(e == ErrInvalidPasskeyName) << e.Text();
    }
  }
}

TEST(PasskeyTest, UserHandle) {
  // The last two bytes give 1 * 256 + 2 = 258.
  EXPECT_EQ(ParseUserHandle({0, 0, 1, 2}), 258u);
  EXPECT_EQ(ParseUserHandle({0xff, 0xff, 0xff, 0xff}), 4294967295u);
  EXPECT_EQ(ParseUserHandle({0, 1, 2}), std::nullopt);
  EXPECT_EQ(ParseUserHandle({0, 0, 0, 1, 2}), std::nullopt);
  EXPECT_EQ(ParseUserHandle(UserHandle(123456789)), 123456789u);
  EXPECT_EQ(UserHandle(258), (Bytes{0, 0, 1, 2}));
}

TEST(PasskeyTest, SignCounterError) {
  EXPECT_EQ(ErrSignCounterNotIncreased.Text(), "invalid passkey: the sign counter did not increase");
  // The match goes one way: the counter error counts as an invalid passkey, but not the reverse.
  EXPECT_TRUE(errors::Is(ErrSignCounterNotIncreased, ErrInvalidPasskey));
  EXPECT_FALSE(errors::Is(ErrInvalidPasskey, ErrSignCounterNotIncreased));
}

TEST(PasskeyTest, ChallengeExpiry) {
  Time now = Time::FromCivil(2024, 1, 1);
  Challenge c;
  c.ExpiresAt = now;
  EXPECT_TRUE(c.ExpiredAt(now));
  // One nanosecond before the expiry instant the challenge still holds.
  EXPECT_FALSE(c.ExpiredAt(now.Add(-std::chrono::nanoseconds(1))));
}

TEST(PasskeyTest, JSONLeavesSecretsOut) {
  Passkey p;
  p.ID = 4;
  p.UserID = 9;
  p.CredentialID = {1, 2};
  p.PublicKey = {3};
  p.SignCount = 12;
  p.Name = "Phone";
  p.CreatedAt = Time::FromCivil(2024, 1, 2, 3, 4, 5);
  // Comparing the whole string makes the test fail if the owner, key or counter set above turns
  // up.
  EXPECT_EQ(json::Marshal(p), R"({"id":4,"name":"Phone","created_at":"2024-01-02T03:04:05Z","last_used_at":null})");
}

}  // namespace
}  // namespace kestrune::domain::passkey
