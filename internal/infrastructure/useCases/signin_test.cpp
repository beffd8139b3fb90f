/*
 * Checks signing in and out, the revocation of sessions, and the account's view of its own access,
 * each against the stores that Accounts sets up. Sign-in is judged from three sides at once: the
 * result or error, the number of password comparisons and hashes, and the audit event left behind.
 * Revocation runs on a clock the test moves itself, and a wrapped store stands in where a read has
 * to fail. Some rows are changed by plain SQL, so a user read earlier may need to be read again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/infrastructure/useCases/AuthenticateUserUseCase.h"
#include "internal/infrastructure/useCases/GetMyAccessUseCase.h"
#include "internal/infrastructure/useCases/SessionRevocationUseCase.h"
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

TEST(Authenticate, AcceptsNamesAndAddressesAndRecordsEveryOutcome) {
  Accounts a;
  user::User ada = a.User("ada", true, "Admin", "password1");
  // The blanks around the display name are stored as given, and the recorded actor name is
  // expected without them.
  a.database.db().Exec("UPDATE users SET display_name = ? WHERE id = ?", {"  Ada L. ", ada.ID});
  a.User("twin1", false, "Writer");
  a.User("twin2", true, "Writer");
  a.database.db().Exec("UPDATE users SET email = ? WHERE username = ?", {"Shared@Example.com", "twin1"});
  // The two addresses differ in case alone, so a lookup that ignores case finds two accounts and
  // can't choose one.
  a.database.db().Exec("UPDATE users SET email = ? WHERE username = ?", {"shared@example.COM", "twin2"});
  auto uc = NewAuthenticateUserUseCase(a.users, a.hasher, a.recorder);

  struct Case {
    std::string name;
    std::string identifier;
    std::string password;
    // An empty error means that the sign-in is expected to succeed.
    errors::Error want;
    std::string actorName;  // of the recorded event
  };
  std::vector<Case> cases = {
      {"username", "ada", "password1", {}, "Ada L."},
      {"address in another case, with blanks", "  ADA@example.com ", "password1", {}, "Ada L."},
      {"wrong password", "ada", "password2", user::ErrInvalidCredentials, "ada"},
      {"unknown name", "nobody", "password1", user::ErrUserNotFound, "nobody"},
      {"an address shared by two accounts", "shared@example.com", "password1", user::ErrAmbiguousEmail,
       "shared@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counts are taken before the attempt, because the counter and the events run on through
    // all cases.
    int before = a.hasher->compares;
    size_t eventsBefore = a.Events().size();
    errors::Error err = Caught([&] {
      user::User u = uc->Authenticate(a.ctx, c.identifier, c.password);
      EXPECT_EQ(u.ID, ada.ID);
    });
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    // One comparison whether or not the name matched (the decoy for unknown names).
    EXPECT_EQ(a.hasher->compares - before, 1);
    auto events = a.Events();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    const audit::Event& e = events.back();
    EXPECT_EQ(e.Category, "auth");
    // A failed attempt is recorded under the identifier as typed, even for a wrong password, where
    // the account is known: "ada" and not "Ada L.".
    EXPECT_EQ(e.Actor.Name, c.actorName);
    EXPECT_EQ(e.IP, "192.0.2.7");
    if (c.want) {
      EXPECT_EQ(e.Action, "auth.login_failed");
      EXPECT_EQ(e.Outcome, "failed");
      // The same text for all three failures, while the caller gets a distinct error for each.
      EXPECT_EQ(e.FailureReason, "Wrong username or password.");
      EXPECT_TRUE(e.Security);
      EXPECT_EQ(e.Actor.Type, "anonymous");
      EXPECT_FALSE(e.Actor.ID);
    } else {
      EXPECT_EQ(e.Action, "auth.login");
      EXPECT_EQ(e.Outcome, "success");
      EXPECT_EQ(e.Actor, (audit::Actor{"user", ada.ID, "Ada L."}));
    }
  }
  // The decoy is made once.
  EXPECT_EQ(a.hasher->hashes, 1);
}

TEST(Authenticate, AStoreFailureIsNotRecorded) {
  Accounts a;
  auto uc = NewAuthenticateUserUseCase(a.users, a.hasher, a.recorder);
  // Makes the lookup fail in the database itself, which must not pass for an unknown name: no
  // decoy comparison and no failed sign-in in the log.
  a.database.db().Exec("DROP TABLE users");
  errors::Error err = Caught([&] { uc->Authenticate(a.ctx, "ada", "password1"); });
  EXPECT_TRUE(err);
  EXPECT_FALSE(errors::Is(err, user::ErrUserNotFound));
  EXPECT_EQ(a.hasher->compares, 0);
  EXPECT_TRUE(a.Events().empty());
}

TEST(Logout, RecordedOnlyForASignedInPerson) {
  Accounts a;
  auto uc = NewAuthenticateUserUseCase(a.users, a.hasher, a.recorder);
  uc->Logout(a.ctx);
  EXPECT_TRUE(a.Events().empty());
  auto signedIn =
      audit::WithOrigin(platform::context::Background(), audit::ActorUser, 4u, "Ada", audit::SourceWeb, "", "");
  uc->Logout(signedIn);
  auto events = a.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "auth.logout");
  EXPECT_EQ(events[0].Actor, (audit::Actor{"user", 4u, "Ada"}));
  // The origin was given an empty address, which is recorded as no address at all.
  EXPECT_FALSE(events[0].IP);
}

TEST(SessionRevocation, StoresOnlyWhatHasNotExpired) {
  Accounts a;
  auto uc = NewSessionRevocationUseCase(a.sessions, a.now);
  timeutil::Time now = a.clock->Now();
  uc->Revoke(a.ctx, "live", now.Add(std::chrono::hours(1)));
  uc->Revoke(a.ctx, "live", now.Add(std::chrono::hours(5)));  // the first row stays
  // An expiry equal to the present moment counts as expired already, so no row is written.
  uc->Revoke(a.ctx, "expired", now);
  EXPECT_TRUE(uc->IsRevoked(a.ctx, "live"));
  EXPECT_FALSE(uc->IsRevoked(a.ctx, "expired"));
  auto row = a.database.db().QueryRow("SELECT COUNT(*) FROM revoked_sessions");
  // Revoking "live" twice leaves one row, and "expired" adds none.
  EXPECT_EQ(row->Values()[0].int_value(), 1);
  // Revoked whatever the row's expiry once it exists.
  a.clock->Advance(std::chrono::hours(2));
  EXPECT_TRUE(uc->IsRevoked(a.ctx, "live"));

  // The lengths 0 and 65 lie just outside the accepted range, and the 64 characters below are its
  // upper end.
  for (const std::string& id : {std::string(), std::string(65, 'x')}) {
    EXPECT_TRUE(errors::Is(Caught([&] { uc->IsRevoked(a.ctx, id); }), domain::session::ErrInvalidSessionID));
    EXPECT_TRUE(errors::Is(Caught([&] { uc->Revoke(a.ctx, id, now.Add(std::chrono::hours(1))); }),
                           domain::session::ErrInvalidSessionID));
  }
  EXPECT_FALSE(Caught([&] { uc->Revoke(a.ctx, std::string(64, 'y'), now.Add(std::chrono::hours(9))); }));
}

// A joined read that fails is asked again as the revocation alone: the
// token stands or falls by it, and the caller is left to the account reads.
TEST(SessionRevocation, AFailingJoinedReadFallsBackToTheRevocationAlone) {
  Accounts a;
  // Passes everything to the real store except the joined read, which fails each time. The plain
  // revocation read can be made to fail as well.
  struct JoinFails : domain::session::Repository {
    std::shared_ptr<domain::session::Repository> inner;
    bool revokedFails = false;
    int64_t DeleteExpired(const platform::context::Context& ctx, timeutil::Time now) override {
      return inner->DeleteExpired(ctx, now);
    }
    bool IsRevoked(const platform::context::Context& ctx, std::string_view id) override {
      if (revokedFails) throw errors::New("database is gone");
      return inner->IsRevoked(ctx, id);
    }
    domain::access::SessionRows ReadSession(const platform::context::Context&, std::string_view,
                                            std::optional<uint32_t>) override {
      throw errors::New("statement failed");
    }
    void Revoke(const platform::context::Context& ctx, const domain::session::Revocation& r) override {
      inner->Revoke(ctx, r);
    }
  };
  auto store = std::make_shared<JoinFails>();
  store->inner = a.sessions;
  auto uc = NewSessionRevocationUseCase(store, a.now);
  uc->Revoke(a.ctx, "gone", a.clock->Now().Add(std::chrono::hours(1)));
  for (const auto& [id, revoked] : {std::pair<std::string, bool>{"gone", true}, {"live", false}}) {
    SCOPED_TRACE(id);
    auto check = uc->CheckSession(a.ctx, id, 1);
    EXPECT_EQ(check.Revoked, revoked);
    // No caller is returned, since the account part was lost with the joined read.
    EXPECT_EQ(check.Caller, nullptr);
  }
  store->revokedFails = true;
  // With both reads failing there is no answer about the revocation, so the error goes to the
  // caller and the session isn't taken as valid.
  EXPECT_TRUE(Caught([&] { uc->CheckSession(a.ctx, "live", 1); }));
}

TEST(GetMyAccess, RoleGrantsAndAssigner) {
  Accounts a;
  user::User boss = a.User("boss", true, "Owner");
  user::User ada = a.User("ada", true, "Writer");
  a.database.db().Exec("UPDATE users SET role_assigned_by_id = ? WHERE id = ?", {boss.ID, ada.ID});
  // The SQL above bypassed the value in hand, which still lacks the assigner, so it is read again.
  ada = a.users->Get(a.ctx, ada.ID);
  auto uc = NewGetMyAccessUseCase(a.roles, a.users);
  MyAccess access = uc->Get(a.ctx, ada);
  EXPECT_EQ(access.Role.Name, "Writer");
  EXPECT_EQ(access.Grants, a.Role("Writer").EffectiveGrants());
  EXPECT_EQ(access.AssignedBy, (RoleAssigner{boss.ID, "boss"}));

  a.users->Delete(a.ctx, boss.ID);
  // The assigner is looked up on each call: the same user value now gives none, and the rest of
  // the access is still returned.
  EXPECT_FALSE(uc->Get(a.ctx, ada).AssignedBy);
  user::User none = a.User("none", true, "");
  // An account without a role gets an error rather than an access with no grants.
  EXPECT_TRUE(errors::Is(Caught([&] { uc->Get(a.ctx, none); }), role::ErrRoleNotFound));
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
