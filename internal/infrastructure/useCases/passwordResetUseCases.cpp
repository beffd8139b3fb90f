#include "internal/infrastructure/useCases/passwordResetUseCases.h"

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/registrationUseCases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/random/random.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;

void RequestPasswordResetUseCase::RequestPasswordReset(const platform::context::Context& ctx, std::string_view email) {
  user::User u;
  try {
    u = userRepository_->GetByEmail(ctx, email);
  } catch (const std::exception&) {
    // The answer is the same whether or not the address has an account.
    return;
  }
  std::string code = platform::random::UUIDv4();
  std::string digest;
  try {
    digest = hasher_->Hash(ctx, code);
  } catch (const std::exception& e) {
    platform::log::Println("error when hashing the password reset code: " + errors::From(e).Text());
    return;
  }
  try {
    userRepository_->UpdatePasswordResetCode(ctx, u.ID, digest, now_().Add(kPasswordResetLifetime));
  } catch (const std::exception& e) {
    platform::log::Println("error when calling UpdatePasswordResetCode to store the password reset code: " +
                           errors::From(e).Text());
    return;
  }
  audit::Event e = audit::NewEvent("auth.password_reset_requested", audit::CategoryAuth);
  e.Actor = audit::UserActor(u);
  e.Security = true;
  recorder_->Record(ctx, std::move(e));
  try {
    // The code is stored; a client that has gone still wants its mail.
    mailRepository_->Send(domain::transaction::AfterCommit(ctx), u.Email, domain::mail::TemplatePasswordReset,
                          MailPasswordResetData{publicURL_, code, u.Email}.Object());
  } catch (const std::exception& e) {
    // The stored code stays valid: a later mail may still get through.
    platform::log::Println("error when Send-ing the password reset mail: " + errors::From(e).Text());
  }
}

void ResetPasswordUseCase::ResetPassword(const platform::context::Context& ctx, std::string_view email,
                                         std::string_view code, std::string_view password) {
  user::User u;
  try {
    u = userRepository_->GetByEmail(ctx, email);
  } catch (const std::exception&) {
    // No account that can be read: no code of it can be valid.
    throw user::ErrInvalidResetCode;
  }
  if (u.PasswordResetCode.empty()) throw user::ErrInvalidResetCode;
  try {
    hasher_->Compare(ctx, u.PasswordResetCode, code);
  } catch (const std::exception&) {
    // A mismatch: answered like a missing account.
    throw user::ErrInvalidResetCode;
  }
  // The code is compared before its expiry is looked at.
  platform::timeutil::Time now = now_();
  if (now.After(u.PasswordResetExpiration)) throw user::ErrResetCodeExpired;
  // Refused rather than cut, and before the code is spent.
  if (password.size() > kMaxPasswordBytes) throw user::ErrPasswordTooLong;
  std::string hashed = hasher_->Hash(ctx, password);
  u = userRepository_->ResetPassword(ctx, u.ID, hashed);
  // The new password is in: the keys are revoked, their schedules cancelled
  // and the reset recorded even if the client has left.
  const platform::context::Context committed = domain::transaction::AfterCommit(ctx);
  std::vector<uint32_t> keyIDs;
  for (const auto& k : apiKeys_->ListByUser(committed, u.ID)) keyIDs.push_back(k.ID);
  apiKeys_->RevokeAllByUser(committed, u.ID, now);
  audit::Event e = audit::NewEvent("auth.password_reset_completed", audit::CategoryAuth);
  e.Actor = audit::UserActor(u);
  e.Security = true;
  recorder_->Record(ctx, std::move(e));
  audit::Actor actor = audit::UserActor(u);
  schedules_->cancel(committed, keyIDs, [&actor](audit::Event& ev) { ev.Actor = actor; });
}

}  // namespace kestrune::infrastructure::useCases
