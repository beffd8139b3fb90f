// Password reset and e-mail change on the real account stores with a driven
// clock: codes that expire, that are replaced, refusals that keep the code
// usable, and the mails each step sends.
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/useCases/emailChangeUseCases.h"
#include "internal/infrastructure/useCases/passwordResetUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "platform/log/log.h"
#include "platform/sql/testsupport/scratch.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;
using testsupport::Accounts;
using testsupport::Caught;

// Runs each mail job at once, so the test sees its effect when the call
// returns.
class InlineDispatcher : public domain::mail::Dispatcher {
 public:
  // The job runs on the caller's thread before Dispatch returns, so the order of the sent mails is
  // fixed and a test can read them without waiting.
  void Dispatch(std::function<void()> job) override { job(); }
};

namespace sqltest = platform::sql::testsupport;

// The account stores, clock and recorder come from the Accounts base, which is built before the
// members that use them. The members depend on each other in declaration order too: mail before
// request and issuer, articles before reset, issuer before the request and resend use cases. All
// share the same stores, so a code issued by one use case can be spent through another.
struct Recovery : Accounts {
  explicit Recovery(platform::sql::Dialect d = platform::sql::Dialect::kSQLite) : Accounts(d) {}
  std::shared_ptr<testsupport::RecordingMail> mail = std::make_shared<testsupport::RecordingMail>();
  std::shared_ptr<persistence::repositories::ArticleRepository> articles =
      std::make_shared<persistence::repositories::ArticleRepository>(database.db());
  RequestPasswordResetUseCase request{users, hasher, mail, "https://cms.example.com", recorder, now};
  ResetPasswordUseCase reset{users,    hasher, keys, std::make_shared<keyScheduleCanceller>(articles, recorder),
                             recorder, now};
  emailChangeIssuer issuer{users, hasher, mail, std::make_shared<InlineDispatcher>(), "https://cms.example.com", now};
  RequestEmailChangeUseCase requestChange{users, hasher, issuer, recorder};
  ResendEmailChangeUseCase resendChange{users, issuer, recorder};
  CancelEmailChangeUseCase cancelChange{users, recorder};
  ConfirmEmailChangeUseCase confirmChange{users, hasher, recorder, now};

  // The code of the last mail of that template to that address.
  std::string lastCode(const std::string& to, std::string_view templateName) {
    // Searched from the newest mail back, because a repeated request leaves older mails with
    // replaced codes in the list.
    for (auto it = mail->sent.rbegin(); it != mail->sent.rend(); ++it) {
      if (it->To == to && it->Template == templateName) return it->Data.at("VerificationCode").AsString();
    }
    // A missing mail isn't reported here; the caller gets an empty code, and its own checks have
    // to notice.
    return "";
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    // Action and outcome joined by a space, as in "auth.password_reset_requested success", so one
    // comparison checks which events were recorded, their order and how they ended.
    for (const auto& e : Events()) out.push_back(e.Action + " " + e.Outcome);
    return out;
  }
};

// On every database: the store's own comparison decides which address is known.
class RecoveryOnEveryDatabase : public ::testing::TestWithParam<platform::sql::Dialect> {
 protected:
  // Runs before the test body, which is where the Recovery for that dialect is built.
  void SetUp() override { KESTRUNE_REQUIRE_DIALECT(GetParam()); }
};

TEST_P(RecoveryOnEveryDatabase, AnUnknownAddressGetsNothingAndLeavesNoTrace) {
  Recovery r(GetParam());
  r.User("ada");
  r.request.RequestPasswordReset(r.ctx, "nobody@example.com");
  // The store compares exactly: another letter case is another address.
  r.request.RequestPasswordReset(r.ctx, "ADA@example.com");
  // Neither call throws, so the caller isn't told that the address is unknown.
  EXPECT_TRUE(r.mail->sent.empty());
  EXPECT_TRUE(r.Events().empty());
  // Nothing was hashed, so the request stopped before preparing a code. Creating the account
  // doesn't add to this count.
  EXPECT_EQ(r.hasher->hashes, 0);
}

TEST(PasswordReset, RefusalsKeepTheCodeAndOnlyTheLatestLinkWorks) {
  Recovery r;
  user::User ada = r.User("ada");
  r.request.RequestPasswordReset(r.ctx, ada.Email);
  std::string first = r.lastCode(ada.Email, "password-reset");
  // The second request stores a new code in place of the first, which is why the first is refused
  // below although its hour isn't over.
  r.request.RequestPasswordReset(r.ctx, ada.Email);
  std::string second = r.lastCode(ada.Email, "password-reset");
  ASSERT_EQ(r.mail->sent.size(), 2u);
  EXPECT_EQ(r.mail->sent[1].Data.at("Email").AsString(), ada.Email);
  EXPECT_EQ(r.users->Get(r.ctx, ada.ID).PasswordResetExpiration, r.clock->Now().Add(std::chrono::hours(1)));

  // The cases fix the order of the checks. A wrong code with a 73-character password reports the
  // code, and only the right code gets to hear about the length. An unknown address gives the same
  // error as a wrong code, so the two can't be told apart.
  struct Case {
    std::string name, email, code, password;
    errors::Error want;
  } cases[] = {
      {"the replaced code", ada.Email, first, "new password", user::ErrInvalidResetCode},
      {"a wrong code with a password too long", ada.Email, "wrong", std::string(73, 'p'), user::ErrInvalidResetCode},
      {"the right code with a password too long", ada.Email, second, std::string(73, 'p'), user::ErrPasswordTooLong},
      {"an unknown address", "nobody@example.com", second, "new password", user::ErrInvalidResetCode},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::Is(Caught([&] { r.reset.ResetPassword(r.ctx, c.email, c.code, c.password); }), c.want))
        << c.name;
  }
  // The second code still works after four refusals, one of them with that very code. The 72
  // characters are the longest password accepted, one fewer than in the refused case.
  r.reset.ResetPassword(r.ctx, ada.Email, second, std::string(72, 'p'));
  user::User after = r.users->Get(r.ctx, ada.ID);
  EXPECT_EQ(after.Password, "hashed:" + std::string(72, 'p'));
  EXPECT_EQ(after.TokenVersion, ada.TokenVersion + 1);
  EXPECT_TRUE(after.PasswordResetCode.empty());
  // A code works once: the successful reset cleared it, so the same code is now as invalid as a
  // wrong one.
  EXPECT_TRUE(errors::Is(Caught([&] { r.reset.ResetPassword(r.ctx, ada.Email, second, "again password"); }),
                         user::ErrInvalidResetCode));
  // Two requests and one completed reset are all that is recorded; the five refused resets leave
  // no event.
  EXPECT_EQ(r.actions(),
            (std::vector<std::string>{"auth.password_reset_requested success", "auth.password_reset_requested success",
                                      "auth.password_reset_completed success"}));
  EXPECT_TRUE(r.Events().back().Security);
}

TEST(PasswordReset, ACodePastItsHourIsExpiredAndTheKeysAreRevoked) {
  Recovery r;
  user::User ada = r.User("ada");
  // The name goes into both prefix and digest, so the keys made here differ in each.
  auto key = [&](std::string name) {
    domain::apikey::APIKey k;
    k.UserID = ada.ID;
    k.Name = name;
    k.Prefix = "ktrn_" + name;
    k.HashedKey = "digest-" + name;
    k.CreatedAt = r.clock->Now();
    return r.keys->Create(r.ctx, k);
  };
  domain::apikey::APIKey active = key("deploy");
  domain::apikey::APIKey old = key("old");
  platform::timeutil::Time earlier = r.clock->Now();
  // Revoked before the clock moves, so this time can be told apart from the one the reset would
  // write.
  r.keys->Revoke(r.ctx, old.ID, earlier);

  r.request.RequestPasswordReset(r.ctx, ada.Email);
  std::string code = r.lastCode(ada.Email, "password-reset");
  // One second past the hour. The right code then gets its own error, unlike a wrong one.
  r.clock->Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_TRUE(errors::Is(Caught([&] { r.reset.ResetPassword(r.ctx, ada.Email, code, "new password"); }),
                         user::ErrResetCodeExpired));
  r.request.RequestPasswordReset(r.ctx, ada.Email);
  // The new request started a new hour, and 59 minutes stay inside it.
  r.clock->Advance(std::chrono::minutes(59));
  r.reset.ResetPassword(r.ctx, ada.Email, r.lastCode(ada.Email, "password-reset"), "new password");
  // The key carries the time of the reset itself, not that of the request 59 minutes before.
  EXPECT_EQ(r.keys->Get(r.ctx, active.ID).RevokedAt, r.clock->Now());
  EXPECT_EQ(r.keys->Get(r.ctx, old.ID).RevokedAt, earlier) << "an earlier revocation keeps its time";
}

// The account's keys as the reset sees them. Listing them is the first thing
// the reset does once the new password is stored, so the client goes away
// right then.
class KeysListedAsTheClientLeaves final : public domain::apikey::Repository {
 public:
  // Takes the real key store and the function that cancels the request's context. Every method
  // passes straight through to the store; ListByUser alone cancels first.
  KeysListedAsTheClientLeaves(std::shared_ptr<domain::apikey::Repository> inner, platform::context::CancelFunc leave)
      : inner_(std::move(inner)), leave_(std::move(leave)) {}
  domain::apikey::APIKey Create(const platform::context::Context& ctx, const domain::apikey::APIKey& key) override {
    return inner_->Create(ctx, key);
  }
  domain::apikey::APIKey Get(const platform::context::Context& ctx, uint32_t id) override {
    return inner_->Get(ctx, id);
  }
  domain::apikey::APIKey GetByHashedKey(const platform::context::Context& ctx, std::string_view digest) override {
    return inner_->GetByHashedKey(ctx, digest);
  }
  domain::apikey::KeyOwner GetWithOwner(const platform::context::Context& ctx, std::string_view digest) override {
    return inner_->GetWithOwner(ctx, digest);
  }
  std::vector<domain::apikey::APIKey> ListAll(const platform::context::Context& ctx) override {
    return inner_->ListAll(ctx);
  }
  std::vector<domain::apikey::APIKey> ListByUser(const platform::context::Context& ctx, uint32_t userID) override {
    // Cancelled before the listing is passed on, so the listing and all that the reset does after
    // it happen with the request already ended.
    leave_();
    return inner_->ListByUser(ctx, userID);
  }
  void Revoke(const platform::context::Context& ctx, uint32_t id, platform::timeutil::Time now) override {
    inner_->Revoke(ctx, id, now);
  }
  void RevokeAllByUser(const platform::context::Context& ctx, uint32_t userID, platform::timeutil::Time now) override {
    inner_->RevokeAllByUser(ctx, userID, now);
  }
  void TouchLastUsed(const platform::context::Context& ctx, uint32_t id, platform::timeutil::Time now) override {
    inner_->TouchLastUsed(ctx, id, now);
  }

 private:
  std::shared_ptr<domain::apikey::Repository> inner_;
  platform::context::CancelFunc leave_;
};

TEST(PasswordReset, AClientThatLeavesOnceThePasswordIsStoredStillHasItsKeysRevokedAndTheResetRecorded) {
  Recovery r;
  user::User ada = r.User("ada");
  domain::apikey::APIKey k;
  k.UserID = ada.ID;
  k.Name = "deploy";
  k.Prefix = "ktrn_deploy";
  k.HashedKey = "digest-deploy";
  k.CreatedAt = r.clock->Now();
  // The stored key is kept because its ID is needed both for the schedule and for the revocation
  // check.
  const domain::apikey::APIKey key = r.keys->Create(r.ctx, k);
  namespace content = persistence::repositories::testsupport;
  content::VersionSpec spec;
  spec.slug = "queued";
  spec.siteID = content::InsertSite(r.database.db(), "news");
  const uint32_t queued = content::CreateVersion(*r.articles, spec).ID;
  domain::article::Schedule pending;
  // A day ahead, so the publication is still pending when the reset runs.
  pending.PublishAt = r.clock->Now().Add(std::chrono::hours(24));
  pending.ScheduledBy.ID = ada.ID;
  pending.ScheduledAt = r.clock->Now();
  // Ties the schedule to the key as well as to the user. Revoking the key is expected to take this
  // schedule with it.
  pending.APIKeyID = key.ID;
  ASSERT_TRUE(r.articles->SwapSchedule(r.ctx, queued, std::nullopt, pending));
  r.request.RequestPasswordReset(r.ctx, ada.Email);

  // Only the reset gets the context that can be cancelled. The checks below read through r.ctx,
  // which stays live when its child is cancelled.
  auto [request, leave] = platform::context::WithCancel(r.ctx);
  // A separate use case is needed because r.reset was built with the plain key store. The other
  // stores, the recorder and the clock are the same ones.
  ResetPasswordUseCase reset{r.users,
                             r.hasher,
                             std::make_shared<KeysListedAsTheClientLeaves>(r.keys, leave),
                             std::make_shared<keyScheduleCanceller>(r.articles, r.recorder),
                             r.recorder,
                             r.now};
  reset.ResetPassword(request, ada.Email, r.lastCode(ada.Email, "password-reset"), "new password");
  // Without this check the test would also pass if the reset never listed the keys and the client
  // never left.
  ASSERT_TRUE(request.Done()) << "the client left during the reset";
  EXPECT_EQ(r.users->Get(r.ctx, ada.ID).Password, "hashed:new password");
  EXPECT_EQ(r.keys->Get(r.ctx, key.ID).RevokedAt, r.clock->Now());
  EXPECT_FALSE(r.articles->Get(r.ctx, queued).Schedule) << "what the key queued is cancelled";
  // The reset is recorded before the cancelled schedule, and both events come after the client has
  // gone.
  EXPECT_EQ(r.actions(),
            (std::vector<std::string>{"auth.password_reset_requested success", "auth.password_reset_completed success",
                                      "article.schedule_cancel success"}));
}

TEST(PasswordReset, AMailThatCannotBeSentLeavesTheCodeStored) {
  Recovery r;
  user::User ada = r.User("ada");
  // Set before the request, so the first mail already fails.
  r.mail->failure = errors::New("connection refused");
  std::vector<std::string> lines;
  // SetSink returns the sink it replaces. The new one holds a reference to lines, so the old one
  // has to be back before lines goes out of scope; that is done before the ASSERT, which can leave
  // the test early.
  auto old = platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // The call returns normally: the failed mail shows up in the log line and not as an error to the
  // caller.
  r.request.RequestPasswordReset(r.ctx, ada.Email);
  platform::log::SetSink(old);
  EXPECT_FALSE(r.users->Get(r.ctx, ada.ID).PasswordResetCode.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error when Send-ing the password reset mail: connection refused"), std::string::npos);
}

TEST(EmailChange, RefusalsAreRecordedWithTheirReasons) {
  Recovery r;
  user::User ada = r.User("ada");
  // The first case has the right password and is still refused, so spaces around the address and
  // letter case don't count when it's compared with the current one. The second breaks both rules
  // and reports the password, so that is checked first.
  struct Case {
    std::string name, email, password;
    errors::Error want;
    std::string reason;
  } cases[] = {
      {"the current address in other letters", " ADA@Example.com ", "password1", user::ErrSameEmail,
       "The new address is already the account's email address."},
      {"a wrong password with the current address", ada.Email, "wrong", user::ErrWrongPassword, "Wrong password."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        errors::Is(Caught([&] { r.requestChange.RequestEmailChange(r.ctx, ada.ID, c.email, c.password); }), c.want))
        << c.name;
    // Each refusal adds its event last, so the newest one belongs to the case just run.
    audit::Event e = r.Events().back();
    EXPECT_EQ(e.Action, "user.request_email_change") << c.name;
    EXPECT_EQ(e.FailureReason, c.reason) << c.name;
    EXPECT_TRUE(e.Security) << c.name;
  }
  EXPECT_TRUE(
      errors::Is(Caught([&] { r.resendChange.ResendEmailChange(r.ctx, ada.ID); }), user::ErrNoPendingEmailChange));
  EXPECT_EQ(r.Events().back().FailureReason, "No email change is pending.");
  // Unlike a resend, a cancel with nothing pending is no refusal: it neither throws nor adds an
  // event, so the count has to stay the same.
  size_t before = r.Events().size();
  r.cancelChange.CancelEmailChange(r.ctx, ada.ID);
  EXPECT_EQ(r.Events().size(), before) << "cancelling nothing records nothing";
  EXPECT_TRUE(r.mail->sent.empty());
}

TEST_P(RecoveryOnEveryDatabase, EmailConfirmationWithTheLatestUnexpiredCode) {
  Recovery r(GetParam());
  user::User ada = r.User("ada");
  EXPECT_EQ(r.requestChange.RequestEmailChange(r.ctx, ada.ID, "ada.new@example.com", "password1"),
            "ada.new@example.com");
  // One request sends two mails: the code to the new address, then a notice without it to the
  // current one. The inline dispatcher makes this order dependable.
  ASSERT_EQ(r.mail->sent.size(), 2u);
  EXPECT_EQ(r.mail->sent[0].Template, "verify-new-email");
  EXPECT_EQ(r.mail->sent[0].To, "ada.new@example.com");
  EXPECT_EQ(r.mail->sent[1].Template, "email-change-notice");
  EXPECT_EQ(r.mail->sent[1].To, ada.Email);
  EXPECT_EQ(r.mail->sent[1].Data.at("NewEmail").AsString(), "ada.new@example.com");
  std::string first = r.lastCode("ada.new@example.com", "verify-new-email");

  // A code past its two hours, a replaced one, and another account's session.
  r.clock->Advance(std::chrono::hours(2) + std::chrono::seconds(1));
  // One second past the two hours. An expired code gets the same error as a wrong one here, while
  // the password reset has a separate error for it.
  EXPECT_TRUE(errors::Is(Caught([&] { r.confirmChange.ConfirmEmailChange(r.ctx, ada.ID, first); }),
                         user::ErrInvalidEmailChangeCode));
  // The pending change outlives its code, so a resend can still issue a new one for the same
  // address.
  EXPECT_EQ(r.resendChange.ResendEmailChange(r.ctx, ada.ID), "ada.new@example.com");
  std::string second = r.lastCode("ada.new@example.com", "verify-new-email");
  EXPECT_TRUE(errors::Is(Caught([&] { r.confirmChange.ConfirmEmailChange(r.ctx, ada.ID, first); }),
                         user::ErrInvalidEmailChangeCode));
  user::User bob = r.User("bob");
  // The code is valid but belongs to ada's change, so bob's account can't use it. The refusal
  // doesn't spend it either: ada confirms with it next.
  EXPECT_TRUE(errors::Is(Caught([&] { r.confirmChange.ConfirmEmailChange(r.ctx, bob.ID, second); }),
                         user::ErrInvalidEmailChangeCode));
  EXPECT_EQ(r.confirmChange.ConfirmEmailChange(r.ctx, ada.ID, second), "ada.new@example.com");
  EXPECT_EQ(r.users->Get(r.ctx, ada.ID).Email, "ada.new@example.com");
  // Confirming moves the pending address into Email and clears it, leaving nothing to confirm
  // twice.
  EXPECT_TRUE(r.users->Get(r.ctx, ada.ID).PendingEmail.empty());
}

TEST_P(RecoveryOnEveryDatabase, AConfirmationLosesToAnAccountThatTookTheAddress) {
  Recovery r(GetParam());
  user::User ada = r.User("ada");
  // The address is still free at this point, so a real code goes out to it.
  r.requestChange.RequestEmailChange(r.ctx, ada.ID, "shared@example.com", "password1");
  std::string code = r.lastCode("shared@example.com", "verify-new-email");
  user::User taker;
  taker.Username = "carol";
  // Written in other letters on purpose: the address counts as taken whatever its case. The
  // account goes straight into the store, between the request and the confirmation.
  taker.Email = "Shared@Example.com";
  taker.Password = "hashed:x";
  r.users->Create(r.ctx, taker);
  EXPECT_TRUE(
      errors::Is(Caught([&] { r.confirmChange.ConfirmEmailChange(r.ctx, ada.ID, code); }), user::ErrEmailUnavailable));
  EXPECT_EQ(r.Events().back().FailureReason, "The new address can't be used for this account.");
  // The lost race also ended the pending change, so the very same code now fails as invalid and no
  // longer as unavailable.
  EXPECT_TRUE(errors::Is(Caught([&] { r.confirmChange.ConfirmEmailChange(r.ctx, ada.ID, code); }),
                         user::ErrInvalidEmailChangeCode))
      << "the pending change is gone";
  EXPECT_EQ(r.users->Get(r.ctx, ada.ID).Email, ada.Email);
}

// Runs the three TEST_P tests above once for each dialect that AllDialects() supplies, with
// DialectName giving the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, RecoveryOnEveryDatabase, sqltest::AllDialects(), sqltest::DialectName);

TEST(EmailChange, AnotherAccountsAddressIsNeverSentACode) {
  Recovery r;
  user::User ada = r.User("ada");
  r.User("bob");
  // The caller gets the address back as in an ordinary request, so the answer doesn't reveal that
  // another account holds it.
  EXPECT_EQ(r.requestChange.RequestEmailChange(r.ctx, ada.ID, "BOB@example.com", "password1"), "BOB@example.com");
  r.resendChange.ResendEmailChange(r.ctx, ada.ID);
  // Still one mail after the request and the resend: ada's notice from the request. The resend
  // sent nothing, and no code went to bob's address.
  ASSERT_EQ(r.mail->sent.size(), 1u);
  EXPECT_EQ(r.mail->sent[0].Template, "email-change-notice");
  // The resend is recorded as a success although no mail left, in line with what the caller was
  // told.
  EXPECT_EQ(r.Events().back().Outcome, "success");
  r.cancelChange.CancelEmailChange(r.ctx, ada.ID);
  audit::Event cancelled = r.Events().back();
  EXPECT_EQ(cancelled.Action, "user.cancel_email_change");
  // Withdrawing a change isn't marked as a security event, while the refused requests in the test
  // above are.
  EXPECT_FALSE(cancelled.Security);
  EXPECT_TRUE(r.users->Get(r.ctx, ada.ID).PendingEmail.empty());
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
