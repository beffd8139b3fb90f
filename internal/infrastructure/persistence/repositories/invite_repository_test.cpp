/*
 * Runs the invite store against a real database, once for each SQL dialect of the suite. Tests act
 * through the repository and then look at the tables with plain COUNT queries, so that what was
 * stored is checked apart from what the methods return. Times are offsets from one fixed instant,
 * which lets expiry boundaries and stored times be compared exactly.
 */
#include "internal/infrastructure/persistence/repositories/invite_repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace invite = domain::invite;
namespace sqltest = platform::sql::testsupport;
using invite::Invite;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;
const timeutil::Time t0 = timeutil::Time::FromUnix(1'700'000'000);

// Builds a pending invite that expires 72 hours after t0. It has no digest, so as it stands it is
// stored like an invite from before digests were kept; a test that needs a digest sets one itself.
Invite newInvite(const std::string& email, uint32_t roleID) {
  Invite i;
  i.Email = email;
  i.HashedCode = "code-" + email;
  i.ExpiresAt = t0.Add(std::chrono::hours(72));
  i.InvitedBy = 1;
  i.RoleID = roleID;
  i.CreatedAt = t0;
  return i;
}

// The email is derived from the name, so members with different names also differ in email and do
// not collide on either column.
domain::user::User member(const std::string& name, uint32_t roleID) {
  domain::user::User u;
  u.Username = name;
  u.Password = "pw";
  u.Email = name + "@example.com";
  u.IsVerified = true;
  u.RoleID = roleID;
  u.RoleAssignedByID = 1;
  return u;
}

class InviteRepositoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The repository is built from the handle of the test database, so the database has to be set up
  // first.
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    invites_.emplace(tdb_->db);
  }
  const sql::DB& db() { return tdb_->db; }
  InviteRepository& invites() { return *invites_; }
  // Takes the first column of the first row without checking that there is a row. That holds for a
  // COUNT without GROUP BY, which yields one row even when nothing matches.
  int64_t count(const std::string& query, std::initializer_list<sql::Value> args = {}) {
    return db().QueryRow(query, args)->Values().at(0).As<int64_t>();
  }

  // Declared before the repository, so it is destroyed after it and the handle does not outlive
  // its database.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<InviteRepository> invites_;
};

TEST_P(InviteRepositoryTest, CreateListRenewDelete) {
  Invite noRole = invites().Create(ctx, newInvite("a@example.com", 0));
  Invite withRole = invites().Create(ctx, newInvite("b@example.com", 3));
  EXPECT_NE(noRole.ID, 0u);
  EXPECT_EQ(noRole.RoleID, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invites WHERE id = ? AND role_id IS NULL", {noRole.ID}), 1);
  Invite unset = newInvite("c@example.com", 0);
  // A default Time is the zero time, which Create replaces with the current one.
  unset.CreatedAt = timeutil::Time();
  EXPECT_FALSE(invites().Create(ctx, unset).CreatedAt.IsZero());

  auto all = invites().GetAll(ctx);
  ASSERT_EQ(all.size(), 3u);
  // The list is ordered by id, so index 1 is the second invite created.
  EXPECT_EQ(all[1].ID, withRole.ID);
  EXPECT_EQ(all[1].RoleID, 3u);
  EXPECT_EQ(all[1].ExpiresAt, withRole.ExpiresAt);
  EXPECT_EQ(all[1].CreatedAt, t0);
  EXPECT_FALSE(all[1].AcceptedAt);

  timeutil::Time later = t0.Add(std::chrono::hours(5));
  Invite renewed =
      invites().Renew(ctx, withRole.ID, "new-code", "new-digest", later.Add(std::chrono::hours(72)), later);
  EXPECT_EQ(renewed.HashedCode, "new-code");
  EXPECT_EQ(renewed.CodeDigest, "new-digest");
  EXPECT_EQ(renewed.CreatedAt, later);
  EXPECT_EQ(renewed.ExpiresAt, later.Add(std::chrono::hours(72)));
  EXPECT_EQ(renewed.Email, "b@example.com");

  // From here the invite is accepted, and the renewal below must fail without writing.
  invites().AcceptWithUser(ctx, withRole.ID, later, member("bob", 3));
  errors::Error accepted = Caught([&] { invites().Renew(ctx, withRole.ID, "again", "again", later, later); });
  EXPECT_TRUE(errors::Is(accepted, invite::ErrInviteNotFound)) << accepted.Text();
  // The hash from the earlier renewal is still there, which shows that the refused one changed
  // nothing and not merely that it threw.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invites WHERE id = ? AND hashed_code = 'new-code'", {withRole.ID}), 1);
  EXPECT_TRUE(
      errors::Is(Caught([&] { invites().Renew(ctx, 999, "x", "x", later, later); }), invite::ErrInviteNotFound));

  // Deleting works in any state, once.
  invites().Delete(ctx, withRole.ID);
  EXPECT_TRUE(errors::Is(Caught([&] { invites().Delete(ctx, withRole.ID); }), invite::ErrInviteNotFound));
  invites().Delete(ctx, noRole.ID);
  EXPECT_EQ(invites().GetAll(ctx).size(), 1u);
}

// A check finds its invite by the code's digest alone; invites stored
// before digests were kept are listed for the old check only while they are
// pending, and a renewal that restores no digest makes one of them again.
TEST_P(InviteRepositoryTest, FindsPendingInvitesByDigest) {
  Invite digested = newInvite("d@example.com", 0);
  digested.CodeDigest = std::string(64, 'a');
  digested = invites().Create(ctx, digested);
  Invite legacy = invites().Create(ctx, newInvite("l@example.com", 0));
  Invite expiredLegacy = newInvite("e@example.com", 0);
  // The expiry equals the now passed to the listing below, the exact edge of its strict
  // comparison.
  expiredLegacy.ExpiresAt = t0;
  invites().Create(ctx, expiredLegacy);

  auto found = invites().FindPendingByCodeDigest(ctx, std::string(64, 'a'));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, digested.ID);
  EXPECT_EQ(found->CodeDigest, std::string(64, 'a'));
  EXPECT_FALSE(invites().FindPendingByCodeDigest(ctx, std::string(64, 'b')));
  // Two stored invites have no digest at this point, yet an empty one must match neither of them.
  EXPECT_FALSE(invites().FindPendingByCodeDigest(ctx, ""));
  // Index 1 is the legacy invite, the second one created.
  EXPECT_EQ(invites().GetAll(ctx)[1].CodeDigest, "") << "no digest reads as empty";

  auto undigested = invites().ListUndigestedUnexpired(ctx, t0);
  ASSERT_EQ(undigested.size(), 1u) << "expiring at now is expired";
  EXPECT_EQ(undigested[0].ID, legacy.ID);

  invites().AcceptWithUser(ctx, digested.ID, t0, member("dan", 0));
  EXPECT_FALSE(invites().FindPendingByCodeDigest(ctx, std::string(64, 'a'))) << "accepted";
  // The empty digest must be written as NULL and not as an empty string, or the listing of
  // undigested invites would miss this row.
  invites().Renew(ctx, legacy.ID, "code-l", "", legacy.ExpiresAt, legacy.CreatedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invites WHERE id = ? AND code_digest IS NULL", {legacy.ID}), 1);
}

TEST_P(InviteRepositoryTest, AcceptWithUserCreatesOneAccount) {
  Invite inv = invites().Create(ctx, newInvite("m@example.com", 4));
  timeutil::Time at = t0.Add(std::chrono::hours(1));

  // A taken user name rolls the acceptance back: the invite stays pending.
  db().Exec("INSERT INTO users (username, password, email) VALUES ('taken', 'x', 'taken@example.com')");
  // The acceptance is written before the account, so the clash on the user name comes when
  // accepted_at is already set. The count below is 1 only if the rollback undid that update.
  errors::Error refused = Caught([&] { invites().AcceptWithUser(ctx, inv.ID, at, member("taken", 4)); });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(database::IsUniqueViolation(db(), refused)) << refused.Text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM invites WHERE id = ? AND accepted_at IS NULL", {inv.ID}), 1);

  domain::user::User created = invites().AcceptWithUser(ctx, inv.ID, at, member("mia", 4));
  EXPECT_NE(created.ID, 0u);
  EXPECT_TRUE(created.IsVerified);
  EXPECT_EQ(created.RoleID, 4u);
  EXPECT_EQ(created.RoleAssignedByID, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = ? AND role_id = 4 AND role_assigned_by_id = 1 AND "
                  "is_verified = ?",
                  {created.ID, true}),
            1);
  EXPECT_EQ(invites().GetAll(ctx)[0].AcceptedAt, at);

  // A fresh user name is used, so the refusal can come only from the invite being accepted and not
  // from a clash in users.
  errors::Error second = Caught([&] { invites().AcceptWithUser(ctx, inv.ID, at, member("mia2", 4)); });
  EXPECT_TRUE(errors::Is(second, invite::ErrInviteNotFound)) << second.Text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'mia2'"), 0);
}

// Six threads accept the same invite. Their user names differ, so no unique column of users stands
// in for the guard: if the pending condition failed, several accounts would be created and the
// counts at the end would exceed 1.
TEST_P(InviteRepositoryTest, ConcurrentAcceptancesCreateOneAccount) {
  Invite inv = invites().Create(ctx, newInvite("race@example.com", 0));
  constexpr int kCallers = 6;
  std::vector<errors::Error> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Each thread writes to its own element of a vector that is not resized, so no lock is needed.
    threads.emplace_back([&, i] {
      results[i] = Caught([&] { invites().AcceptWithUser(ctx, inv.ID, t0, member("racer" + std::to_string(i), 0)); });
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    // An empty error means that the call returned without throwing.
    if (!r) {
      ok++;
    } else {
      // A loser may find the invite already accepted, or the database may refuse it over a lock
      // before it gets that far. Both leave it without an account.
      EXPECT_TRUE(errors::Is(r, invite::ErrInviteNotFound) || database::IsLockContention(db(), r)) << r.Text();
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, InviteRepositoryTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
