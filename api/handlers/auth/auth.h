#pragma once
// The handlers of /v1/auth: first-run registration and its verification,
// password sign-in and sign-out, and the signed-in caller's own account. A
// session lives in the "jwt" cookie (HttpOnly, SameSite Lax, Secure in
// production) for 24 hours; sign-out revokes its token id until then.
//
// The handler records hold only shared use cases, the token codec and the
// production flag, and serve every request at once.
#include <memory>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/useCases/AuthenticateUserUseCase.h"
#include "internal/infrastructure/useCases/GetMyAccessUseCase.h"
#include "internal/infrastructure/useCases/authorUseCases.h"
#include "internal/infrastructure/useCases/registrationUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::auth {

namespace http = platform::http;
namespace authtoken = pkg::authtoken;
namespace useCases = infrastructure::useCases;

// Signs a token for u and sets it as the session cookie; when the token
// cannot be made, throws an error that is detail::ErrSessionNotSigned and
// wraps the signer's, and sets no cookie.
void setJwtCookie(http::ResponseWriter& w, const authtoken::Auth& token, bool secure, const domain::user::User& u);
// Sets the cookie that clears the session cookie.
void removeJwtCookie(http::ResponseWriter& w, bool secure);

struct LoginHandler {
  std::shared_ptr<const authtoken::Auth> Token;
  std::shared_ptr<useCases::CreateUserUseCase> CreateUseCase;
  std::shared_ptr<useCases::AuthenticateUserUseCase> AuthenticateUseCase;
  bool IsProduction = false;

  // POST /register: registers the owner account and signs it in.
  void Register(http::ResponseWriter& w, http::Request& r) const;
  // GET /registration: {"open": whether registration is still open}.
  void RegistrationStatus(http::ResponseWriter& w, http::Request& r) const;
  // POST /login: signs in with a username or an address and a password.
  void Login(http::ResponseWriter& w, http::Request& r) const;
  // POST /logout: clears the cookie and revokes the token, if any.
  void Logout(http::ResponseWriter& w, http::Request& r) const;
};

struct VerificationHandler {
  std::shared_ptr<useCases::VerifyUserUseCase> VerifyUseCase;
  std::shared_ptr<useCases::CancelRegistrationUseCase> CancelUseCase;
  bool IsProduction = false;

  // POST /verify: checks the mailed code and answers the verified account.
  void Verify(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /register: deletes the caller's unverified account.
  void CancelRegistration(http::ResponseWriter& w, http::Request& r) const;
};

struct MeHandler {
  std::shared_ptr<pkg::access::UserGetter> GetUseCase;
  std::shared_ptr<useCases::GetMyAuthorUseCase> GetAuthorUseCase;
  std::shared_ptr<useCases::GetMyAccessUseCase> GetAccessUseCase;

  // GET /me: the caller's account, pending address change, author profile
  // (null when none is linked) and access.
  void Me(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace kestrune::api::handlers::auth
