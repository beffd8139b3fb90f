/*
 * Checks the account rules at their limits: username length and alphabet, the seven-day staleness
 * bound, the fallback from display name to username, and how the last-holder error reads and
 * matches. The tests build plain records in memory and need no store.
 */
#include "internal/domain/user/user.h"

#include <gtest/gtest.h>

namespace kestrune::domain::user {
namespace {

using timeutil::Time;
constexpr auto kDay = std::chrono::hours(24);

TEST(UsernameTest, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Lengths 2, 3, 20 and 21 sit on both sides of each limit. The accented name is long enough and
  // fails on its non-ASCII bytes alone; the trailing newline must not slip past the end of the
  // pattern.
  std::vector<Case> cases = {
      {"ab", false},     {"abc", true},  {std::string(20, 'a'), true}, {std::string(21, 'a'), false},
      {"a.b-c_1", true}, {"a b", false}, {"jos\xC3\xA9", false},  // non-ASCII letter
      {"abc\n", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUsername(c.name), c.ok) << c.name;
}

TEST(UserTest, IsStaleUnverifiedAt) {
  // A fixed moment keeps the exact seven-day case independent of the clock.
  Time now = Time::FromCivil(2024, 5, 20, 12);
  struct Case {
    std::string name;
    bool verified;
    Time created, expiry;
    bool stale;
  };
  // The second row would be stale by its creation time, 30 days back, but its expiry decides. The
  // fourth has no creation time, showing that the expiry is enough by itself.
  std::vector<Case> cases = {
      {"created 8 days ago, no expiry", false, now.Add(-8 * kDay), Time(), true},
      {"expiry 6 days back", false, now.Add(-30 * kDay), now.Add(-6 * kDay), false},
      {"expiry exactly 7 days back", false, now.Add(-30 * kDay), now.Add(-7 * kDay), false},
      {"expiry 7 days and a second back", false, Time(), now.Add(-7 * kDay - std::chrono::seconds(1)), true},
      {"verified", true, now.Add(-100 * kDay), Time(), false},
      {"no times at all", false, Time(), Time(), false},
  };
  for (const auto& c : cases) {
    User u;
    u.IsVerified = c.verified;
    u.CreatedAt = c.created;
    u.VerificationExpiration = c.expiry;
    EXPECT_EQ(u.IsStaleUnverifiedAt(now), c.stale) << c.name;
  }
}

TEST(UserTest, NameOrUsername) {
  User u;
  u.Username = "jdoe";
  // Whitespace alone counts as no display name.
  u.DisplayName = " \t ";
  EXPECT_EQ(u.NameOrUsername(), "jdoe");
  u.DisplayName = "  Jane Doe ";
  EXPECT_EQ(u.NameOrUsername(), "Jane Doe");
}

TEST(LastAdminErrorTest, TextAndMatching) {
  auto owner = errors::Make<LastAdminError>("Owner");
  EXPECT_EQ(owner.Text(), "last owner");
  EXPECT_TRUE(errors::Is(owner, ErrLastOwner));
  EXPECT_TRUE(errors::Is(owner, ErrLastAdministrator));
  auto admin = errors::Make<LastAdminError>("Admin");
  EXPECT_EQ(admin.Text(), "last administrator");
  EXPECT_FALSE(errors::Is(admin, ErrLastOwner));
  // Matching must also work through added context, since callers may receive the error wrapped.
  EXPECT_TRUE(errors::Is(errors::Wrap("remove", admin), ErrLastAdministrator));
  // Must stop the test on null, because the next line dereferences the result.
  ASSERT_NE(errors::As<LastAdminError>(admin), nullptr);
  EXPECT_EQ(errors::As<LastAdminError>(admin)->Role, "Admin");
}

}  // namespace
}  // namespace kestrune::domain::user
