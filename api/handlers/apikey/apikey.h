#pragma once
// The handlers of /v1/api-key: a signed-in person creates keys for programs
// (the key itself is shown once, in the answer to its creation), lists them
// and revokes them. Keys cannot manage keys: the router admits sessions only.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/apiKeyUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::apikey {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::CreateAPIKeyUseCase> CreateUseCase;
  std::shared_ptr<useCases::ListAPIKeysUseCase> ListUseCase;
  std::shared_ptr<useCases::RevokeAPIKeyUseCase> RevokeUseCase;

  // POST /: 201 with the new key.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // GET /: the keys the caller may see, newest first.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{id}: 204.
  void Revoke(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::CreateAPIKeyUseCase> create,
                   std::shared_ptr<useCases::ListAPIKeysUseCase> list,
                   std::shared_ptr<useCases::RevokeAPIKeyUseCase> revoke);

// What the router is built from, named as the wiring's use case record names
// them.
struct APIKeyRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  std::shared_ptr<useCases::CreateAPIKeyUseCase> CreateAPIKeyUseCase;
  std::shared_ptr<useCases::ListAPIKeysUseCase> ListAPIKeysUseCase;
  std::shared_ptr<useCases::RevokeAPIKeyUseCase> RevokeAPIKeyUseCase;
};

// Every request, whatever its route, first passes the session-only chain
// (a bearer API key is refused with 403 before anything else), then the
// route's permission.
http::Router NewAPIKeyRouter(const APIKeyRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::apikey
