/*
 * Drives the four API key use cases against a test database and a clock the tests move by hand,
 * checking what they return, store and audit. Keys builds them over one repository and one clock,
 * so a key made through create can be authenticated, listed and revoked through the others. Tests
 * make users and keys first, change rows directly where they need a state such as a deleted owner,
 * and then compare results or the caught error. Revocation calls back into the fixture, which
 * records the ids to cancel and can be told to fail.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/useCases/apiKeyUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace audit = domain::audit;
namespace user = domain::user;
namespace role = domain::role;
using testsupport::Accounts;
using testsupport::Caught;

struct Keys : Accounts {
  // Must stay above authenticate and create: members are initialised in declaration order, and
  // both take this pointer.
  std::shared_ptr<hashing::SHA256KeyGenerator> generator = std::make_shared<hashing::SHA256KeyGenerator>();
  std::vector<std::vector<uint32_t>> cancelled;
  // Empty means no failure. A test assigns an error here to make later cancellations throw it.
  errors::Error cancelFailure;
  AuthenticateAPIKeyUseCase authenticate{keys, generator, now};
  CreateAPIKeyUseCase create{keys, recorder, generator, now};
  ListAPIKeysUseCase list{keys, users, now};
  RevokeAPIKeyUseCase revoke{keys,
                             [this](const platform::context::Context&, const std::vector<uint32_t>& ids) {
                               // Recorded before the throw, so a failing cancellation still shows
                               // in cancelled.
                               cancelled.push_back(ids);
                               if (cancelFailure) throw cancelFailure;
                             },
                             recorder, now};

  // The scopes used here are "own" and "all". Building the set through a role gives the tests the
  // same conversion a stored role's grants go through.
  role::GrantSet grants(std::string viewScope, std::string revokeScope) {
    role::Role r;
    r.Grants = {{"apikeys.view", viewScope}, {"apikeys.revoke", revokeScope}};
    return r.GrantSet();
  }
  // Reads the row again, because the key that authentication returns carries the value from before
  // its own write.
  std::optional<timeutil::Time> lastUsed(uint32_t id) { return keys->Get(ctx, id).LastUsedAt; }
};

// One usable key is accepted, then seven strings are refused with the same error and the same
// text, so the answer does not tell which reason applied.
TEST(AuthenticateAPIKey, RefusesEveryKeyThatIsNotActiveAndOwnedByAVerifiedUser) {
  Keys k;
  user::User owner = k.User("owner");
  user::User unverified = k.User("pending", false);
  user::User gone = k.User("gone");
  auto active = k.create.CreateAPIKey(k.ctx, owner.ID, "deploy", std::nullopt);
  // The clock later moves by exactly these five minutes, so the case tests the boundary: a key is
  // already invalid at its expiry instant, not just after it.
  auto expiring = k.create.CreateAPIKey(k.ctx, owner.ID, "short", k.clock->Now().Add(std::chrono::minutes(5)));
  auto revoked = k.create.CreateAPIKey(k.ctx, owner.ID, "old", std::nullopt);
  k.keys->Revoke(k.ctx, revoked.Key.ID, k.clock->Now());
  auto ofUnverified = k.create.CreateAPIKey(k.ctx, unverified.ID, "p", std::nullopt);
  auto ofGone = k.create.CreateAPIKey(k.ctx, gone.ID, "g", std::nullopt);
  // Deleted after its key was made, which leaves a key whose owner cannot be found.
  k.database.db().Exec("DELETE FROM users WHERE id = ?", {gone.ID});

  auto result = k.authenticate.AuthenticateAPIKey(k.ctx, active.Plain);
  EXPECT_EQ(result.Key.ID, active.Key.ID);
  EXPECT_EQ(result.Owner.ID, owner.ID);
  // Read with the key: the owner's role's grants, as its role gives them.
  EXPECT_EQ(result.OwnerGrants.Effective(), k.Role("Admin").GrantSet().Effective());
  // Without this the comparison above would also pass with two empty sets.
  EXPECT_FALSE(result.OwnerGrants.Effective().empty());

  k.clock->Advance(std::chrono::minutes(5));  // the expiry instant itself
  struct Case {
    std::string name;
    std::string key;
  };
  // The unknown key has a real key's length, 5 + 43 = 48 characters, so it is refused for being
  // unknown and not for its size. "ktr" is shorter than the prefix itself, which covers any
  // slicing of the input.
  std::vector<Case> cases = {
      {"unknown", "ktrn_" + std::string(43, 'A')},
      {"without the prefix", active.Plain.substr(5)},
      {"short", "ktr"},
      {"expired at its expiry instant", expiring.Plain},
      {"revoked", revoked.Plain},
      {"owner not verified", ofUnverified.Plain},
      {"owner gone", ofGone.Plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = Caught([&] { k.authenticate.AuthenticateAPIKey(k.ctx, c.key); });
    EXPECT_TRUE(errors::Is(err, apikey::ErrAPIKeyInvalid)) << err.Text();
    EXPECT_EQ(err.Text(), "api key invalid");
  }
}

// Uses the key at 0, 59 and 60 seconds. The first and last uses are written, the middle one is
// not.
TEST(AuthenticateAPIKey, WritesTheLastUseAtMostOnceAMinute) {
  Keys k;
  user::User owner = k.User("owner");
  auto key = k.create.CreateAPIKey(k.ctx, owner.ID, "deploy", std::nullopt);
  timeutil::Time first = k.clock->Now();
  // Creating a key does not count as using it.
  EXPECT_FALSE(k.lastUsed(key.Key.ID));
  k.authenticate.AuthenticateAPIKey(k.ctx, key.Plain);
  EXPECT_EQ(k.lastUsed(key.Key.ID), first);
  k.clock->Advance(std::chrono::seconds(59));
  auto again = k.authenticate.AuthenticateAPIKey(k.ctx, key.Plain);
  EXPECT_EQ(again.Key.LastUsedAt, first);  // what was read, not what is written
  EXPECT_EQ(k.lastUsed(key.Key.ID), first);
  // Now exactly 60 seconds after the recorded use: a full minute is enough for the next write.
  k.clock->Advance(std::chrono::seconds(1));
  k.authenticate.AuthenticateAPIKey(k.ctx, key.Plain);
  EXPECT_EQ(k.lastUsed(key.Key.ID), first.Add(std::chrono::seconds(60)));
}

TEST(CreateAPIKey, StoresThePrefixAndDigestOnly) {
  Keys k;
  user::User owner = k.User("owner");
  auto created = k.create.CreateAPIKey(k.ctx, owner.ID, "deploy", std::nullopt);
  EXPECT_EQ(created.Plain.size(), 48u);
  // Twelve characters stay readable in the row: the five of the fixed prefix and seven of the
  // random part.
  EXPECT_EQ(created.Key.Prefix, created.Plain.substr(0, 12));
  // Hashing the same plain key again gives the stored digest, which is what lets a presented key
  // be matched without the plain text being kept.
  EXPECT_EQ(created.Key.HashedKey, k.generator->Hash(created.Plain));
  EXPECT_FALSE(created.Key.ExpiresAt);
  EXPECT_EQ(created.Key.CreatedAt, k.clock->Now());
  auto events = k.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "api_key.create");
  EXPECT_EQ(events[0].Category, "api_keys");
  EXPECT_EQ(events[0].Target, audit::NewTarget("api_key", std::to_string(created.Key.ID), "deploy"));

  // An expiry equal to the current instant is refused like a past one, in step with
  // authentication, where such a key would already be expired.
  for (auto expiry : {k.clock->Now(), k.clock->Now().Add(-std::chrono::seconds(1))}) {
    EXPECT_TRUE(errors::Is(Caught([&] { k.create.CreateAPIKey(k.ctx, owner.ID, "x", expiry); }),
                           apikey::ErrAPIKeyExpiryNotInFuture));
  }
  // Still the one event of the successful creation: refused ones leave no audit entry.
  EXPECT_EQ(k.Events().size(), 1u);
}

TEST(ListAPIKeys, OwnKeysOrAllWithTheirCreators) {
  Keys k;
  user::User me = k.User("me");
  // The spaces around the name are deliberate: the list is expected to show it trimmed.
  k.database.db().Exec("UPDATE users SET display_name = ? WHERE id = ?", {" Me Myself ", me.ID});
  user::User other = k.User("other");
  user::User gone = k.User("gone");
  auto mine1 = k.create.CreateAPIKey(k.ctx, me.ID, "a", std::nullopt);
  auto mine2 = k.create.CreateAPIKey(k.ctx, me.ID, "b", std::nullopt);  // same instant, higher id
  k.clock->Advance(std::chrono::seconds(1));
  auto theirs = k.create.CreateAPIKey(k.ctx, other.ID, "c", std::nullopt);
  auto orphan = k.create.CreateAPIKey(k.ctx, gone.ID, "d", std::nullopt);
  k.keys->Revoke(k.ctx, theirs.Key.ID, k.clock->Now());
  k.database.db().Exec("DELETE FROM users WHERE id = ?", {gone.ID});

  // Newest first, and the higher id first among keys of the same instant, so mine2 precedes mine1.
  auto own = k.list.ListAPIKeys(k.ctx, me.ID, k.grants("own", "own"));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].Key.ID, mine2.Key.ID);
  EXPECT_EQ(own[1].Key.ID, mine1.Key.ID);
  EXPECT_FALSE(own[0].ListsCreator);

  // The view scope alone widens the list; the revoke scope stays "own" here.
  auto all = k.list.ListAPIKeys(k.ctx, me.ID, k.grants("all", "own"));
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const auto& e : all) {
    EXPECT_TRUE(e.ListsCreator);
    got.emplace_back(e.Key.ID, e.CreatorName + "/" + e.Status);
  }
  // orphan and theirs are a second younger than the other two, and orphan has the higher id of
  // that pair. Its owner is gone, so the creator part is empty, yet the key is still listed.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{orphan.Key.ID, "/active"},
                                                                {theirs.Key.ID, "other/revoked"},
                                                                {mine2.Key.ID, "Me Myself/active"},
                                                                {mine1.Key.ID, "Me Myself/active"}}));

  errors::Error err = Caught([&] { k.list.ListAPIKeys(k.ctx, me.ID, role::GrantSet{}); });
  ASSERT_NE(errors::As<role::MissingPermissionError>(err), nullptr);
  EXPECT_EQ(errors::As<role::MissingPermissionError>(err)->Key, "apikeys.view");
  // Even with scope "all" the caller has to exist as a user.
  EXPECT_TRUE(
      errors::Is(Caught([&] { k.list.ListAPIKeys(k.ctx, 9999, k.grants("all", "all")); }), user::ErrUserNotFound));
}

TEST(RevokeAPIKey, RevokesOnceAndAlwaysCancelsTheKeysSchedules) {
  Keys k;
  user::User me = k.User("me");
  user::User other = k.User("other");
  auto mine = k.create.CreateAPIKey(k.ctx, me.ID, "mine", std::nullopt);
  auto theirs = k.create.CreateAPIKey(k.ctx, other.ID, "theirs", std::nullopt);
  timeutil::Time first = k.clock->Now();

  k.revoke.RevokeAPIKey(k.ctx, me.ID, mine.Key.ID, k.grants("own", "own"));
  EXPECT_EQ(k.keys->Get(k.ctx, mine.Key.ID).RevokedAt, first);
  // Time passes so that a second revocation overwriting the first instant would be noticed.
  k.clock->Advance(std::chrono::hours(1));
  k.revoke.RevokeAPIKey(k.ctx, me.ID, mine.Key.ID, k.grants("own", "own"));
  EXPECT_EQ(k.keys->Get(k.ctx, mine.Key.ID).RevokedAt, first);
  // The repeated call cancels again although the key was already revoked, so a cancellation that
  // failed can be retried by revoking once more.
  EXPECT_EQ(k.cancelled, (std::vector<std::vector<uint32_t>>{{mine.Key.ID}, {mine.Key.ID}}));
  int revokes = 0;
  // The comparison adds 0 or 1, counting revocation events; the repeated call adds none.
  for (const auto& e : k.Events()) revokes += e.Action == "api_key.revoke";
  EXPECT_EQ(revokes, 1);

  struct Case {
    std::string name;
    uint32_t id;
    role::GrantSet grants;
    errors::Error want;
  };
  // The first two cases expect the same error, so a caller limited to own keys cannot learn that
  // someone else's key exists.
  std::vector<Case> cases = {
      {"another user's key with scope own looks missing", theirs.Key.ID, k.grants("own", "own"),
       apikey::ErrAPIKeyNotFound},
      {"no such key", 9999, k.grants("all", "all"), apikey::ErrAPIKeyNotFound},
      {"no permission", theirs.Key.ID, role::GrantSet{}, role::ErrMissingPermission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errors::Is(Caught([&] { k.revoke.RevokeAPIKey(k.ctx, me.ID, c.id, c.grants); }), c.want));
  }
  // None of the refused calls touched the key.
  EXPECT_FALSE(k.keys->Get(k.ctx, theirs.Key.ID).RevokedAt);

  // A failing cancellation is the result, but the key stays revoked.
  k.cancelFailure = errors::New("article store down");
  errors::Error err = Caught([&] { k.revoke.RevokeAPIKey(k.ctx, me.ID, theirs.Key.ID, k.grants("all", "all")); });
  EXPECT_EQ(err.Text(), "article store down");
  EXPECT_TRUE(k.keys->Get(k.ctx, theirs.Key.ID).RevokedAt);
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
