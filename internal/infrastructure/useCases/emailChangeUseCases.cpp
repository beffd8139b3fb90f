/*
 * Carries out the request, resend, cancel and confirm steps of an address change, working on the
 * pending address, code hash and expiry held by the user record. Requesting and re-sending share
 * emailChangeIssuer, which stores the pending change before it queues the mail; confirming
 * compares the posted code with the stored hash. Each step loads the user first and runs the work
 * that may fail inside recordingFailure, with the audit event built beforehand. The plain Record
 * call comes last because it moves that event away.
 */
#include "internal/infrastructure/useCases/emailChangeUseCases.h"

#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/userUseCases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

namespace {

// Requesting, re-sending and confirming pass true for security, cancelling passes false. The
// target is built from the user as loaded, before the step changes anything.
audit::Event emailEvent(std::string action, const user::User& u, bool security) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategoryUsers);
  e.Target = userTarget(u);
  e.Security = security;
  return e;
}

}  // namespace

// The store gets just the hash, while the code itself goes to the mail task. It cannot be read
// back later, which is why a resend has to make a new one. Hashing and storing come before the
// dispatch, so if either throws, no mail is queued.
user::User emailChangeIssuer::issue(const context::Context& ctx, std::string_view newEmail, const user::User& u) const {
  std::string code = platform::random::UUIDv4();
  std::string digest = hasher_->Hash(ctx, code);
  user::User updated =
      userRepository_->SetPendingEmailChange(ctx, u.ID, newEmail, digest, now_().Add(kEmailChangeLifetime));
  // The task gets copies: it may run after the request has ended.
  dispatcher_->Dispatch([self = *this, address = std::string(newEmail), code = std::move(code), u] {
    self.sendVerification(address, code, u);
  });
  return updated;
}

void emailChangeIssuer::sendVerification(const std::string& newEmail, const std::string& code,
                                         const user::User& u) const {
  // The request's context may already be cancelled when this task runs, so it uses one of its own.
  context::Context ctx = context::Background();
  bool inUse = false;
  try {
    inUse = userRepository_->IsEmailInUse(ctx, newEmail, u.ID);
  } catch (const std::exception& e) {
    // Without an answer the address might belong to another account, so no code is sent. The
    // pending change stays stored and can be re-sent.
    platform::log::Println("error when checking whether the new email address is in use: " + errors::From(e).Text());
    return;
  }
  // Another account's address never gets a code, and nothing says so.
  if (inUse) return;
  try {
    mailRepository_->Send(ctx, newEmail, domain::mail::TemplateVerifyNewEmail,
                          MailVerifyNewEmailData{publicURL_, u.Username, code}.Object());
  } catch (const std::exception& e) {
    platform::log::Println("error when Send-ing the new email verification mail: " + errors::From(e).Text());
  }
}

// The notice goes to u.Email, the address held when the user was loaded. A failed send is logged
// and goes no further, so it cannot undo the pending change.
void emailChangeIssuer::sendNotice(const user::User& u, std::string_view newEmail) const {
  dispatcher_->Dispatch([self = *this, u, address = std::string(newEmail)] {
    try {
      self.mailRepository_->Send(context::Background(), u.Email, domain::mail::TemplateEmailChangeNotice,
                                 MailEmailChangeNoticeData{self.publicURL_, u.Username, address}.Object());
    } catch (const std::exception& e) {
      platform::log::Println("error when Send-ing the email change notice mail: " + errors::From(e).Text());
    }
  });
}

// The password is checked first, so a caller without it learns nothing from the address
// comparison.
void RequestEmailChangeUseCase::refuse(const context::Context& ctx, std::string_view newEmail,
                                       std::string_view currentPassword, const user::User& u) const {
  try {
    hasher_->Compare(ctx, u.Password, currentPassword);
  } catch (const std::exception&) {
    // A mismatch, or a hash that cannot be read: not the account's password.
    throw user::ErrWrongPassword;
  }
  // Letter case and surrounding spaces do not make an address new.
  if (platform::text::EqualFold(platform::text::TrimSpace(newEmail), u.Email)) throw user::ErrSameEmail;
}

std::string RequestEmailChangeUseCase::RequestEmailChange(const context::Context& ctx, uint32_t userID,
                                                          std::string_view newEmail, std::string_view currentPassword) {
  user::User u = userRepository_->Get(ctx, userID);
  audit::Event e = emailEvent("user.request_email_change", u, true);
  recordingFailure(ctx, *recorder_, e, [&] {
    refuse(ctx, newEmail, currentPassword, u);
    issuer_.issue(ctx, newEmail, u);
  });
  // Reached after the pending change is stored, so a refused request sends no notice.
  issuer_.sendNotice(u, newEmail);
  recorder_->Record(ctx, std::move(e));
  return std::string(newEmail);
}

std::string ResendEmailChangeUseCase::ResendEmailChange(const context::Context& ctx, uint32_t userID) {
  user::User u = userRepository_->Get(ctx, userID);
  audit::Event e = emailEvent("user.resend_email_change", u, true);
  recordingFailure(ctx, *recorder_, e, [&] {
    // The pending address comes from the stored user, so a resend cannot redirect the change
    // elsewhere.
    if (u.PendingEmail.empty()) throw user::ErrNoPendingEmailChange;
    issuer_.issue(ctx, u.PendingEmail, u);
  });
  recorder_->Record(ctx, std::move(e));
  return u.PendingEmail;
}

void CancelEmailChangeUseCase::CancelEmailChange(const context::Context& ctx, uint32_t userID) {
  user::User u = userRepository_->Get(ctx, userID);
  // With nothing pending this returns quietly and records no event, so cancelling twice is no
  // error.
  if (u.PendingEmail.empty()) return;
  audit::Event e = emailEvent("user.cancel_email_change", u, false);
  recordingFailure(ctx, *recorder_, e, [&] { userRepository_->ClearPendingEmailChange(ctx, u.ID); });
  recorder_->Record(ctx, std::move(e));
}

bool ConfirmEmailChangeUseCase::accepts(const context::Context& ctx, std::string_view code, const user::User& u,
                                        timeutil::Time now) const {
  // The expiry instant itself still counts: a code issued at 10:00 is accepted at 12:00 sharp and
  // refused after it.
  if (u.PendingEmail.empty() || u.EmailChangeCode.empty() || now.After(u.EmailChangeExpiration)) return false;
  try {
    hasher_->Compare(ctx, u.EmailChangeCode, code);
  } catch (const std::exception&) {
    // A mismatch: not the code that was sent.
    return false;
  }
  return true;
}

std::string ConfirmEmailChangeUseCase::ConfirmEmailChange(const context::Context& ctx, uint32_t userID,
                                                          std::string_view code) {
  user::User u = userRepository_->Get(ctx, userID);
  audit::Event e = emailEvent("user.confirm_email_change", u, true);
  user::User saved;
  recordingFailure(ctx, *recorder_, e, [&] {
    // The clock is read once, so the expiry check and the store work with the same instant. The
    // store also gets the pending address and the hash that were just checked.
    timeutil::Time now = now_();
    if (!accepts(ctx, code, u, now)) throw user::ErrInvalidEmailChangeCode;
    saved = userRepository_->ConfirmEmailChange(ctx, u.ID, u.PendingEmail, u.EmailChangeCode, now);
  });
  recorder_->Record(ctx, std::move(e));
  return saved.Email;
}

}  // namespace kestrune::infrastructure::useCases
