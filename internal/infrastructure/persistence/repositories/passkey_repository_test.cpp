/*
 * Runs the passkey, challenge and revoked-session stores against a real database, once for each
 * SQL dialect the suite is instantiated with. The fixture builds a database and hands the same
 * handle to all three repositories, so a test can write through a store and check the table with a
 * raw count. Expected failures are captured by Caught and compared by error identity. Two tests
 * start threads to show that the database statements, not a lock in the process, decide who wins.
 */
#include "internal/infrastructure/persistence/repositories/passkey_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"
#include "internal/infrastructure/persistence/repositories/revoked_session_repository.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace passkey = domain::passkey;
namespace sqltest = platform::sql::testsupport;
using passkey::Challenge;
using passkey::Passkey;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;
const timeutil::Time t0 = timeutil::Time::FromUnix(1'700'000'000);

// Takes the length from the view, so nothing is added to the end of the credential text.
passkey::Bytes bytes(std::string_view s) { return passkey::Bytes(s.begin(), s.end()); }

// The name is derived from the credential, so "cred-a" gives "key cred-a". The counter starts at 3
// and the flags at 0x45, values the tests below rely on. A zero created time is passed through for
// Create to fill in.
Passkey newPasskey(uint32_t userID, std::string_view credential, timeutil::Time created) {
  Passkey p;
  p.UserID = userID;
  p.Name = "key " + std::string(credential);
  p.CredentialID = bytes(credential);
  p.PublicKey = bytes("\x01\x02\x00\xff public");
  p.SignCount = 3;
  p.Flags = 0x45;
  p.CreatedAt = created;
  return p;
}

// The finest step each database keeps of a time.
timeutil::Duration precision(Dialect d) {
  switch (d) {
    case Dialect::kSQLite:
      return std::chrono::nanoseconds(1);
    case Dialect::kPostgres:
      return std::chrono::microseconds(1);
    case Dialect::kMySQL:
      return std::chrono::milliseconds(1);
  }
  return {};
}

// The dialect is the test parameter, and each test builds its own database in SetUp, so rows of
// one test do not reach another.
class PasskeyStoresTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The dialect requirement stands first, before a database of that dialect is built. The
  // repositories come after the database because they are built from its handle.
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    passkeys_.emplace(tdb_->db);
    challenges_.emplace(tdb_->db);
    revoked_.emplace(tdb_->db);
  }
  const sql::DB& db() { return tdb_->db; }
  // A COUNT query yields one row even for an empty table, so the row is dereferenced without a
  // check.
  int64_t count(const std::string& query, std::initializer_list<sql::Value> args = {}) {
    return db().QueryRow(query, args)->Values().at(0).As<int64_t>();
  }

  // Declared before the repositories, so it is destroyed after them: members are torn down in
  // reverse order, and the repositories use this database.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<PasskeyRepository> passkeys_;
  std::optional<PasskeyChallengeRepository> challenges_;
  std::optional<RevokedSessionRepository> revoked_;
};

TEST_P(PasskeyStoresTest, PasskeysByIDCredentialAndUser) {
  // Created first but dated five seconds after the next key. Insertion order and creation order
  // differ, so the list check below can tell them apart.
  Passkey a = passkeys_->Create(ctx, newPasskey(1, "cred-a", t0.Add(std::chrono::seconds(5))));
  Passkey b = passkeys_->Create(ctx, newPasskey(1, "cred-b", t0));
  Passkey c = passkeys_->Create(ctx, newPasskey(2, "cred-c", t0));
  // A zero creation time is replaced by Create. The value returned must also be the one stored,
  // which the later Get compares.
  Passkey unset = passkeys_->Create(ctx, newPasskey(3, "cred-d", timeutil::Time()));
  EXPECT_FALSE(unset.CreatedAt.IsZero());
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM passkeys WHERE credential_hash = ?", {mappers::CredentialHash(bytes("cred-a"))}), 1);
  EXPECT_EQ(mappers::CredentialHash(bytes("cred-a")).size(), 64u);

  Passkey got = passkeys_->GetByCredentialID(ctx, bytes("cred-a"));
  EXPECT_EQ(got.ID, a.ID);
  EXPECT_EQ(got.CredentialID, bytes("cred-a"));
  EXPECT_EQ(got.PublicKey, a.PublicKey);
  EXPECT_EQ(got.SignCount, 3u);
  EXPECT_EQ(got.Flags, 0x45);
  EXPECT_FALSE(got.LastUsedAt);
  EXPECT_EQ(got.CreatedAt, a.CreatedAt);
  EXPECT_EQ(passkeys_->Get(ctx, unset.ID).CreatedAt, unset.CreatedAt);

  // Calls that must all end in the same not-found error. The credential with a trailing blank
  // matters because some SQL text comparisons ignore such blanks; looking up the digest of the
  // exact bytes keeps the two apart. The other user's calls name an existing passkey, so only the
  // owner check can refuse them.
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::vector<Case> missing = {
      {"another credential", [&] { passkeys_->GetByCredentialID(ctx, bytes("cred-a ")); }},
      {"a prefix", [&] { passkeys_->GetByCredentialID(ctx, bytes("cred-")); }},
      {"an id", [&] { passkeys_->Get(ctx, 999); }},
      {"rename another user's", [&] { passkeys_->Rename(ctx, 2, a.ID, "stolen"); }},
      {"delete another user's", [&] { passkeys_->Delete(ctx, 2, a.ID); }},
  };
  for (const auto& m : missing) {
    errors::Error e = Caught(m.call);
    EXPECT_TRUE(errors::Is(e, passkey::ErrPasskeyNotFound)) << m.name << ": " << e.Text();
  }
  // Neither the foreign rename nor the foreign delete has touched the row.
  EXPECT_EQ(passkeys_->Get(ctx, a.ID).Name, "key cred-a");

  auto list = passkeys_->ListByUser(ctx, 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b.ID);  // older first
  EXPECT_EQ(list[1].ID, a.ID);
  EXPECT_TRUE(passkeys_->ListByUser(ctx, 9).empty());

  EXPECT_EQ(passkeys_->Rename(ctx, 1, a.ID, "laptop").Name, "laptop");
  // MySQL can report zero affected rows for an update that changes nothing. That must not be taken
  // for a missing passkey.
  EXPECT_EQ(passkeys_->Rename(ctx, 1, a.ID, "laptop").Name, "laptop");  // same name again
  passkeys_->Delete(ctx, 2, c.ID);
  EXPECT_TRUE(errors::Is(Caught([&] { passkeys_->Delete(ctx, 2, c.ID); }), passkey::ErrPasskeyNotFound));

  // A credential registered twice is the database's refusal.
  EXPECT_THROW(passkeys_->Create(ctx, newPasskey(5, "cred-a", t0)), errors::Error);
}

TEST_P(PasskeyStoresTest, RecordLoginIsACompareAndSetOnTheCounter) {
  Passkey p = passkeys_->Create(ctx, newPasskey(1, "cred", t0));
  timeutil::Time used = t0.Add(std::chrono::minutes(3));
  // The stored counter is 3, as set by newPasskey, so the comparison matches and 4 is written
  // along with the flags and the time of use.
  passkeys_->RecordLogin(ctx, p.ID, 3, 4, 0x05, used);
  Passkey got = passkeys_->Get(ctx, p.ID);
  EXPECT_EQ(got.SignCount, 4u);
  EXPECT_EQ(got.Flags, 0x05);
  EXPECT_EQ(got.LastUsedAt, used);

  // The new value 5 is above the stored 4, yet the call fails, because the caller still believes
  // the counter is 3. This is how the second of two logins that read the same counter is refused.
  errors::Error stale = Caught([&] { passkeys_->RecordLogin(ctx, p.ID, 3, 5, 0x01, used); });
  EXPECT_TRUE(errors::Is(stale, passkey::ErrSignCounterNotIncreased)) << stale.Text();
  // The same error matches the broader invalid-passkey error too, so a caller may test for either
  // one.
  EXPECT_TRUE(errors::Is(stale, passkey::ErrInvalidPasskey));
  EXPECT_EQ(passkeys_->Get(ctx, p.ID).SignCount, 4u);

  passkeys_->Delete(ctx, 1, p.ID);
  // Here the previous counter is the right one, 4, so the missing row alone decides the error. A
  // deleted passkey must not be reported as a counter problem.
  errors::Error gone = Caught([&] { passkeys_->RecordLogin(ctx, p.ID, 4, 5, 0x01, used); });
  EXPECT_TRUE(errors::Is(gone, passkey::ErrPasskeyNotFound)) << gone.Text();
}

TEST_P(PasskeyStoresTest, ChallengesAreTakenOnce) {
  // The length 9 is given because the session starts with a zero byte. Built from the plain
  // literal, the string would end there and be empty, and the test would not show that binary data
  // survives storage.
  Challenge c{"ch-1", "login", 0, std::string("\x00\x01session", 9), t0};
  challenges_->Create(ctx, c);
  // Take does not look at the expiry: the caller refuses an expired one.
  Challenge got = challenges_->Take(ctx, "ch-1");
  EXPECT_EQ(got.ID, "ch-1");
  EXPECT_EQ(got.Purpose, "login");
  EXPECT_EQ(got.Session, c.Session);
  EXPECT_EQ(got.ExpiresAt, t0);
  errors::Error second = Caught([&] { challenges_->Take(ctx, "ch-1"); });
  EXPECT_TRUE(errors::Is(second, passkey::ErrPasskeyChallengeNotFound)) << second.Text();
  EXPECT_TRUE(errors::Is(Caught([&] { challenges_->Take(ctx, "never"); }), passkey::ErrPasskeyChallengeNotFound));
}

// Each round stores one challenge and lets eight threads take it at once. A store that read the
// row and then deleted it without checking the delete could hand it to two of them.
TEST_P(PasskeyStoresTest, ConcurrentTakesHandAChallengeToOneCaller) {
  constexpr int kRounds = 5;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::string id = "race-" + std::to_string(round);
    challenges_->Create(ctx, Challenge{id, "register", 7, "s", t0});
    std::atomic<int> taken{0};
    // One slot for each thread, so the threads write without a lock; the slots are read only after
    // the joins.
    std::vector<errors::Error> failures(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        errors::Error e = Caught([&] {
          challenges_->Take(ctx, id);
          // Reached only when Take returned without throwing, so the counter holds the number of
          // callers that got the challenge.
          taken++;
        });
        // Not found is the expected result for the seven losers. Other errors, such as a lock
        // conflict passed up by the database, are kept as failures.
        if (e && !errors::Is(e, passkey::ErrPasskeyChallengeNotFound)) failures[i] = e;
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_FALSE(f) << f.Text();
    EXPECT_EQ(taken.load(), 1) << "round " << round;
  }
}

TEST_P(PasskeyStoresTest, ExpiryBoundaries) {
  // The smallest step the database can store puts the later entries just past the limit. A finer
  // step could be rounded away, making "after" equal to "at".
  timeutil::Duration step = precision(GetParam());
  challenges_->Create(ctx, Challenge{"at", "login", 0, "s", t0});
  challenges_->Create(ctx, Challenge{"after", "login", 0, "s", t0.Add(step)});
  challenges_->DeleteExpired(ctx, t0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM passkey_challenges WHERE id = 'at'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM passkey_challenges WHERE id = 'after'"), 1);

  revoked_->Revoke(ctx, {"tok-at", t0});
  revoked_->Revoke(ctx, {"tok-after", t0.Add(step)});
  revoked_->Revoke(ctx, {"tok-before", t0.Add(-step)});
  // Past its expiry but not yet removed, a revocation still holds.
  EXPECT_TRUE(revoked_->IsRevoked(ctx, "tok-before"));
  // The entries at and before t0 are removed, which makes 2; the one a single step later stays.
  EXPECT_EQ(revoked_->DeleteExpired(ctx, t0), 2);
  EXPECT_FALSE(revoked_->IsRevoked(ctx, "tok-at"));
  EXPECT_TRUE(revoked_->IsRevoked(ctx, "tok-after"));
  EXPECT_FALSE(revoked_->IsRevoked(ctx, "never"));
}

TEST_P(PasskeyStoresTest, RevocationInsertsAreIdempotent) {
  timeutil::Time first = t0.Add(std::chrono::hours(1));
  revoked_->Revoke(ctx, {"tok", first});
  // The second revocation carries an expiry of nine hours, but the stored one hour must stand.
  revoked_->Revoke(ctx, {"tok", t0.Add(std::chrono::hours(9))});
  EXPECT_EQ(count("SELECT COUNT(*) FROM revoked_sessions"), 1);
  EXPECT_EQ(db().QueryRow("SELECT expires_at FROM revoked_sessions WHERE id = 'tok'")->Values()[0].As<timeutil::Time>(),
            first);

  // Many sign-outs of one token at once: every one succeeds, one row stays.
  constexpr int kCallers = 8;
  std::vector<errors::Error> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Each caller brings a different expiry, from 0 to 7 minutes. Which one is stored depends on
      // who came first, so only the row count and the revocation are checked.
      results[i] = Caught([&] { revoked_->Revoke(ctx, {"tok-race", t0.Add(std::chrono::minutes(i))}); });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_FALSE(r) << r.Text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM revoked_sessions WHERE id = 'tok-race'"), 1);
  EXPECT_TRUE(revoked_->IsRevoked(ctx, "tok-race"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PasskeyStoresTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
