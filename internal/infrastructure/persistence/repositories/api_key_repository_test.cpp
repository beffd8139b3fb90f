/*
 * Tests the API key store against a real database, once for each dialect the suite is instantiated
 * with. SetUp gives every test a new scratch database and a repository on it, so tests share no
 * rows. Keys come from newKey with creation times set around one fixed instant, which makes the
 * expected orders and times exact.
 */
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace apikey = domain::apikey;
namespace sqltest = platform::sql::testsupport;
using apikey::APIKey;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;
// A fixed whole second, so that times read back can be compared for equality without the clock.
const timeutil::Time t0 = timeutil::Time::FromUnix(1'700'000'000);

// The prefix takes at most four characters of the digest: "aaaa1" gives "ks_aaaa", and "a" gives
// "ks_a", since substr stops at the end.
APIKey newKey(uint32_t userID, const std::string& digest, timeutil::Time created) {
  APIKey k;
  k.UserID = userID;
  k.Name = "key " + digest;
  k.Prefix = "ks_" + digest.substr(0, 4);
  k.HashedKey = digest;
  k.CreatedAt = created;
  return k;
}

std::vector<uint32_t> idsOf(const std::vector<APIKey>& keys) {
  std::vector<uint32_t> out;
  for (const auto& k : keys) out.push_back(k.ID);
  return out;
}

class APIKeyRepositoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The repository is built on the database's handle, so the database has to come first.
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    keys_.emplace(tdb_->db);
  }
  APIKeyRepository& keys() { return *keys_; }

  // Declared before the repository, so it is destroyed after it.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<APIKeyRepository> keys_;
};

TEST_P(APIKeyRepositoryTest, CreateFindAndList) {
  APIKey withExpiry = newKey(1, "aaaa1", t0);
  withExpiry.ExpiresAt = t0.Add(std::chrono::hours(24));
  APIKey a = keys().Create(ctx, withExpiry);
  APIKey b = keys().Create(ctx, newKey(1, "bbbb2", t0));  // same instant as a
  APIKey c = keys().Create(ctx, newKey(2, "cccc3", t0.Add(std::chrono::seconds(1))));
  // Inserted after a, b and c but created a second before them, so an order by insertion would
  // fail the checks below.
  APIKey d = keys().Create(ctx, newKey(1, "dddd4", t0.Add(-std::chrono::seconds(1))));
  // The zero time makes Create use the clock, which puts this key after t0 and first in ListAll.
  APIKey unset = keys().Create(ctx, newKey(3, "eeee5", timeutil::Time()));
  EXPECT_FALSE(unset.CreatedAt.IsZero());

  APIKey got = keys().Get(ctx, a.ID);
  EXPECT_EQ(got.HashedKey, "aaaa1");
  EXPECT_EQ(got.ExpiresAt, withExpiry.ExpiresAt);
  EXPECT_FALSE(got.RevokedAt);
  EXPECT_FALSE(got.LastUsedAt);
  EXPECT_EQ(got.CreatedAt, t0);
  EXPECT_EQ(keys().GetByHashedKey(ctx, "cccc3").ID, c.ID);
  // The time Create returned must equal the one stored, also when it came from the clock.
  EXPECT_EQ(keys().Get(ctx, unset.ID).CreatedAt, unset.CreatedAt);

  // a and b share t0, so b with the higher id leads; d, at t0 minus one second, comes last.
  EXPECT_EQ(idsOf(keys().ListByUser(ctx, 1)), (std::vector<uint32_t>{b.ID, a.ID, d.ID}));
  EXPECT_EQ(idsOf(keys().ListAll(ctx)), (std::vector<uint32_t>{unset.ID, c.ID, b.ID, a.ID, d.ID}));
  EXPECT_TRUE(keys().ListByUser(ctx, 9).empty());

  EXPECT_TRUE(errors::Is(Caught([&] { keys().GetByHashedKey(ctx, "unknown"); }), apikey::ErrAPIKeyNotFound));
  EXPECT_TRUE(errors::Is(Caught([&] { keys().Get(ctx, 999); }), apikey::ErrAPIKeyNotFound));
  // A digest already stored is the database's refusal.
  EXPECT_THROW(keys().Create(ctx, newKey(4, "aaaa1", t0)), errors::Error);
}

TEST_P(APIKeyRepositoryTest, RevocationIsFinalAndKeepsItsFirstTime) {
  APIKey a = keys().Create(ctx, newKey(1, "a", t0));
  APIKey b = keys().Create(ctx, newKey(1, "b", t0));
  APIKey c = keys().Create(ctx, newKey(1, "c", t0));
  APIKey other = keys().Create(ctx, newKey(2, "o", t0));
  timeutil::Time first = t0.Add(std::chrono::minutes(1));
  timeutil::Time second = t0.Add(std::chrono::minutes(2));

  keys().Revoke(ctx, a.ID, first);
  keys().Revoke(ctx, a.ID, second);  // no error, first time kept
  keys().Revoke(ctx, 999, second);   // a missing key is no error
  EXPECT_EQ(keys().Get(ctx, a.ID).RevokedAt, first);

  keys().Revoke(ctx, b.ID, first);
  // By now a and b are revoked at first and c is not, so for user 1 only c may take second; the
  // key of user 2 must stay untouched.
  keys().RevokeAllByUser(ctx, 1, second);
  EXPECT_EQ(keys().Get(ctx, a.ID).RevokedAt, first);
  EXPECT_EQ(keys().Get(ctx, b.ID).RevokedAt, first);
  EXPECT_EQ(keys().Get(ctx, c.ID).RevokedAt, second);
  EXPECT_FALSE(keys().Get(ctx, other.ID).RevokedAt);

  // A use is recorded on a revoked key as on a live one.
  keys().TouchLastUsed(ctx, a.ID, second);
  // An unknown id must pass quietly: an exception here would fail the test.
  keys().TouchLastUsed(ctx, 999, second);
  EXPECT_EQ(keys().Get(ctx, a.ID).LastUsedAt, second);
  EXPECT_EQ(keys().Get(ctx, a.ID).RevokedAt, first);
}

INSTANTIATE_TEST_SUITE_P(Dialects, APIKeyRepositoryTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
