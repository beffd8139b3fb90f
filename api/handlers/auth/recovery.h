#pragma once
// The handlers of /v1/auth that recover or change access to an account:
// password reset by mail, acceptance of an invitation (which creates the
// account and signs it in), and the change of the own e-mail address.
#include <memory>

#include "api/handlers/auth/auth.h"
#include "internal/infrastructure/useCases/emailChangeUseCases.h"
#include "internal/infrastructure/useCases/inviteUseCases.h"
#include "internal/infrastructure/useCases/passwordResetUseCases.h"

namespace kestrune::api::handlers::auth {

struct PasswordResetHandler {
  std::shared_ptr<useCases::RequestPasswordResetUseCase> RequestPasswordResetUseCase;
  std::shared_ptr<useCases::ResetPasswordUseCase> ResetPasswordUseCase;

  // POST /password-reset: the same answer whether or not the address has an
  // account.
  void RequestPasswordReset(http::ResponseWriter& w, http::Request& r) const;
  // POST /password-reset/confirm.
  void ResetPassword(http::ResponseWriter& w, http::Request& r) const;
};

struct AcceptInviteHandler {
  std::shared_ptr<const authtoken::Auth> Token;
  std::shared_ptr<useCases::GetInviteUseCase> GetInviteUseCase;
  std::shared_ptr<useCases::AcceptInviteUseCase> AcceptInviteUseCase;
  bool IsProduction = false;

  // GET /invite?c=code: the invited address.
  void GetInvite(http::ResponseWriter& w, http::Request& r) const;
  // POST /invite/accept: creates the account and signs it in.
  void AcceptInvite(http::ResponseWriter& w, http::Request& r) const;
};

struct EmailChangeHandler {
  std::shared_ptr<useCases::RequestEmailChangeUseCase> RequestUseCase;
  std::shared_ptr<useCases::ResendEmailChangeUseCase> ResendUseCase;
  std::shared_ptr<useCases::CancelEmailChangeUseCase> CancelUseCase;
  std::shared_ptr<useCases::ConfirmEmailChangeUseCase> ConfirmUseCase;

  // POST /email/change: {"pending_email"}.
  void Request(http::ResponseWriter& w, http::Request& r) const;
  // POST /email/resend: {"pending_email"}.
  void Resend(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /email/change: 204.
  void Cancel(http::ResponseWriter& w, http::Request& r) const;
  // POST /email/confirm: {"email"}.
  void Confirm(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace kestrune::api::handlers::auth
