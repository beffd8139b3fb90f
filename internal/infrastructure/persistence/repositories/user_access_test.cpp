// The statements that check a session or a key together with its caller:
// whatever shape the account is in (none, without a role, with a role that
// is gone, with a role of no grants or of many), the one statement gives
// what the account, role and grant reads it replaces gave.
#include "internal/infrastructure/persistence/repositories/user_access.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"
#include "internal/infrastructure/persistence/repositories/revoked_session_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace role = domain::role;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;

const Context ctx;

// Runs against a real database of each dialect, since what is tested is mostly the SQL: the joins
// and the row order. The accounts, roles and keys are written through the ordinary stores, whose
// separate reads then serve as the reference.
class CallerStatementTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    // The stores below are built on this database's handle, so it has to exist before them.
    tdb_.emplace(GetParam());
    sessions_.emplace(tdb_->db);
    users_.emplace(tdb_->db);
    roles_.emplace(tdb_->db);
    keys_.emplace(tdb_->db);
  }
  uint32_t role(const std::string& name, std::vector<role::Grant> grants) {
    role::Role r;
    r.Name = name;
    r.Grants = std::move(grants);
    return roles_->Create(ctx, r).ID;
  }
  // Returns the account as Create gave it back, with its ID, so that a test can compare it with
  // what the joined statement reads. A roleID of 0 makes an account without a role.
  user::User account(const std::string& name, uint32_t roleID) {
    user::User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Password = "hash of " + name;
    u.IsVerified = true;
    u.RoleID = roleID;
    return users_->Create(ctx, u);
  }
  // The owner's id is stored without a look at the accounts, which lets a test make a key whose
  // owner does not exist. The prefix takes four characters of the digest, so "digest-editor" and
  // "digest-orphan" both get "ktrn_dige" and only the whole digest tells such keys apart.
  uint32_t keyOf(uint32_t userID, const std::string& digest) {
    domain::apikey::APIKey k;
    k.UserID = userID;
    k.Name = "key of " + std::to_string(userID);
    k.Prefix = "ktrn_" + digest.substr(0, 4);
    k.HashedKey = digest;
    return keys_->Create(ctx, k).ID;
  }

  // Declared before the stores so that it is destroyed after them, as members go in reverse order.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<RevokedSessionRepository> sessions_;
  std::optional<UserRepository> users_;
  std::optional<RoleRepository> roles_;
  std::optional<APIKeyRepository> keys_;
};

// The grants of the role read alone, in their order.
std::vector<role::Grant> grantsOf(const std::optional<role::Role>& r) {
  // A missing role and a role without grants look the same here; whether the role is there has to
  // be checked separately.
  return r ? r->Grants : std::vector<role::Grant>{};
}

TEST_P(CallerStatementTest, GivesTheAccountAndItsRoleInEveryShape) {
  // Four grants spread the answer over four rows, of which only the first carries the account and
  // the role.
  const std::vector<role::Grant> many = {
      {"content.read", "all"}, {"content.update", "own"}, {"content.update:page", "none"}, {"media.view", "all"}};
  const uint32_t editors = role("Editors", many);
  const uint32_t empty = role("Nothing", {});
  const uint32_t gone = role("Gone", {{"content.read", "all"}});
  const user::User editor = account("editor", editors);
  const user::User idle = account("idle", empty);
  const user::User roleless = account("roleless", 0);
  const user::User orphan = account("orphan", gone);
  // Deleted directly in the table, so the account goes on naming the role: the statement must
  // still return that RoleID with the account, but no role.
  tdb_->db.Exec("DELETE FROM roles WHERE id = ?", {gone});
  // The grants outlive their role here, as they would if it were removed
  // by hand: they count for nothing without it.
  sessions_->Revoke(ctx, {"revoked-one", timeutil::Now().Add(std::chrono::hours(1))});

  // userID is what the statement is asked for, empty when the session names no account. account
  // and roleID are what must come back; roleID is empty also for the orphan, although its account
  // names a role.
  struct Case {
    std::string name;
    std::optional<uint32_t> userID;
    std::optional<user::User> account;
    std::optional<uint32_t> roleID;
  };
  // 4242 stands for an id that no account has. It must give the same empty caller as asking for no
  // id, and neither may cost the answer about the session.
  const std::vector<Case> cases = {
      {"an account with a role of many grants", editor.ID, editor, editors},
      {"an account with a role of no grants", idle.ID, idle, empty},
      {"an account without a role", roleless.ID, roleless, std::nullopt},
      {"an account whose role is gone", orphan.ID, orphan, std::nullopt},
      {"no account of the id", 4242, std::nullopt, std::nullopt},
      {"no id asked", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each shape is read with a live and a revoked session, because the two answers share one
    // statement: revocation must not hide the caller, nor a missing caller the revocation.
    for (const char* session : {"live-one", "revoked-one"}) {
      SCOPED_TRACE(c.name + std::string(", ") + session);
      const domain::access::SessionRows rows = sessions_->ReadSession(ctx, session, c.userID);
      EXPECT_EQ(rows.Revoked, std::string(session) == "revoked-one");
      EXPECT_EQ(rows.Caller.Account.has_value(), c.account.has_value());
      // Both sides are tested so that a missing account fails the check above instead of
      // dereferencing an empty optional.
      if (c.account && rows.Caller.Account) {
        EXPECT_EQ(rows.Caller.Account->Username, c.account->Username);
        EXPECT_EQ(rows.Caller.Account->Password, c.account->Password);
        EXPECT_EQ(rows.Caller.Account->RoleID, c.account->RoleID);
        EXPECT_EQ(rows.Caller.Account->TokenVersion, c.account->TokenVersion);
      }
      // Fatal, unlike the account's check, because the role is dereferenced below whenever one is
      // expected.
      ASSERT_EQ(rows.Caller.Role.has_value(), c.roleID.has_value());
      if (c.roleID) {
        // The role store's own read is the reference, grants and their order included.
        const role::Role alone = roles_->Get(ctx, *c.roleID);
        EXPECT_EQ(rows.Caller.Role->ID, alone.ID);
        EXPECT_EQ(rows.Caller.Role->Name, alone.Name);
        EXPECT_EQ(rows.Caller.Role->Version, alone.Version);
        EXPECT_EQ(grantsOf(rows.Caller.Role), alone.Grants);
      }
    }
  }
  // The loop only shows that the two ways of reading agree; this compares the grants with the list
  // that was written, so an error common to both would show.
  EXPECT_EQ(grantsOf(sessions_->ReadSession(ctx, "live-one", editor.ID).Caller.Role), many);
}

TEST_P(CallerStatementTest, GivesAKeyWithItsOwnerAndTheOwnersRole) {
  const uint32_t editors = role("Editors", {{"content.read", "all"}, {"media.view", "own"}});
  const user::User editor = account("editor", editors);
  const user::User roleless = account("roleless", 0);
  const uint32_t key = keyOf(editor.ID, "digest-editor");
  keyOf(roleless.ID, "digest-roleless");
  // No account has the id 9999, so this key has no owner to join.
  const uint32_t orphanKey = keyOf(9999, "digest-orphan");

  const domain::apikey::KeyOwner found = keys_->GetWithOwner(ctx, "digest-editor");
  EXPECT_EQ(found.Key.ID, key);
  EXPECT_EQ(found.Key.Name, "key of " + std::to_string(editor.ID));
  ASSERT_TRUE(found.Owner.Account);
  EXPECT_EQ(found.Owner.Account->Username, "editor");
  ASSERT_TRUE(found.Owner.Role);
  EXPECT_EQ(found.Owner.Role->Grants, roles_->Get(ctx, editors).Grants);

  // An owner without a role still comes with the key; only the role is absent.
  const domain::apikey::KeyOwner plain = keys_->GetWithOwner(ctx, "digest-roleless");
  ASSERT_TRUE(plain.Owner.Account);
  EXPECT_FALSE(plain.Owner.Role);
  // A missing owner does not lose the key: it is returned with an empty account, while an unknown
  // digest, below, is an error.
  const domain::apikey::KeyOwner ownerless = keys_->GetWithOwner(ctx, "digest-orphan");
  EXPECT_EQ(ownerless.Key.ID, orphanKey);
  EXPECT_FALSE(ownerless.Owner.Account);
  EXPECT_TRUE(errors::Is(testdb::Caught([&] { keys_->GetWithOwner(ctx, "no such digest"); }),
                         domain::apikey::ErrAPIKeyNotFound));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CallerStatementTest, platform::sql::testsupport::AllDialects(),
                         platform::sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
