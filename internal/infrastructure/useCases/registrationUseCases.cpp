/*
 * Takes an account from registration to verification or cancellation. CreateUser wraps create so
 * that success and failure each lead to a "user.register" event, and create stores the account
 * before it mails the code. What create stores, a hash of the code and an expiry, is what Verify
 * later checks. Once one account is verified, create refuses every further registration.
 * CancelRegistration records no event itself.
 */
#include "internal/infrastructure/useCases/registrationUseCases.h"

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/roleRules.h"
#include "platform/errors/errors.h"
#include "platform/random/random.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace user = domain::user;

namespace {

audit::Target userTarget(const user::User& u) { return audit::NewTarget("user", std::to_string(u.ID), u.Username); }

}  // namespace

// Reads the accounts afresh on each call and stops at the first verified one; with no accounts at
// all, registration is open.
bool CreateUserUseCase::RegistrationClosed(const platform::context::Context& ctx) {
  for (const auto& u : userRepository_->GetAll(ctx)) {
    if (u.IsVerified) return true;
  }
  return false;
}

user::User CreateUserUseCase::create(const platform::context::Context& ctx, std::string_view username,
                                     std::string_view password, std::string_view email) {
  if (RegistrationClosed(ctx)) throw user::ErrRegistrationClosed;
  if (!user::IsValidUsername(username)) throw user::ErrUsernameInvalid;
  // Refused rather than cut: bcrypt would silently ignore the rest.
  if (password.size() > kMaxPasswordBytes) throw user::ErrPasswordTooLong;
  if (userRepository_->IsEmailInUse(ctx, email, 0)) throw user::ErrEmailUnavailable;
  role::Role owner = builtInRole(ctx, *roles_, "Owner");
  // The plain code exists only here and in the mail; the account keeps its hash, so both must come
  // from this one value.
  std::string code = platform::random::UUIDv4();
  user::User u;
  u.Username = username;
  u.Email = email;
  u.Password = hasher_->Hash(ctx, password);
  u.VerificationCode = hasher_->Hash(ctx, code);
  u.VerificationExpiration = now_().Add(kVerificationLifetime);
  u.RoleID = owner.ID;
  // The stored account replaces the local one because the removal below and the audit event need
  // its ID.
  u = userRepository_->Create(ctx, u);
  // The account is stored: its verification mail, or its removal when the
  // mail fails, must happen even when the client has gone.
  const platform::context::Context after = domain::transaction::AfterCommit(ctx);
  try {
    mailRepository_->Send(after, u.Email, domain::mail::TemplateVerification,
                          MailValidationData{publicURL_, code}.Object());
  } catch (const std::exception& e) {
    auto mailErr = errors::From(e);
    // The text reads "verification email not sent: " followed by the mail's own error, and both
    // errors are handed over as causes so that callers can match either.
    errors::Error err = errors::WithText(user::ErrVerificationEmailNotSent.Text() + ": " + mailErr.Text(),
                                         user::ErrVerificationEmailNotSent, mailErr);
    try {
      userRepository_->Delete(after, u.ID);
    } catch (const std::exception& ex) {
      auto deleteErr = errors::From(ex);
      // A failed removal is joined to the mail error instead of hiding it.
      err = errors::Join({err, deleteErr});
    }
    throw err;
  }
  return u;
}

user::User CreateUserUseCase::CreateUser(const platform::context::Context& ctx, std::string_view username,
                                         std::string_view password, std::string_view email) {
  return onFailure(
      [&] {
        user::User u = create(ctx, username, password, email);
        audit::Event e = audit::NewEvent("user.register", audit::CategoryUsers);
        e.Actor = audit::UserActor(u);
        e.Target = userTarget(u);
        recorder_->Record(ctx, std::move(e));
        return u;
      },
      [&](const errors::Error& err) {
        audit::Event e = audit::NewEvent("user.register", audit::CategoryUsers);
        // No account can be named after a failure, so the actor is anonymous with the username as
        // typed, and no target is set.
        e.Actor = audit::Actor{std::string(audit::ActorAnonymous), std::nullopt, std::string(username)};
        recordFailure(ctx, *recorder_, err, {}, std::move(e));
      });
}

user::User VerifyUserUseCase::Verify(const platform::context::Context& ctx, uint32_t userID, std::string_view code) {
  // Stays outside recordingFailure: an unknown ID throws before there is an event, so nothing is
  // recorded for it.
  user::User u = userRepository_->Get(ctx, userID);
  audit::Event e = audit::NewEvent("user.verify", audit::CategoryUsers);
  e.Actor = audit::UserActor(u);
  e.Target = userTarget(u);
  recordingFailure(ctx, *recorder_, e, [&] {
    // An account without a stored code, such as one already verified, is refused before any
    // comparison.
    if (u.VerificationCode.empty()) throw user::ErrInvalidVerificationCode;
    try {
      hasher_->Compare(ctx, u.VerificationCode, code);
    } catch (const std::exception&) {
      // A mismatch: not the code that was sent.
      throw user::ErrInvalidVerificationCode;
    }
    // The code is compared before its expiry is looked at.
    if (now_().After(u.VerificationExpiration)) throw user::ErrVerificationCodeExpired;
    // The returned account replaces the one loaded above, so the caller sees the verified state.
    u = userRepository_->ClearVerificationCode(ctx, u.ID);
  });
  recorder_->Record(ctx, std::move(e));
  return u;
}

void CancelRegistrationUseCase::CancelRegistration(const platform::context::Context& ctx, uint32_t userID) {
  user::User u = userRepository_->Get(ctx, userID);
  // Must come before the delete, which would otherwise remove a verified account.
  if (u.IsVerified) throw user::ErrAlreadyVerified;
  userRepository_->Delete(ctx, u.ID);
}

}  // namespace kestrune::infrastructure::useCases
