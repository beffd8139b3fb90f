/*
 * Drives the passkey use cases through a SQL database, with a test authenticator producing the
 * answers a browser would send. Each ceremony has two halves: a begin step returns options and a
 * challenge id, the authenticator answers the options, and a finish step takes the id with the
 * answer and spends the challenge. Fixture holds the accounts, clock, mail recorder and use cases
 * that the tests share within one test body. Checks look at the error, the stored rows, the
 * recorded events and the mail sent. The last test wraps the repository to force two registrations
 * of one credential to collide.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/useCases/passkeyUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "internal/infrastructure/useCases/testsupport/passkeys.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/webauthn/testsupport/authenticator.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace json = platform::json;
namespace passkey = domain::passkey;
namespace user = domain::user;
using platform::webauthn::testsupport::Answer;
using platform::webauthn::testsupport::Authenticator;
using testsupport::Caught;
using testsupport::kPasskeyOrigin;

// Members are initialized in declaration order, and pk takes mail in its initializer, so mail must
// stay above pk. The clock, context, database and event list come from the Accounts base. Both
// users sign in with "password1".
struct Fixture : testsupport::Accounts {
  std::shared_ptr<testsupport::RecordingMail> mail = std::make_shared<testsupport::RecordingMail>();
  testsupport::PasskeyCases pk{*this, mail};
  user::User ada = User("ada");
  user::User bob = User("bob");

  // Registers a new credential of a for u under name.
  passkey::Passkey Register(Authenticator& a, const user::User& u, std::string_view name = "Laptop") {
    // The id and the options must come from the same Begin: the id names the challenge to redeem,
    // and the authenticator answers the options.
    PasskeyChallenge c = pk.beginRegistration->Begin(ctx, u.ID, "password1");
    return pk.finishRegistration->Finish(ctx, u.ID, c.ChallengeID, name, a.Register(c.Options, kPasskeyOrigin));
  }
  errors::Error SignIn(Authenticator& a, const platform::webauthn::testsupport::Tweak& tweak = {});
  // Counts rows directly in the table with no filter, so expired challenges that have not been
  // purged are included.
  int64_t Challenges() {
    int64_t n = 0;
    database.db().QueryRow("SELECT COUNT(*) FROM passkey_challenges")->Scan(n);
    return n;
  }
};

// Runs a whole sign-in and returns what Finish threw, or an empty error on success. Begin stays
// outside Caught, so a failure there ends the test as an exception instead of passing for a
// refused sign-in. The tweak alters the authenticator's answer, letting a test spoil one property
// and keep the others right.
errors::Error Fixture::SignIn(Authenticator& a, const platform::webauthn::testsupport::Tweak& tweak) {
  PasskeyChallenge c = pk.beginLogin->Begin(ctx);
  return Caught([&] {
    user::User u = pk.finishLogin->Finish(ctx, c.ChallengeID, a.Assert(c.Options, kPasskeyOrigin, tweak));
    EXPECT_NE(u.ID, 0u);
  });
}

TEST(PasskeyRegistration, BeginsWithThePasswordAndExcludesWhatTheUserHolds) {
  Fixture f;
  errors::Error err = Caught([&] { f.pk.beginRegistration->Begin(f.ctx, f.ada.ID, "wrong-password"); });
  EXPECT_TRUE(errors::Is(err, user::ErrWrongPassword)) << err.Text();
  // A wrong password must leave no challenge row behind.
  EXPECT_EQ(f.Challenges(), 0);

  Authenticator one, two;
  passkey::Passkey first = f.Register(one, f.ada);
  f.Register(two, f.ada);
  // Begun after two registrations, so both of ada's credentials have to appear in the exclusion
  // list. The list keeps an authenticator from being enrolled twice for one account.
  PasskeyChallenge third = f.pk.beginRegistration->Begin(f.ctx, f.ada.ID, "password1");
  json::Value opts = json::Parse(third.Options);
  const json::Value* excluded = opts.Find("publicKey")->Find("excludeCredentials");
  ASSERT_NE(excluded, nullptr);
  EXPECT_EQ(excluded->AsArray().size(), 2u);
  passkey::Bytes handle = passkey::UserHandle(f.ada.ID);
  // The options carry the user handle, not the username, as the user id. It travels as URL-safe
  // Base64 text, so the raw bytes are encoded the same way before comparing.
  EXPECT_EQ(
      opts.Find("publicKey")->Find("user")->Find("id")->AsString(),
      platform::encoding::Base64Encode(std::string(handle.begin(), handle.end()), platform::encoding::Base64::RawURL));
  EXPECT_EQ(third.ChallengeID.size(), 52u);

  // The stored passkey, its notice and its event.
  EXPECT_EQ(first.Name, "Laptop");
  EXPECT_EQ(first.UserID, f.ada.ID);
  EXPECT_EQ(first.CredentialID, one.CredentialID());
  EXPECT_EQ(first.PublicKey, one.PublicKeyCOSE());
  ASSERT_FALSE(f.mail->sent.empty());
  // Two registrations have sent mail by now, and the front entry belongs to the first. It is a
  // reference into the list, so nothing may send mail while it is in use.
  const testsupport::SentMail& notice = f.mail->sent.front();
  EXPECT_EQ(notice.To, "ada@example.com");
  EXPECT_EQ(notice.Template, "passkey-added");
  EXPECT_EQ(notice.Data.at("AddedAt"), json::Value("1 May 2024, 09:00"));
  // Added and removed notices share one set of keys, and the time that does not apply is an empty
  // string. The deletion test checks the reverse.
  EXPECT_EQ(notice.Data.at("RemovedAt"), json::Value(""));
  EXPECT_EQ(notice.Data.at("PasskeyName"), json::Value("Laptop"));
  EXPECT_EQ(notice.Data.at("Host"), json::Value("https://cms.example.com"));
  auto events = f.Events();
  ASSERT_FALSE(events.empty());
  // Events are listed oldest first. Finding the first registration at the front also shows that
  // the refused Begin above recorded nothing.
  EXPECT_EQ(events.front().Action, "auth.passkey_added");
  EXPECT_TRUE(events.front().Security);
  EXPECT_EQ(events.front().Target, (domain::audit::Target{"passkey", std::to_string(first.ID), "Laptop"}));
}

TEST(PasskeyRegistration, FinishRefusesEveryUnusableChallengeAndAnswer) {
  Fixture f;
  // The make function prepares the id and answer, and may begin challenges, move the clock or
  // store a credential on the way. The loop then always finishes as ada, so a case chooses what is
  // wrong purely through the pair it returns.
  struct Case {
    std::string name;
    // Gives the challenge id and answer to finish with as ada.
    std::function<std::pair<std::string, std::string>(Authenticator&)> make;
    errors::Error want;
  };
  auto begin = [&](const user::User& u) { return f.pk.beginRegistration->Begin(f.ctx, u.ID, "password1"); };
  std::vector<Case> cases = {
      {"another user's challenge",
       [&](Authenticator& a) {
         // The answer fits bob's challenge in every way. Only the finishing user differs, so this
         // pins the check that a challenge belongs to whoever began it.
         auto c = begin(f.bob);
         return std::make_pair(c.ChallengeID, a.Register(c.Options, kPasskeyOrigin));
       },
       passkey::ErrInvalidPasskey},
      {"a sign-in challenge",
       [&](Authenticator& a) {
         // Register needs creation options, which a sign-in challenge does not give, so the answer
         // is built from a separate registration and paired with the sign-in id.
         auto reg = begin(f.ada);
         auto login = f.pk.beginLogin->Begin(f.ctx);
         return std::make_pair(login.ChallengeID, a.Register(reg.Options, kPasskeyOrigin));
       },
       passkey::ErrInvalidPasskey},
      {"an unknown challenge",
       [&](Authenticator& a) {
         // Has the length and alphabet of a real id, so the refusal comes from finding no such
         // challenge and not from an odd shape.
         return std::make_pair(std::string(52, 'A'), a.Register(begin(f.ada).Options, kPasskeyOrigin));
       },
       passkey::ErrInvalidPasskey},
      {"a challenge at its expiry",
       [&](Authenticator& a) {
         auto c = begin(f.ada);
         // Advances by exactly the lifetime: a challenge is already dead at its expiry instant,
         // not just after it. The clock is shared by the later cases, which is harmless because
         // they begin their own challenges afterwards.
         f.clock->Advance(kPasskeyChallengeLifetime);
         return std::make_pair(c.ChallengeID, a.Register(c.Options, kPasskeyOrigin));
       },
       passkey::ErrInvalidPasskey},
      {"an answer the ceremony refuses",
       [&](Authenticator& a) {
         auto c = begin(f.ada);
         return std::make_pair(c.ChallengeID, a.Register(c.Options, "https://evil.example.com"));
       },
       passkey::ErrInvalidPasskey},
      {"a credential already stored for another user",
       [&](Authenticator& a) {
         // The same authenticator answers twice with one credential. Ada's options exclude only
         // what ada holds, so nothing stops the second answer before Finish meets bob's stored
         // row. That is a conflict and has its own error.
         f.Register(a, f.bob);
         auto c = begin(f.ada);
         return std::make_pair(c.ChallengeID, a.Register(c.Options, kPasskeyOrigin));
       },
       passkey::ErrPasskeyAlreadyRegistered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new authenticator for each case keeps a credential stored by one case from affecting
    // another.
    Authenticator a;
    auto [id, answer] = c.make(a);
    // Counted after make has run, so a difference can come only from Finish.
    size_t before = f.pk.list->ListByUser(f.ctx, f.ada.ID).size();
    errors::Error err = Caught([&] { f.pk.finishRegistration->Finish(f.ctx, f.ada.ID, id, "Key", answer); });
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    EXPECT_EQ(f.pk.list->ListByUser(f.ctx, f.ada.ID).size(), before);
  }
}

TEST(PasskeyRegistration, ABadNameLeavesTheChallengeAndAUsedOneIsGone) {
  Fixture f;
  Authenticator a;
  PasskeyChallenge c = f.pk.beginRegistration->Begin(f.ctx, f.ada.ID, "password1");
  std::string answer = a.Register(c.Options, kPasskeyOrigin);
  // The two sides of the name rule: blank once trimmed, and one character over the limit of 60.
  for (const std::string& bad : {std::string("   "), std::string(61, 'n')}) {
    // Both refusals use the real id and a good answer. The name must therefore be checked before
    // the challenge is redeemed, or the valid attempt below would find it spent and the user would
    // have to start over after a typing mistake.
    errors::Error err = Caught([&] { f.pk.finishRegistration->Finish(f.ctx, f.ada.ID, c.ChallengeID, bad, answer); });
    EXPECT_TRUE(errors::Is(err, passkey::ErrInvalidPasskeyName)) << err.Text();
  }
  // The raw name is 2 + 60 + 1 = 63 characters, yet it is accepted, so the limit applies to the
  // trimmed name.
  passkey::Passkey p =
      f.pk.finishRegistration->Finish(f.ctx, f.ada.ID, c.ChallengeID, "  " + std::string(60, 'n') + " ", answer);
  EXPECT_EQ(p.Name, std::string(60, 'n'));
  // Replayed: the challenge served once.
  errors::Error err = Caught([&] { f.pk.finishRegistration->Finish(f.ctx, f.ada.ID, c.ChallengeID, "Again", answer); });
  // The first Finish also stored the credential, but the error expected is the one for a spent
  // challenge and not the one for a duplicate.
  EXPECT_TRUE(errors::Is(err, passkey::ErrInvalidPasskey)) << err.Text();
}

TEST(PasskeySignIn, SignsInAndJudgesTheCounter) {
  // One sign-in attempt: the counter the authenticator claims, whether it is accepted, and the
  // counter the store must hold afterwards.
  struct Step {
    uint32_t asserted;
    bool ok;
    uint32_t storedAfter;
  };
  struct Case {
    std::string name;
    uint32_t registeredCount;
    std::vector<Step> steps;
  };
  // The counter must rise once either side is nonzero. Registered at 5, an asserted 5 is refused
  // and 5 stays stored, then 6 passes and is stored. With 0 stored, 0 passes again and again,
  // since zero on both sides means the authenticator does not count. After 7 has been stored, a 0
  // is refused and 7 stays.
  std::vector<Case> cases = {
      {"counting from 5", 5, {{5, false, 5}, {6, true, 6}}},
      {"never counting", 0, {{0, true, 0}, {0, true, 0}, {7, true, 7}, {0, false, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Authenticator a;
    // Set before registering, because the count in the registration answer becomes the stored
    // starting value.
    a.SetSignCount(c.registeredCount);
    passkey::Passkey p = f.Register(a, f.ada);
    EXPECT_EQ(p.SignCount, c.registeredCount);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.asserted);
      size_t mark = f.Events().size();
      // Moves time on so that LastUsedAt can match only this attempt and not the registration or
      // an earlier step.
      f.clock->Advance(std::chrono::minutes(1));
      errors::Error err = f.SignIn(a, [&](Answer& x) { x.SignCount = s.asserted; });
      passkey::Passkey stored = f.pk.passkeys->Get(f.ctx, p.ID);
      EXPECT_EQ(stored.SignCount, s.storedAfter);
      auto events = f.Events();
      // Exactly one event per attempt, accepted or refused.
      ASSERT_EQ(events.size(), mark + 1);
      const auto& e = events.back();
      EXPECT_EQ(e.Params.at("method"), json::Value("passkey"));
      if (s.ok) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(e.Action, "auth.login");
        EXPECT_EQ(e.Actor, (domain::audit::Actor{"user", f.ada.ID, "ada"}));
        EXPECT_FALSE(e.Security);
        EXPECT_EQ(stored.LastUsedAt, f.clock->Now());
      } else {
        EXPECT_TRUE(errors::Is(err, passkey::ErrSignCounterNotIncreased)) << err.Text();
        // The counter error also matches the general one, so a caller that handles only
        // ErrInvalidPasskey covers this refusal too, while the event keeps the precise reason.
        EXPECT_TRUE(errors::Is(err, passkey::ErrInvalidPasskey));
        EXPECT_EQ(e.Action, "auth.login_failed");
        EXPECT_EQ(e.FailureReason, "Passkey counter did not increase (possible clone).");
        EXPECT_TRUE(e.Security);
      }
    }
  }
}

TEST(PasskeySignIn, EveryRefusalIsAnInvalidPasskey) {
  Fixture f;
  Authenticator known;
  f.Register(known, f.ada);
  struct Case {
    std::string name;
    std::function<errors::Error()> run;
  };
  // The cases share one fixture and one registered credential, so each begins its own challenge
  // and leaves the known passkey usable for the next.
  std::vector<Case> cases = {
      {"an unregistered credential",
       [&] {
         Authenticator stranger;
         // The registration is begun and answered but never finished, so the authenticator holds a
         // credential that the store has no row for.
         PasskeyChallenge reg = f.pk.beginRegistration->Begin(f.ctx, f.ada.ID, "password1");
         stranger.Register(reg.Options, kPasskeyOrigin);  // known to the authenticator only
         return f.SignIn(stranger);
       }},
      {"a credential asserted for another user",
       [&] { return f.SignIn(known, [&](Answer& a) { a.UserHandle = domain::passkey::UserHandle(f.bob.ID); }); }},
      {"a wrong origin", [&] { return f.SignIn(known, [](Answer& a) { a.Origin = "https://evil.example.com"; }); }},
      {"a replayed challenge",
       [&] {
         PasskeyChallenge c = f.pk.beginLogin->Begin(f.ctx);
         // This sign-in must succeed to spend the challenge. It runs outside Caught, so a failure
         // here surfaces as an exception and is not mistaken for the expected refusal of the
         // second one.
         f.pk.finishLogin->Finish(f.ctx, c.ChallengeID, known.Assert(c.Options, kPasskeyOrigin));
         return Caught(
             [&] { f.pk.finishLogin->Finish(f.ctx, c.ChallengeID, known.Assert(c.Options, kPasskeyOrigin)); });
       }},
      {"an expired challenge",
       [&] {
         PasskeyChallenge c = f.pk.beginLogin->Begin(f.ctx);
         // One second past the end, where the registration test covers the exact instant of
         // expiry.
         f.clock->Advance(kPasskeyChallengeLifetime + std::chrono::seconds(1));
         return Caught(
             [&] { f.pk.finishLogin->Finish(f.ctx, c.ChallengeID, known.Assert(c.Options, kPasskeyOrigin)); });
       }},
      {"a registration challenge",
       [&] {
         // The assertion answers genuine sign-in options but is sent with the registration's id,
         // the mirror of the sign-in challenge case for registration.
         PasskeyChallenge reg = f.pk.beginRegistration->Begin(f.ctx, f.ada.ID, "password1");
         PasskeyChallenge login = f.pk.beginLogin->Begin(f.ctx);
         return Caught(
             [&] { f.pk.finishLogin->Finish(f.ctx, reg.ChallengeID, known.Assert(login.Options, kPasskeyOrigin)); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = f.Events().size();
    errors::Error err = c.run();
    EXPECT_TRUE(errors::Is(err, passkey::ErrInvalidPasskey)) << err.Text();
    EXPECT_FALSE(errors::Is(err, passkey::ErrSignCounterNotIncreased));
    auto events = f.Events();
    // Greater than, not equal to mark + 1: the replay case first signs in successfully and so
    // records two events. The checks below read the last one.
    ASSERT_GT(events.size(), mark);
    const auto& e = events.back();
    EXPECT_EQ(e.Action, "auth.login_failed");
    // Each refusal gets the same reason and an anonymous actor, even where the credential
    // presented belongs to ada.
    EXPECT_EQ(e.FailureReason, "Invalid passkey.");
    EXPECT_EQ(e.Actor.Type, "anonymous");
    EXPECT_EQ(e.Params.at("method"), json::Value("passkey"));
  }
}

TEST(PasskeySignIn, AStoreFailureIsPassedOnAndNotRecorded) {
  Fixture f;
  Authenticator a;
  f.Register(a, f.ada);
  PasskeyChallenge c = f.pk.beginLogin->Begin(f.ctx);
  size_t mark = f.Events().size();
  // Challenges live in their own table, so only the passkey lookup breaks. The challenge is begun
  // and the events are counted beforehand, leaving Finish as the only step that meets the failure.
  f.database.db().Exec("DROP TABLE passkeys");
  errors::Error err =
      Caught([&] { f.pk.finishLogin->Finish(f.ctx, c.ChallengeID, a.Assert(c.Options, kPasskeyOrigin)); });
  ASSERT_TRUE(err);
  // A broken store must not look like a bad passkey, or an outage would reach users as a refused
  // sign-in and fill the log with failed logins.
  EXPECT_FALSE(errors::Is(err, passkey::ErrInvalidPasskey)) << err.Text();
  EXPECT_EQ(f.Events().size(), mark);
}

TEST(PasskeyChallenges, AreRandomBase32AndPurgedWhenAnyCeremonyBegins) {
  Fixture f;
  std::string a = f.pk.beginLogin->Begin(f.ctx).ChallengeID;
  // Takes one id from each kind of ceremony, so the format checks and the purge below cover both
  // purposes.
  std::string b = f.pk.beginRegistration->Begin(f.ctx, f.bob.ID, "password1").ChallengeID;
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 52u);
    // The Base32 alphabet has no 0, 1, 8 or 9 and no padding sign here. The search yields npos
    // when no character falls outside it.
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
  }
  f.clock->Advance(kPasskeyChallengeLifetime);
  // A begin step of someone else removes both, whatever their purpose.
  std::string c = f.pk.beginRegistration->Begin(f.ctx, f.ada.ID, "password1").ChallengeID;
  std::vector<std::string> left;
  // Reads the table directly, because the question is which rows exist and not which can still be
  // redeemed.
  for (auto rows = f.database.db().Query("SELECT id FROM passkey_challenges"); rows.Next();) {
    std::string id;
    rows.Scan(id);
    left.push_back(id);
  }
  EXPECT_EQ(left, std::vector<std::string>{c});

  // A wrong purpose consumes the challenge all the same.
  passkeyChallengeIssuer issuer(f.pk.challenges, f.now);
  std::string d = issuer.issue(f.ctx, "register", f.ada.ID, "{}");
  // The order of these two checks matters: the first, with the wrong purpose, removes the row, and
  // so the second fails even though its purpose is right.
  EXPECT_TRUE(errors::Is(Caught([&] { issuer.redeem(f.ctx, d, "login"); }), passkey::ErrInvalidPasskey));
  EXPECT_TRUE(errors::Is(Caught([&] { issuer.redeem(f.ctx, d, "register"); }), passkey::ErrInvalidPasskey));
  // A sign-in challenge has user id 0, since nobody is known before the answer arrives. Redeeming
  // hands back the session text exactly as issued.
  std::string e = issuer.issue(f.ctx, "login", 0, "{}");
  EXPECT_EQ(issuer.redeem(f.ctx, e, "login").Session, "{}");
}

TEST(PasskeyManagement, RenamesAndDeletesOnlyTheOwnersPasskeys) {
  Fixture f;
  Authenticator a;
  passkey::Passkey p = f.Register(a, f.ada, "Laptop");
  EXPECT_TRUE(
      errors::Is(Caught([&] { f.pk.rename->Rename(f.ctx, f.bob.ID, p.ID, "Mine"); }), passkey::ErrPasskeyNotFound));
  // Bob gives his own correct password, so the refusal is about ownership. He gets the not-found
  // error, which does not tell him that the id exists.
  EXPECT_TRUE(errors::Is(Caught([&] { f.pk.remove->Delete(f.ctx, f.bob.ID, p.ID, "password1"); }),
                         passkey::ErrPasskeyNotFound));
  EXPECT_TRUE(
      errors::Is(Caught([&] { f.pk.rename->Rename(f.ctx, f.ada.ID, p.ID, ""); }), passkey::ErrInvalidPasskeyName));

  size_t mark = f.Events().size();
  // The trimmed name equals the old one, yet the rename goes through and is recorded with equal
  // from and to values.
  EXPECT_EQ(f.pk.rename->Rename(f.ctx, f.ada.ID, p.ID, " Laptop ").Name, "Laptop");
  auto renamed = f.Events().back();
  EXPECT_EQ(f.Events().size(), mark + 1);
  EXPECT_EQ(renamed.Action, "auth.passkey_renamed");
  EXPECT_EQ(renamed.Params.at("from"), json::Value("Laptop"));
  EXPECT_EQ(renamed.Params.at("to"), json::Value("Laptop"));
  EXPECT_FALSE(renamed.Security);

  EXPECT_TRUE(
      errors::Is(Caught([&] { f.pk.remove->Delete(f.ctx, f.ada.ID, p.ID, "password2"); }), user::ErrWrongPassword));
  EXPECT_EQ(f.pk.list->ListByUser(f.ctx, f.ada.ID).size(), 1u);
  // Drops the notice sent by the registration, so that entry 0 below is the removal notice.
  f.mail->sent.clear();
  f.pk.remove->Delete(f.ctx, f.ada.ID, p.ID, "password1");
  EXPECT_TRUE(f.pk.list->ListByUser(f.ctx, f.ada.ID).empty());
  ASSERT_EQ(f.mail->sent.size(), 1u);
  EXPECT_EQ(f.mail->sent[0].Template, "passkey-removed");
  EXPECT_EQ(f.mail->sent[0].Data.at("PasskeyName"), json::Value("Laptop"));
  EXPECT_EQ(f.mail->sent[0].Data.at("AddedAt"), json::Value(""));
  auto removed = f.Events().back();
  EXPECT_EQ(removed.Action, "auth.passkey_removed");
  EXPECT_TRUE(removed.Security);
  // The password still signs in; the last passkey could go.
  EXPECT_TRUE(errors::Is(Caught([&] { f.pk.remove->Delete(f.ctx, f.ada.ID, p.ID, "password1"); }),
                         passkey::ErrPasskeyNotFound));
}

TEST(PasskeyCeremony, RefusesGarbledSessionsAndOddHandlesAndPassesLookupErrors) {
  Fixture f;
  // Calls the ceremony directly, without the challenge store. Single use is enforced by the
  // issuer, so one session can be answered several times here.
  auto& ceremony = *f.pk.ceremony;
  passkey::Account account{f.ada.ID, "ada", ""};
  Authenticator a;
  passkey::Start reg = ceremony.BeginRegistration(account, {});
  passkey::Credential cred = ceremony.FinishRegistration(account, reg.Session, a.Register(reg.Options, kPasskeyOrigin));
  EXPECT_TRUE(errors::Is(
      Caught([&] { ceremony.FinishRegistration(account, "garbled", a.Register(reg.Options, kPasskeyOrigin)); }),
      passkey::ErrInvalidPasskey));
  // The display name falls back to the username.
  EXPECT_EQ(json::Parse(reg.Options).Find("publicKey")->Find("user")->Find("displayName")->AsString(), "ada");

  passkey::Start login = ceremony.BeginLogin();
  // Counts lookups to show that a garbled session or a handle of the wrong length is refused
  // before the store is asked for a credential.
  int lookups = 0;
  passkey::CredentialLookup found = [&](const passkey::Bytes&, uint32_t) {
    ++lookups;
    return cred;
  };
  EXPECT_TRUE(
      errors::Is(Caught([&] { ceremony.FinishLogin("garbled", a.Assert(login.Options, kPasskeyOrigin), found); }),
                 passkey::ErrInvalidPasskey));
  // A user id is a uint32_t of four bytes, so 3 and 5 are the nearest lengths that cannot be one.
  // The resize cuts the handle or pads it with a byte of value 1.
  for (size_t len : {3, 5}) {
    std::string answer = a.Assert(login.Options, kPasskeyOrigin, [&](Answer& x) { x.UserHandle.resize(len, 1); });
    EXPECT_TRUE(
        errors::Is(Caught([&] { ceremony.FinishLogin(login.Session, answer, found); }), passkey::ErrInvalidPasskey));
  }
  EXPECT_EQ(lookups, 0);
  // The return type is spelled out because the body only throws. It would otherwise be deduced as
  // void, which does not fit a lookup that returns a credential.
  passkey::CredentialLookup missing = [](const passkey::Bytes&, uint32_t) -> passkey::Credential {
    throw passkey::ErrPasskeyNotFound;
  };
  // Compared for equality, not with Is: the lookup's error must come through as it was thrown, so
  // the caller can tell a missing passkey from a store failure.
  EXPECT_EQ(Caught([&] { ceremony.FinishLogin(login.Session, a.Assert(login.Options, kPasskeyOrigin), missing); }),
            passkey::ErrPasskeyNotFound);
  passkey::Assertion ok = ceremony.FinishLogin(login.Session, a.Assert(login.Options, kPasskeyOrigin), found);
  EXPECT_EQ(ok.UserID, f.ada.ID);
  EXPECT_EQ(ok.CredentialID, a.CredentialID());
  // Only the final, successful finish reached this lookup. The missing one does not count its
  // calls.
  EXPECT_EQ(lookups, 1);

  // Unusable settings are refused when the ceremony is built, not at the first sign-in.
  errors::Error refused = Caught([] { webauthn::NewCeremony("cms.example.com", "K", {}); });
  EXPECT_TRUE(refused.Text().starts_with("invalid WebAuthn relying party: ")) << refused.Text();
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases

namespace kestrune::infrastructure::useCases {
namespace {

// The real store, with another registration of the same credential landing
// just before the first Create, as a concurrent finish would.
class RacedPasskeys : public passkey::Repository {
 public:
  RacedPasskeys(std::shared_ptr<passkey::Repository> real, uint32_t rivalUserID)
      : real_(std::move(real)), rival_(rivalUserID) {}
  // On the first call, stores a copy of the passkey under the rival user and then attempts the
  // caller's own. Any lookup made before Create still finds the credential free, so the conflict
  // can come only from the store refusing the second row.
  passkey::Passkey Create(const platform::context::Context& ctx, const passkey::Passkey& p) override {
    if (!raced_) {
      raced_ = true;
      passkey::Passkey rival = p;
      rival.UserID = rival_;
      real_->Create(ctx, rival);
    }
    return real_->Create(ctx, p);
  }
  // This and the remaining methods forward unchanged, so that only Create differs from the real
  // store.
  void Delete(const platform::context::Context& ctx, uint32_t u, uint32_t id) override { real_->Delete(ctx, u, id); }
  passkey::Passkey Get(const platform::context::Context& ctx, uint32_t id) override { return real_->Get(ctx, id); }
  passkey::Passkey GetByCredentialID(const platform::context::Context& ctx, const passkey::Bytes& id) override {
    return real_->GetByCredentialID(ctx, id);
  }
  std::vector<passkey::Passkey> ListByUser(const platform::context::Context& ctx, uint32_t u) override {
    return real_->ListByUser(ctx, u);
  }
  void RecordLogin(const platform::context::Context& ctx, uint32_t id, uint32_t prev, uint32_t next, uint8_t flags,
                   platform::timeutil::Time now) override {
    real_->RecordLogin(ctx, id, prev, next, flags, now);
  }
  passkey::Passkey Rename(const platform::context::Context& ctx, uint32_t u, uint32_t id,
                          std::string_view name) override {
    return real_->Rename(ctx, u, id, name);
  }

 private:
  std::shared_ptr<passkey::Repository> real_;
  uint32_t rival_;
  // Limits the rival to the first Create. Later calls go straight to the real store.
  bool raced_ = false;
};

TEST(PasskeyRegistration, TheLoserOfTwoRegistrationsOfOneCredentialGetsAConflict) {
  Fixture f;
  auto raced = std::make_shared<RacedPasskeys>(f.pk.passkeys, f.bob.ID);
  // Assembled by hand because the fixture's own finish step holds the unwrapped repository. The
  // challenge store, ceremony and clock are the fixture's, so a challenge begun through pk can be
  // redeemed here.
  FinishPasskeyRegistrationUseCase finish(f.users, raced, f.pk.ceremony, passkeyChallengeIssuer(f.pk.challenges, f.now),
                                          passkeyNotifier(f.mail, f.pk.dispatcher, "https://cms.example.com", f.now),
                                          f.recorder);
  Authenticator a;
  PasskeyChallenge c = f.pk.beginRegistration->Begin(f.ctx, f.ada.ID, "password1");
  errors::Error err =
      Caught([&] { finish.Finish(f.ctx, f.ada.ID, c.ChallengeID, "Key", a.Register(c.Options, kPasskeyOrigin)); });
  EXPECT_TRUE(errors::Is(err, passkey::ErrPasskeyAlreadyRegistered)) << err.Text();
  EXPECT_TRUE(f.pk.list->ListByUser(f.ctx, f.ada.ID).empty());
  // The rival's row survives the failed finish, and the list sees it because the wrapper writes to
  // the same store that pk reads.
  EXPECT_EQ(f.pk.list->ListByUser(f.ctx, f.bob.ID).size(), 1u);
  // The rival was written straight to the store, which sends no mail, so a notice here could only
  // be a wrong one to ada.
  EXPECT_TRUE(f.mail->sent.empty());
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
