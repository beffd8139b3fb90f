/*
 * Runs the account repository against a test database, once for each SQL dialect. Tests create
 * accounts through the repository and use direct SQL for roles, passkeys and checks of stored
 * NULLs. Refusals are captured as error values and compared with the domain errors, often followed
 * by a fresh read to show that nothing changed. Two tests use threads to check that overlapping
 * changes are not lost and that only one owner gets verified. The id 999 stands for an account or
 * role that does not exist.
 */
#include "internal/infrastructure/persistence/repositories/user_repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/domain/role/role.h"
#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
using platform::context::Context;
using platform::sql::Dialect;
namespace sqltest = platform::sql::testsupport;
using testdb::AccountsTestDatabase;
using testdb::Caught;
using user::User;

const Context ctx;

uint32_t insertRole(const sql::DB& db, const std::string& name, bool builtIn) {
  auto res = db.Insert("INSERT INTO roles (name, description, built_in, locked, version) VALUES (?, '', ?, ?, 1)",
                       {name, builtIn, false});
  // The id is dereferenced without a check, so the insert has to report one.
  return static_cast<uint32_t>(*res.last_insert_id);
}

// Adds one row to each of the two passkey tables, so an account set up this way has two rows to
// clean up. The challenge id is built from the credential, which keeps different credentials
// apart.
void insertPasskey(const sql::DB& db, uint32_t userID, const std::string& credential) {
  db.Exec(
      "INSERT INTO passkeys (user_id, name, credential_id, credential_hash, public_key, sign_count, flags, "
      "created_at) VALUES (?, 'key', ?, ?, ?, 0, 0, ?)",
      {userID, sql::Bytes{credential}, credential, sql::Bytes{"pk"}, timeutil::Now()});
  db.Exec("INSERT INTO passkey_challenges (id, purpose, user_id, session, expires_at) VALUES (?, 'register', ?, ?, ?)",
          {"ch-" + credential, userID, sql::Bytes{"s"}, timeutil::Now()});
}

int64_t count(const sql::DB& db, const std::string& query, std::initializer_list<sql::Value> args = {}) {
  // The row is dereferenced directly, so the query must always return one, as a plain COUNT(*)
  // does.
  return db.QueryRow(query, args)->Values().at(0).As<int64_t>();
}

// Leaves the role, verification state and codes at their defaults, so tests set just what they
// depend on. The address derives from the name, so different names give different addresses.
User newUser(const std::string& name) {
  User u;
  u.Username = name;
  u.Password = "hash-" + name;
  u.Email = name + "@example.com";
  return u;
}

class UserRepositoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    // The database must exist before the repository, which is built on its handle.
    tdb_.emplace(GetParam());
    users_.emplace(tdb_->db);
  }
  const sql::DB& db() { return tdb_->db; }
  UserRepository& users() { return *users_; }

  // Declared before users_, so it is destroyed after the repository that uses it. Both are
  // optional because they can only be built in SetUp, once the dialect is known.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<UserRepository> users_;
};

TEST_P(UserRepositoryTest, CreateStoresOnlyRegistrationFields) {
  User u = newUser("alice");
  // These four values are not registration fields, and the checks below expect Create to drop
  // them.
  u.DisplayName = "Alice";
  u.RoleAssignedByID = 9;
  u.PendingEmail = "new@example.com";
  u.TokenVersion = 4;
  u.VerificationCode = "code-hash";
  u.VerificationExpiration = timeutil::Time::FromUnix(1'700'000'000);
  // Rounded down to a whole millisecond, so a creation time kept at that precision still passes
  // when both fall in the same millisecond.
  timeutil::Time before = timeutil::Now().Truncate(std::chrono::milliseconds(1));
  User created = users().Create(ctx, u);
  EXPECT_NE(created.ID, 0u);
  EXPECT_EQ(created.DisplayName, "");
  EXPECT_EQ(created.RoleAssignedByID, 0u);
  EXPECT_EQ(created.PendingEmail, "");
  EXPECT_EQ(created.TokenVersion, 0u);
  EXPECT_EQ(created.VerificationCode, "code-hash");
  EXPECT_GE(created.CreatedAt, before);
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);

  // Create returns its own copy of the record, so a separate read is needed to prove what was
  // stored.
  User got = users().Get(ctx, created.ID);
  EXPECT_EQ(got.Username, "alice");
  EXPECT_EQ(got.VerificationExpiration, u.VerificationExpiration);
  EXPECT_EQ(got.CreatedAt, created.CreatedAt);
  // Empty texts and a zero role are stored as NULL.
  EXPECT_EQ(count(db(),
                  "SELECT COUNT(*) FROM users WHERE id = ? AND role_id IS NULL AND password_reset_code IS NULL AND "
                  "pending_email IS NULL AND role_assigned_by_id IS NULL",
                  {created.ID}),
            1);

  // A taken user name is the database's refusal, not a domain error.
  errors::Error dup = Caught([&] { users().Create(ctx, newUser("alice")); });
  ASSERT_TRUE(dup);
  EXPECT_TRUE(database::IsUniqueViolation(db(), dup)) << dup.Text();
}

TEST_P(UserRepositoryTest, Lookups) {
  User a = users().Create(ctx, newUser("alice"));
  User b = newUser("bob");
  // Mixed case separates the exact lookup from the case-insensitive ones.
  b.Email = "Bob@Example.com";
  b = users().Create(ctx, b);
  users().UpdateDisplayName(ctx, b.ID, "Bobby");

  EXPECT_EQ(users().GetByUsername(ctx, "alice").ID, a.ID);
  EXPECT_EQ(users().GetByEmail(ctx, "Bob@Example.com").ID, b.ID);
  EXPECT_EQ(users().GetByEmailInsensitive(ctx, "bob@EXAMPLE.com").ID, b.ID);
  EXPECT_TRUE(users().IsEmailInUse(ctx, "BOB@example.com", 0));
  // Ignoring the holder of the address leaves no other match; with 0 in the line above, the same
  // account counts.
  EXPECT_FALSE(users().IsEmailInUse(ctx, "BOB@example.com", b.ID));
  EXPECT_EQ(users().GetAll(ctx).size(), 2u);

  // The unknown id is skipped without an error, so two ids give one user.
  auto found = users().FindByIDs(ctx, {b.ID, 999});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ID, b.ID);
  EXPECT_EQ(found[0].Username, "bob");
  EXPECT_EQ(found[0].DisplayName, "Bobby");
  // FindByIDs reads only id, user name and display name, so the address is empty here although the
  // account has one.
  EXPECT_EQ(found[0].Email, "");
  EXPECT_TRUE(found[0].CreatedAt.IsZero());
  EXPECT_TRUE(users().FindByIDs(ctx, {}).empty());

  struct Case {
    const char* name;
    std::function<void()> call;
    errors::Error want;
  };
  std::vector<Case> cases = {
      {"Get", [&] { users().Get(ctx, 999); }, user::ErrUserNotFound},
      {"GetByUsername exact", [&] { users().GetByUsername(ctx, "ALICE"); }, user::ErrUserNotFound},
      {"GetByEmail exact", [&] { users().GetByEmail(ctx, "bob@example.com"); }, user::ErrUserNotFound},
      {"GetByEmailInsensitive none", [&] { users().GetByEmailInsensitive(ctx, "x@example.com"); },
       user::ErrUserNotFound},
  };
  // The exact lookups are given names and addresses that exist in another letter case, so a hit
  // there would mean the comparison ignores case.
  for (const auto& c : cases) {
    errors::Error got = Caught(c.call);
    EXPECT_TRUE(errors::Is(got, c.want)) << c.name << ": " << got.Text();
  }

  // This address differs from an existing one only in letter case, so the case-insensitive lookup
  // now matches two accounts and must refuse to choose.
  User c = newUser("carol");
  c.Email = "bob@example.com";
  users().Create(ctx, c);
  errors::Error ambiguous = Caught([&] { users().GetByEmailInsensitive(ctx, "BOB@example.com"); });
  EXPECT_TRUE(errors::Is(ambiguous, user::ErrAmbiguousEmail)) << ambiguous.Text();
}

TEST_P(UserRepositoryTest, SingleFieldChanges) {
  User u = users().Create(ctx, newUser("alice"));
  timeutil::Time expiry = timeutil::Time::FromUnix(1'800'000'000);

  struct Case {
    const char* name;
    std::function<User(uint32_t)> change;
    std::function<void(const User&)> check;
  };
  // The cases share one account and run in order, each building on the state the earlier ones
  // left. The reset code set by the second must survive the third and be gone after the fourth, so
  // reordering them breaks the checks.
  std::vector<Case> cases = {
      {"verification status", [&](uint32_t id) { return users().UpdateVerificationStatus(ctx, id, true); },
       [](const User& r) { EXPECT_TRUE(r.IsVerified); }},
      {"reset code", [&](uint32_t id) { return users().UpdatePasswordResetCode(ctx, id, "reset-hash", expiry); },
       [&](const User& r) {
         EXPECT_EQ(r.PasswordResetCode, "reset-hash");
         EXPECT_EQ(r.PasswordResetExpiration, expiry);
       }},
      {"password keeps the token version", [&](uint32_t id) { return users().UpdatePassword(ctx, id, "pw2"); },
       [](const User& r) {
         EXPECT_EQ(r.Password, "pw2");
         // A plain password change leaves the version at 0; the reset in the next case raises it
         // to 1.
         EXPECT_EQ(r.TokenVersion, 0u);
         EXPECT_EQ(r.PasswordResetCode, "reset-hash");
       }},
      {"reset raises the token version", [&](uint32_t id) { return users().ResetPassword(ctx, id, "pw3"); },
       [](const User& r) {
         EXPECT_EQ(r.Password, "pw3");
         EXPECT_EQ(r.TokenVersion, 1u);
         EXPECT_EQ(r.PasswordResetCode, "");
         EXPECT_TRUE(r.PasswordResetExpiration.IsZero());
       }},
      {"display name", [&](uint32_t id) { return users().UpdateDisplayName(ctx, id, "  Alice  "); },
       [](const User& r) {
         // The surrounding spaces must survive, since the repository stores the name as given.
         EXPECT_EQ(r.DisplayName, "  Alice  ");
         EXPECT_EQ(r.TokenVersion, 1u);
         EXPECT_TRUE(r.IsVerified);
       }},
      {"empty reset code is NULL", [&](uint32_t id) { return users().UpdatePasswordResetCode(ctx, id, "", expiry); },
       [&](const User& r) {
         EXPECT_EQ(r.PasswordResetCode, "");
         // An empty string and NULL both read back as empty text, so only a direct query can tell
         // which was stored.
         EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM users WHERE id = ? AND password_reset_code IS NULL", {r.ID}), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeutil::Time before = timeutil::Now().Truncate(std::chrono::milliseconds(1));
    User r = c.change(u.ID);
    c.check(r);
    // The same check runs on a fresh read, so a returned record that differs from the stored row
    // is caught.
    c.check(users().Get(ctx, u.ID));
    EXPECT_GE(r.UpdatedAt, before);
    EXPECT_EQ(r.CreatedAt, u.CreatedAt);
    // Every change must report a missing account the same way, whichever case is running.
    errors::Error missing = Caught([&] { c.change(999); });
    EXPECT_TRUE(errors::Is(missing, user::ErrUserNotFound)) << missing.Text();
  }
}

// Each change writes only its own columns: a profile edit racing a role
// change, a password reset and other profile edits undoes none of them.
TEST_P(UserRepositoryTest, ConcurrentChangesOfOneAccountKeepEveryChange) {
  uint32_t writer = insertRole(db(), "Writer", true);
  uint32_t editor = insertRole(db(), "Editor", false);
  User u = newUser("alice");
  u.RoleID = writer;
  u = users().Create(ctx, u);
  // An even number of rounds brings the role back to where it started, which the final check
  // relies on.
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed. Errors are caught inside the
  // threads because an exception leaving a thread's function would end the process.
  std::vector<errors::Error> failures(3);
  threads.emplace_back([&] {
    try {
      for (int i = 0; i < kRounds; ++i) users().UpdateDisplayName(ctx, u.ID, "name " + std::to_string(i));
    } catch (const errors::Error& e) {
      failures[0] = e;
    }
  });
  threads.emplace_back([&] {
    try {
      for (int i = 0; i < kRounds; ++i) users().ResetPassword(ctx, u.ID, "pw " + std::to_string(i));
    } catch (const errors::Error& e) {
      failures[1] = e;
    }
  });
  threads.emplace_back([&] {
    try {
      for (int i = 0; i < kRounds; ++i) {
        // Round 0 moves from writer to editor, round 1 back again, and so on up to round 39, which
        // ends at writer. Only this thread changes the role, so each expectation holds and any
        // ErrUserRoleChanged is a real failure.
        bool toEditor = i % 2 == 0;
        users().UpdateRole(ctx, u.ID, toEditor ? writer : editor, toEditor ? editor : writer, 7);
      }
    } catch (const errors::Error& e) {
      failures[2] = e;
    }
  });
  for (auto& t : threads) t.join();
  // Checked after the joins and before the final state, since a thread that stopped early would
  // make the values below meaningless.
  for (const auto& f : failures) ASSERT_FALSE(f) << f.Text();
  User got = users().Get(ctx, u.ID);
  // 40 resets must give version 40; a lost increment would leave it lower.
  EXPECT_EQ(got.TokenVersion, static_cast<uint32_t>(kRounds));
  EXPECT_EQ(got.DisplayName, "name " + std::to_string(kRounds - 1));
  EXPECT_EQ(got.Password, "pw " + std::to_string(kRounds - 1));
  EXPECT_EQ(got.RoleID, writer);
  EXPECT_EQ(got.RoleAssignedByID, 7u);
}

TEST_P(UserRepositoryTest, UpdateRoleIsACompareAndSet) {
  uint32_t admin = insertRole(db(), "Admin", true);
  uint32_t writer = insertRole(db(), "Writer", true);
  User none = users().Create(ctx, newUser("none"));
  User zero = users().Create(ctx, newUser("zero"));
  // Written directly because Create stores a zero role as NULL, and both forms must count as
  // having no role.
  db().Exec("UPDATE users SET role_id = 0 WHERE id = ?", {zero.ID});
  User held = newUser("held");
  held.RoleID = writer;
  held = users().Create(ctx, held);

  struct Case {
    const char* name;
    uint32_t userID, expected, target;
    errors::Error want;  // none: the change applies
  };
  // The refused cases leave the held account on its writer role, which is why the last case can
  // still expect that role. When the target role is missing as well as the expectation wrong, the
  // missing role is the error wanted.
  std::vector<Case> cases = {
      {"no role (NULL) expected none", none.ID, 0, admin, {}},
      {"role 0 expected none", zero.ID, 0, admin, {}},
      {"expected none but holds a role", held.ID, 0, admin, user::ErrUserRoleChanged},
      {"expected another role", held.ID, admin, admin, user::ErrUserRoleChanged},
      {"missing target role", held.ID, writer, 999, domain::role::ErrRoleNotFound},
      {"missing target role, wrong expectation", held.ID, admin, 999, domain::role::ErrRoleNotFound},
      {"missing member", 999, 0, admin, user::ErrUserNotFound},
      {"same role again records the assigner", held.ID, writer, writer, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing account has no role to remember, and reading it would throw outside the capture
    // below.
    uint32_t before = c.userID == 999 ? 0 : users().Get(ctx, c.userID).RoleID;
    errors::Error got = Caught([&] {
      // The checks on the result run only if the update returns; a refusal jumps straight to the
      // captured error.
      User r = users().UpdateRole(ctx, c.userID, c.expected, c.target, 42);
      EXPECT_EQ(r.RoleID, c.target);
      EXPECT_EQ(r.RoleAssignedByID, 42u);
    });
    if (!c.want) {
      EXPECT_FALSE(got) << got.Text();
      continue;
    }
    EXPECT_TRUE(errors::Is(got, c.want)) << got.Text();
    if (c.userID != 999) {
      // A refused change must leave the role exactly as it was before the call.
      EXPECT_EQ(users().Get(ctx, c.userID).RoleID, before);
    }
  }
  // Assigned by nobody stores NULL.
  users().UpdateRole(ctx, none.ID, admin, writer, 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM users WHERE id = ? AND role_assigned_by_id IS NULL", {none.ID}), 1);
}

TEST_P(UserRepositoryTest, TransferOwnership) {
  uint32_t owner = insertRole(db(), "Owner", true);
  uint32_t admin = insertRole(db(), "Admin", true);
  User boss = newUser("boss");
  boss.RoleID = owner;
  boss.IsVerified = true;
  boss = users().Create(ctx, boss);
  // This account is unverified and has no role, so it can serve as an invalid successor.
  User pending = users().Create(ctx, newUser("pending"));
  User heir = newUser("heir");
  heir.IsVerified = true;
  heir = users().Create(ctx, heir);

  struct Case {
    const char* name;
    uint32_t from, to;
    errors::Error want;
  };
  // The first case is refused before any statement runs. The next two fail after the old owner has
  // been demoted, so they also prove the rollback. The last fails on the first update, because the
  // sender does not hold the owner role.
  std::vector<Case> refused = {
      {"to oneself", boss.ID, boss.ID, user::ErrInvalidOwnershipTransfer},
      {"to an unverified account", boss.ID, pending.ID, user::ErrInvalidOwnershipTransfer},
      {"to nobody", boss.ID, 999, user::ErrInvalidOwnershipTransfer},
      {"from a non-owner", heir.ID, pending.ID, user::ErrUserRoleChanged},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    errors::Error got = Caught([&] { users().TransferOwnership(ctx, c.from, c.to, owner, admin); });
    EXPECT_TRUE(errors::Is(got, c.want)) << got.Text();
    // Checked after each refusal, so a demotion that outlived its failed transfer would show here.
    EXPECT_EQ(users().Get(ctx, boss.ID).RoleID, owner);
    EXPECT_EQ(users().Get(ctx, pending.ID).RoleID, 0u);
  }
  users().TransferOwnership(ctx, boss.ID, heir.ID, owner, admin);
  User former = users().Get(ctx, boss.ID);
  User successor = users().Get(ctx, heir.ID);
  EXPECT_EQ(former.RoleID, admin);
  // The former owner's new role has no assigner: the column is NULL and reads back as 0.
  EXPECT_EQ(former.RoleAssignedByID, 0u);
  EXPECT_EQ(successor.RoleID, owner);
  // The successor's role is recorded as assigned by the outgoing owner.
  EXPECT_EQ(successor.RoleAssignedByID, boss.ID);
}

TEST_P(UserRepositoryTest, ClearVerificationCodeRefusesASecondVerifiedOwner) {
  uint32_t owner = insertRole(db(), "Owner", true);
  uint32_t custom = insertRole(db(), "Owner", false);  // same name, not the built-in role
  auto make = [&](const std::string& name, uint32_t role) {
    User u = newUser(name);
    u.RoleID = role;
    u.VerificationCode = "code-" + name;
    u.VerificationExpiration = timeutil::Time::FromUnix(1'900'000'000);
    return users().Create(ctx, u);
  };
  User first = make("first", owner);
  User second = make("second", owner);
  User third = make("third", custom);
  // An account without a role takes the path that skips the owner check.
  User plain = make("plain", 0);

  User verified = users().ClearVerificationCode(ctx, first.ID);
  EXPECT_TRUE(verified.IsVerified);
  EXPECT_EQ(verified.VerificationCode, "");
  // Clearing the code leaves its expiration untouched.
  EXPECT_EQ(verified.VerificationExpiration, first.VerificationExpiration);

  errors::Error refused = Caught([&] { users().ClearVerificationCode(ctx, second.ID); });
  EXPECT_TRUE(errors::Is(refused, user::ErrInvalidVerificationCode)) << refused.Text();
  // The refusal happens before the update, so the account stays unverified and keeps its code.
  User still = users().Get(ctx, second.ID);
  EXPECT_FALSE(still.IsVerified);
  EXPECT_EQ(still.VerificationCode, "code-second");

  // The built-in owner role already has a verified holder, yet this account passes because its
  // role is not built in.
  EXPECT_TRUE(users().ClearVerificationCode(ctx, third.ID).IsVerified);
  EXPECT_TRUE(users().ClearVerificationCode(ctx, plain.ID).IsVerified);
  errors::Error missing = Caught([&] { users().ClearVerificationCode(ctx, 999); });
  EXPECT_TRUE(errors::Is(missing, user::ErrUserNotFound)) << missing.Text();
}

TEST_P(UserRepositoryTest, ConcurrentOwnerVerificationsVerifyOne) {
  uint32_t owner = insertRole(db(), "Owner", true);
  constexpr int kAccounts = 4;
  std::vector<uint32_t> ids;
  for (int i = 0; i < kAccounts; ++i) {
    User u = newUser("owner" + std::to_string(i));
    u.RoleID = owner;
    // The accounts are created unverified, so all of them start as equal candidates.
    ids.push_back(users().Create(ctx, u).ID);
  }
  std::vector<errors::Error> results(kAccounts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAccounts; ++i) {
    // i is captured by value because the loop moves on while the threads run. The vectors are
    // captured by reference and keep their size until the joins.
    threads.emplace_back([&, i] { results[i] = Caught([&] { users().ClearVerificationCode(ctx, ids[i]); }); });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (!r) {
      ok++;
      continue;
    }
    // A busy database or a deadlock may refuse a verification too; it must
    // never let two through.
    EXPECT_TRUE(errors::Is(r, user::ErrInvalidVerificationCode) || database::IsLockContention(db(), r)) << r.Text();
  }
  // Exactly one must succeed: zero would mean the contenders blocked each other, two that the
  // check and the write were not serialised.
  EXPECT_EQ(ok, 1);
  // The stored rows are counted too, so the result does not rest on the returned errors alone.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM users WHERE is_verified = ?", {true}), 1);
}

TEST_P(UserRepositoryTest, PendingEmailChange) {
  User u = users().Create(ctx, newUser("alice"));
  User other = users().Create(ctx, newUser("bob"));
  timeutil::Time now = timeutil::Time::FromUnix(1'700'000'000);
  // The change expires at 1'700'003'600, one hour after the fixed now, so the test does not depend
  // on the real clock.
  timeutil::Time expiry = now.Add(std::chrono::hours(1));

  User set = users().SetPendingEmailChange(ctx, u.ID, "alice@new.example", "change-hash", expiry);
  EXPECT_EQ(set.PendingEmail, "alice@new.example");
  EXPECT_EQ(set.EmailChangeCode, "change-hash");
  EXPECT_EQ(set.EmailChangeExpiration, expiry);
  errors::Error missing = Caught([&] { users().SetPendingEmailChange(ctx, 999, "x@y", "h", expiry); });
  EXPECT_TRUE(errors::Is(missing, user::ErrUserNotFound)) << missing.Text();

  struct Case {
    const char* name;
    std::string address, code;
    timeutil::Time at;
  };
  // Each case spoils one condition of the update: the time, the code or the address. The case at
  // the exact expiry pins the strict comparison, under which that second is already too late.
  std::vector<Case> stale = {
      {"expired by a second", "alice@new.example", "change-hash", expiry.Add(std::chrono::seconds(1))},
      {"at the expiry", "alice@new.example", "change-hash", expiry},
      {"another code", "alice@new.example", "other-hash", now},
      {"another address", "other@new.example", "change-hash", now},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    errors::Error got = Caught([&] { users().ConfirmEmailChange(ctx, u.ID, c.address, c.code, c.at); });
    EXPECT_TRUE(errors::Is(got, user::ErrInvalidEmailChangeCode)) << got.Text();
    // A failed attempt must not spend the pending change, because the valid confirmation below
    // still needs it.
    User kept = users().Get(ctx, u.ID);
    EXPECT_EQ(kept.PendingEmail, "alice@new.example");
    EXPECT_EQ(kept.Email, "alice@example.com");
  }

  User changed = users().ConfirmEmailChange(ctx, u.ID, "alice@new.example", "change-hash", now);
  EXPECT_EQ(changed.Email, "alice@new.example");
  EXPECT_EQ(changed.PendingEmail, "");
  EXPECT_EQ(changed.EmailChangeCode, "");
  // The expiry returns to the zero time rather than keeping its old value.
  EXPECT_TRUE(changed.EmailChangeExpiration.IsZero());

  // An address another account uses (in another letter case) spends the
  // pending change and keeps the address.
  users().SetPendingEmailChange(ctx, u.ID, "BOB@example.com", "h2", expiry);
  // The code is valid here, so the refusal comes from the address alone.
  errors::Error taken = Caught([&] { users().ConfirmEmailChange(ctx, u.ID, "BOB@example.com", "h2", now); });
  EXPECT_TRUE(errors::Is(taken, user::ErrEmailUnavailable)) << taken.Text();
  User after = users().Get(ctx, u.ID);
  // The address confirmed earlier stays, while the two checks below show the pending change is
  // gone, so the same code cannot be tried again.
  EXPECT_EQ(after.Email, "alice@new.example");
  EXPECT_EQ(after.PendingEmail, "");
  EXPECT_EQ(after.EmailChangeCode, "");
  EXPECT_EQ(users().Get(ctx, other.ID).Email, "bob@example.com");

  users().SetPendingEmailChange(ctx, u.ID, "later@example.com", "h3", expiry);
  User cleared = users().ClearPendingEmailChange(ctx, u.ID);
  EXPECT_EQ(cleared.PendingEmail, "");
  EXPECT_TRUE(cleared.EmailChangeExpiration.IsZero());
  // Counts the NULLs directly, because an empty string would look the same in the returned record.
  EXPECT_EQ(
      count(db(), "SELECT COUNT(*) FROM users WHERE id = ? AND pending_email IS NULL AND email_change_code IS NULL",
            {u.ID}),
      1);
}

TEST_P(UserRepositoryTest, Deletions) {
  uint32_t writer = insertRole(db(), "Writer", true);
  uint32_t admin = insertRole(db(), "Admin", true);
  auto make = [&](const std::string& name) {
    User u = newUser(name);
    u.RoleID = writer;
    u = users().Create(ctx, u);
    // Gives each account one passkey and one challenge, so cleanup can be checked in both tables.
    insertPasskey(db(), u.ID, "cred-" + name);
    return u;
  };
  User a = make("a");
  User b = make("b");
  User c = make("c");
  // Adds up both tables: 2 means untouched, 0 fully cleaned, and 1 would mean that one table was
  // missed.
  auto passkeysOf = [&](uint32_t id) {
    return count(db(), "SELECT COUNT(*) FROM passkeys WHERE user_id = ?", {id}) +
           count(db(), "SELECT COUNT(*) FROM passkey_challenges WHERE user_id = ?", {id});
  };

  users().Delete(ctx, a.ID);
  EXPECT_TRUE(errors::Is(Caught([&] { users().Get(ctx, a.ID); }), user::ErrUserNotFound));
  EXPECT_EQ(passkeysOf(a.ID), 0);
  // Deleting twice is an error, not a silent success.
  EXPECT_TRUE(errors::Is(Caught([&] { users().Delete(ctx, a.ID); }), user::ErrUserNotFound));

  // The account holds the writer role, so a deletion that expects admin must refuse and leave both
  // the account and its passkeys.
  errors::Error changed = Caught([&] { users().DeleteIfRole(ctx, b.ID, admin); });
  EXPECT_TRUE(errors::Is(changed, user::ErrUserRoleChanged)) << changed.Text();
  EXPECT_EQ(users().Get(ctx, b.ID).ID, b.ID);
  EXPECT_EQ(passkeysOf(b.ID), 2);

  users().DeleteIfRole(ctx, b.ID, writer);
  EXPECT_EQ(passkeysOf(b.ID), 0);
  // With the account gone, the same call now reports a missing user instead of a changed role.
  EXPECT_TRUE(errors::Is(Caught([&] { users().DeleteIfRole(ctx, b.ID, writer); }), user::ErrUserNotFound));
  // The other account is untouched.
  EXPECT_EQ(passkeysOf(c.ID), 2);
}

// Repeats every test of the fixture for each dialect that AllDialects yields, with DialectName
// supplying the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, UserRepositoryTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
