#pragma once
// The router of /v1/auth. Sign-in and the other routes open to guessing are
// limited per client address; verification and cancelling a registration need
// a real session with a current token; passkey management needs a verified
// account as well; /me also takes API keys. The routes of password resets,
// invitations and e-mail changes join the groups below when those features
// arrive.
#include <memory>
#include <string>
#include <vector>

#include "api/handlers/auth/auth.h"
#include "api/handlers/auth/passkey.h"
#include "api/handlers/auth/recovery.h"
#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "platform/http/router.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::handlers::auth {

// What the router is built from, named as the wiring's use case record names
// them.
struct AuthRoutes {
  std::shared_ptr<const authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<useCases::CreateUserUseCase> CreateUserUseCase;
  std::shared_ptr<useCases::AuthenticateUserUseCase> AuthenticateUserUseCase;
  std::shared_ptr<useCases::VerifyUserUseCase> VerifyUserUseCase;
  std::shared_ptr<useCases::CancelRegistrationUseCase> CancelRegistrationUseCase;
  std::shared_ptr<useCases::GetMyAccessUseCase> GetMyAccessUseCase;
  std::shared_ptr<useCases::GetMyAuthorUseCase> GetMyAuthorUseCase;
  // The process's one API-key middleware, whose per-key counts every router
  // that admits keys shares.
  http::Middleware APIKeyAuth;
  // The passkey use cases.
  std::shared_ptr<useCases::BeginPasskeyRegistrationUseCase> BeginPasskeyRegistrationUseCase;
  std::shared_ptr<useCases::FinishPasskeyRegistrationUseCase> FinishPasskeyRegistrationUseCase;
  std::shared_ptr<useCases::BeginPasskeyLoginUseCase> BeginPasskeyLoginUseCase;
  std::shared_ptr<useCases::FinishPasskeyLoginUseCase> FinishPasskeyLoginUseCase;
  std::shared_ptr<useCases::ListPasskeysUseCase> ListPasskeysUseCase;
  std::shared_ptr<useCases::RenamePasskeyUseCase> RenamePasskeyUseCase;
  std::shared_ptr<useCases::DeletePasskeyUseCase> DeletePasskeyUseCase;
  // Password reset, invitation acceptance and e-mail changes.
  std::shared_ptr<useCases::RequestPasswordResetUseCase> RequestPasswordResetUseCase = nullptr;
  std::shared_ptr<useCases::ResetPasswordUseCase> ResetPasswordUseCase = nullptr;
  std::shared_ptr<useCases::GetInviteUseCase> GetInviteUseCase = nullptr;
  std::shared_ptr<useCases::AcceptInviteUseCase> AcceptInviteUseCase = nullptr;
  std::shared_ptr<useCases::RequestEmailChangeUseCase> RequestEmailChangeUseCase = nullptr;
  std::shared_ptr<useCases::ResendEmailChangeUseCase> ResendEmailChangeUseCase = nullptr;
  std::shared_ptr<useCases::CancelEmailChangeUseCase> CancelEmailChangeUseCase = nullptr;
  std::shared_ptr<useCases::ConfirmEmailChangeUseCase> ConfirmEmailChangeUseCase = nullptr;
};

// isProduction sets the cookies' Secure attribute; maxAttempts per window is
// the budget of each per-address group; trustedProxies are the peers whose
// X-Real-IP names the client.
http::Router NewAuthRouter(const AuthRoutes& uc, bool isProduction, int maxAttempts,
                           platform::timeutil::Duration window, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::auth
