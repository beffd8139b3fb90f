#pragma once
// The handlers of /v1/builtin-type: the fixed catalogue that describes the
// system's own records (articles, authors, sites, media, users) in the field
// form of content types.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/contentTypeUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::builtintype {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::ListBuiltinTypesUseCase> ListUseCase;
  std::shared_ptr<useCases::GetBuiltinTypeUseCase> GetUseCase;

  // GET /: the catalogue in its order.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /{key}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::ListBuiltinTypesUseCase> list,
                   std::shared_ptr<useCases::GetBuiltinTypeUseCase> get);

struct BuiltinTypeRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::ListBuiltinTypesUseCase> ListBuiltinTypesUseCase;
  std::shared_ptr<useCases::GetBuiltinTypeUseCase> GetBuiltinTypeUseCase;
};

// Sessions and API keys, a signed-in, current, verified user and
// schema.view, all router-wide.
http::Router NewBuiltinTypeRouter(const BuiltinTypeRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::builtintype
