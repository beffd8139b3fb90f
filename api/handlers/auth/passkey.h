#pragma once
// The passkey routes of /v1/auth: registration (with the password), sign-in
// without a name, listing, renaming and removal (with the password). Coded
// refusals carry their code in X-Error-Code and as the plain-text body.
#include <memory>

#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/passkeyUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::auth {

struct PasskeyHandler {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  bool IsProduction = false;
  std::shared_ptr<infrastructure::useCases::BeginPasskeyRegistrationUseCase> BeginRegistrationUseCase;
  std::shared_ptr<infrastructure::useCases::FinishPasskeyRegistrationUseCase> FinishRegistrationUseCase;
  std::shared_ptr<infrastructure::useCases::BeginPasskeyLoginUseCase> BeginLoginUseCase;
  std::shared_ptr<infrastructure::useCases::FinishPasskeyLoginUseCase> FinishLoginUseCase;
  std::shared_ptr<infrastructure::useCases::ListPasskeysUseCase> ListUseCase;
  std::shared_ptr<infrastructure::useCases::RenamePasskeyUseCase> RenameUseCase;
  std::shared_ptr<infrastructure::useCases::DeletePasskeyUseCase> DeleteUseCase;

  // POST /passkeys/register/begin: {"challenge_id", "options"}.
  void BeginRegistration(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // POST /passkeys/register/finish: 201 with the new passkey.
  void FinishRegistration(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // POST /passkey/login/begin: {"challenge_id", "options"}; the body is optional.
  void BeginLogin(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // POST /passkey/login/finish: sets the session cookie.
  void FinishLogin(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /passkeys: the caller's passkeys, oldest first.
  void List(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // PATCH /passkeys/{id}: renames one.
  void Rename(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // DELETE /passkeys/{id}: 204.
  void Delete(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

}  // namespace kestrune::api::handlers::auth
