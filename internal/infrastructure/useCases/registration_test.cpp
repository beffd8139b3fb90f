/*
 * Tests registration, verification and cancellation end to end against the shared test accounts, a
 * recording mail repository and a clock the tests move by hand. Tests usually register through
 * create, read the plain code back from the recorded mail, and pass it to verify. Refusals are
 * checked twice, by the error thrown and by the failure reason in the newest audit event. Each
 * test builds its own Registration, so no accounts, mails or events carry over.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/useCases/registrationUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "re2/re2.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace audit = domain::audit;
namespace user = domain::user;
namespace role = domain::role;
using testsupport::Accounts;
using testsupport::Caught;

// Wires the three use cases to the same users, so an account made by create is visible to verify
// and cancel. The order of members matters: mail must be initialised before create, which takes a
// copy of the pointer.
struct Registration : Accounts {
  std::shared_ptr<testsupport::RecordingMail> mail = std::make_shared<testsupport::RecordingMail>();
  CreateUserUseCase create{users, roles, hasher, mail, "https://cms.example.com", recorder, now};
  VerifyUserUseCase verify{users, hasher, recorder, now};
  CancelRegistrationUseCase cancel{users};

  // The code mailed for the registration of to.
  std::string codeFor(const std::string& to) {
    // The earliest mail to the address wins, so after two registrations with one address this
    // would give the first code. Without a match the result is empty, which Verify would be handed
    // as a wrong code.
    for (const auto& m : mail->sent) {
      if (m.To == to) return m.Data.at("VerificationCode").AsString();
    }
    return "";
  }
  // Needs at least one recorded event, since back() on an empty list is undefined.
  audit::Event lastEvent() { return Events().back(); }
};

TEST(CreateUser, RegistersAnUnverifiedOwnerAndMailsTheCode) {
  Registration r;
  user::User u = r.create.CreateUser(r.ctx, "ada", "correct horse", "ada@example.com");
  EXPECT_EQ(u.Username, "ada");
  EXPECT_FALSE(u.IsVerified);
  EXPECT_EQ(u.RoleID, r.Role("Owner").ID);
  EXPECT_EQ(u.RoleAssignedByID, 0u);
  EXPECT_EQ(u.Password, "hashed:correct horse");
  // The equality holds because the test clock stands still unless advanced.
  EXPECT_EQ(u.VerificationExpiration, r.clock->Now().Add(std::chrono::hours(2)));
  ASSERT_EQ(r.mail->sent.size(), 1u);
  const auto& sent = r.mail->sent[0];
  EXPECT_EQ(sent.To, "ada@example.com");
  EXPECT_EQ(sent.Template, "verification");
  EXPECT_EQ(sent.Data.at("Host").AsString(), "https://cms.example.com");
  std::string code = sent.Data.at("VerificationCode").AsString();
  // The pattern pins a version 4 UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(code, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << code;
  // The test hasher only puts "hashed:" in front, which lets the test prove that the stored hash
  // belongs to the mailed code.
  EXPECT_EQ(u.VerificationCode, "hashed:" + code);

  audit::Event e = r.lastEvent();
  EXPECT_EQ(e.Action, "user.register");
  EXPECT_EQ(e.Category, "users");
  EXPECT_EQ(e.Outcome, "success");
  EXPECT_EQ(e.Actor, (audit::Actor{"user", u.ID, "ada"}));
  EXPECT_EQ(e.Target, audit::NewTarget("user", std::to_string(u.ID), "ada"));
}

TEST(CreateUser, RefusalsAreRecordedWithTheirReasons) {
  Registration r;
  // This account stays unverified, so registration remains open for the cases below, while its
  // address is taken for the last of them.
  r.create.CreateUser(r.ctx, "first", "password1", "first@example.com");
  struct Case {
    std::string name;
    std::string username, password, email;
    errors::Error want;
    std::string reason;
  };
  // Each row breaks one rule and keeps the other fields acceptable up to that check. The password
  // row has 73 bytes, one more than kMaxPasswordBytes, and the last row differs from the stored
  // address only in case.
  std::vector<Case> cases = {
      {"username too short", "ab", "password1", "a@example.com", user::ErrUsernameInvalid,
       "That username contains characters that aren't allowed."},
      {"username too long", std::string(21, 'a'), "password1", "a@example.com", user::ErrUsernameInvalid,
       "That username contains characters that aren't allowed."},
      {"username with a blank", "ada l", "password1", "a@example.com", user::ErrUsernameInvalid,
       "That username contains characters that aren't allowed."},
      {"73-byte password", "bob", std::string(73, 'p'), "bob@example.com", user::ErrPasswordTooLong,
       "The password is longer than 72 bytes."},
      {"address of an unverified registration in another case", "bob", "password1", "FIRST@Example.com",
       user::ErrEmailUnavailable, "The new address can't be used for this account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = Caught([&] { r.create.CreateUser(r.ctx, c.username, c.password, c.email); });
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    audit::Event e = r.lastEvent();
    EXPECT_EQ(e.Action, "user.register");
    EXPECT_EQ(e.Outcome, "failed");
    EXPECT_EQ(e.FailureReason, c.reason);
    EXPECT_EQ(e.Actor, (audit::Actor{"anonymous", std::nullopt, c.username}));
    // A refused registration has no account to point at, so the target stays empty.
    EXPECT_EQ(e.Target, audit::Target{});
  }
  // 72 bytes is the most, and is accepted.
  EXPECT_FALSE(Caught([&] { r.create.CreateUser(r.ctx, "max", std::string(72, 'p'), "max@example.com"); }));
  // A second unverified registration is fine while nobody is verified.
  EXPECT_EQ(r.mail->sent.size(), 2u);
}

TEST(CreateUser, AFailedMailRemovesTheAccount) {
  Registration r;
  // With this set, the recording repository fails the send, after the account has already been
  // stored.
  r.mail->failure = errors::New("dial tcp 127.0.0.1:25: connect: connection refused");
  errors::Error err = Caught([&] { r.create.CreateUser(r.ctx, "ada", "password1", "ada@example.com"); });
  EXPECT_TRUE(errors::Is(err, user::ErrVerificationEmailNotSent));
  // Both the general error and the mail's own cause must remain matchable.
  EXPECT_TRUE(errors::Is(err, r.mail->failure));
  EXPECT_EQ(err.Text(), "verification email not sent: dial tcp 127.0.0.1:25: connect: connection refused");
  // Create runs before the mail is sent, so an empty list shows that the account was removed
  // again.
  EXPECT_TRUE(r.users->GetAll(r.ctx).empty());
  EXPECT_EQ(r.lastEvent().FailureReason, "The verification email could not be sent.");
}

// A mail repository whose sending fails with what a third-party library
// throws: not the error type.
class ThrowingMail : public domain::mail::Repository {
 public:
  // Throws a plain std::runtime_error, which create can only handle because it catches
  // std::exception and converts it with errors::From.
  void Send(const platform::context::Context&, std::string_view, std::string_view,
            const platform::json::Object&) override {
    throw std::runtime_error("template: verification.html: unclosed section");
  }
};

TEST(CreateUser, AMailFailureOfAnyKindRemovesTheAccountAndIsRecorded) {
  Registration r;
  // The fixture's create is bound to the recording mail, so this test builds its own. It shares
  // users and recorder with the fixture, which is how the checks below can see the removal and the
  // event.
  CreateUserUseCase create{r.users,    r.roles, r.hasher, std::make_shared<ThrowingMail>(), "https://cms.example.com",
                           r.recorder, r.now};
  errors::Error err = Caught([&] { create.CreateUser(r.ctx, "ada", "password1", "ada@example.com"); });
  EXPECT_TRUE(errors::Is(err, user::ErrVerificationEmailNotSent));
  EXPECT_EQ(err.Text(), "verification email not sent: template: verification.html: unclosed section");
  EXPECT_TRUE(r.users->GetAll(r.ctx).empty());
  EXPECT_EQ(r.lastEvent().Outcome, "failed");
  EXPECT_EQ(r.lastEvent().FailureReason, "The verification email could not be sent.");
}

TEST(CreateUser, ClosedOnceSomeoneIsVerified) {
  Registration r;
  EXPECT_FALSE(r.create.RegistrationClosed(r.ctx));
  // Adds a verified account directly, without going through registration.
  r.User("owner", true, "Owner");
  EXPECT_TRUE(r.create.RegistrationClosed(r.ctx));
  EXPECT_TRUE(errors::Is(Caught([&] { r.create.CreateUser(r.ctx, "late", "password1", "late@example.com"); }),
                         user::ErrRegistrationClosed));
  EXPECT_EQ(r.lastEvent().FailureReason, "Registration is closed on this site.");
  // The closed check is the first step of create, so no mail can have gone out.
  EXPECT_TRUE(r.mail->sent.empty());
}

TEST(Verify, TheFirstVerificationClosesRegistration) {
  Registration r;
  user::User first = r.create.CreateUser(r.ctx, "first", "password1", "first@example.com");
  // Both accounts must be registered before the first verification, because that closes
  // registration.
  user::User second = r.create.CreateUser(r.ctx, "second", "password1", "second@example.com");
  user::User v = r.verify.Verify(r.ctx, first.ID, r.codeFor("first@example.com"));
  EXPECT_TRUE(v.IsVerified);
  EXPECT_TRUE(v.VerificationCode.empty());
  EXPECT_EQ(r.lastEvent().Action, "user.verify");
  EXPECT_EQ(r.lastEvent().Outcome, "success");
  EXPECT_EQ(r.lastEvent().Target, audit::NewTarget("user", std::to_string(first.ID), "first"));

  struct Case {
    std::string name;
    uint32_t id;
    std::string code;
    errors::Error want;
  };
  // Both codes are exactly the ones mailed and have not expired. They are refused because of the
  // state left by the first verification, whose account no longer holds a code to compare.
  std::vector<Case> cases = {
      {"a second owner's correct code", second.ID, r.codeFor("second@example.com"), user::ErrInvalidVerificationCode},
      {"already verified", first.ID, r.codeFor("first@example.com"), user::ErrInvalidVerificationCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errors::Is(Caught([&] { r.verify.Verify(r.ctx, c.id, c.code); }), c.want));
    EXPECT_EQ(r.lastEvent().Outcome, "failed");
    EXPECT_EQ(r.lastEvent().FailureReason, "The verification code is not valid.");
  }
  // An unknown ID fails while the account is loaded, before an event is built, so the count must
  // not change.
  size_t before = r.Events().size();
  EXPECT_TRUE(errors::Is(Caught([&] { r.verify.Verify(r.ctx, 9999, "x"); }), user::ErrUserNotFound));
  EXPECT_EQ(r.Events().size(), before);
}

TEST(Verify, TheCodeIsComparedBeforeItsExpiry) {
  Registration r;
  user::User u = r.create.CreateUser(r.ctx, "ada", "password1", "ada@example.com");
  std::string code = r.codeFor("ada@example.com");
  r.clock->Advance(std::chrono::hours(2));  // exactly at the expiry: still valid
  // One nanosecond past the expiry is the smallest step that makes the strictly later test in
  // Verify true.
  r.clock->Advance(std::chrono::nanoseconds(1));
  struct Case {
    std::string code;
    errors::Error want;
    std::string reason;
  };
  // Both attempts come after the expiry. The wrong code must still be reported as invalid, not
  // expired, so that only someone holding the right code learns that it has run out.
  for (const auto& c : std::vector<Case>{
           {code, user::ErrVerificationCodeExpired, "The verification code has expired."},
           {"wrong", user::ErrInvalidVerificationCode, "The verification code is not valid."},
       }) {
    EXPECT_TRUE(errors::Is(Caught([&] { r.verify.Verify(r.ctx, u.ID, c.code); }), c.want));
    EXPECT_EQ(r.lastEvent().FailureReason, c.reason);
  }
}

TEST(CancelRegistration, OnlyWhileUnverified) {
  Registration r;
  // Has to come before the verified account is added, which would close registration.
  user::User pending = r.create.CreateUser(r.ctx, "pending", "password1", "p@example.com");
  user::User done = r.User("done", true, "Owner");
  EXPECT_TRUE(errors::Is(Caught([&] { r.cancel.CancelRegistration(r.ctx, done.ID); }), user::ErrAlreadyVerified));
  r.cancel.CancelRegistration(r.ctx, pending.ID);
  EXPECT_TRUE(errors::Is(Caught([&] { r.users->Get(r.ctx, pending.ID); }), user::ErrUserNotFound));
  // A second cancellation fails while loading the account, so repeating it is an error and not a
  // silent success.
  EXPECT_TRUE(errors::Is(Caught([&] { r.cancel.CancelRegistration(r.ctx, pending.ID); }), user::ErrUserNotFound));
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
