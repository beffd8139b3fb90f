#include "api/handlers/builtintype/builtintype.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::builtintype {

namespace errors = platform::errors;
namespace response = pkg::response;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;

Handler NewHandler(std::shared_ptr<useCases::ListBuiltinTypesUseCase> list,
                   std::shared_ptr<useCases::GetBuiltinTypeUseCase> get) {
  return Handler{std::move(list), std::move(get)};
}

void Handler::List(http::ResponseWriter& w, http::Request&) const { response::WriteJSON(w, 200, ListUseCase->List()); }

void Handler::Get(http::ResponseWriter& w, http::Request& r) const {
  domain::builtintype::Type t;
  try {
    t = GetUseCase->Get(http::URLParam(r, "key"));
  } catch (...) {
    auto err = errors::FromCurrentException();
    if (errors::Is(err, domain::builtintype::ErrBuiltInTypeNotFound)) {
      http::Error(w, "builtin_type_not_found", 404);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return;
  }
  response::WriteJSON(w, 200, t);
}

http::Router NewBuiltinTypeRouter(const BuiltinTypeRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(NewHandler(uc.ListBuiltinTypesUseCase, uc.GetBuiltinTypeUseCase));
  http::Router r;
  r.Use({authtoken::Verifier(uc.Token), uc.APIKeyAuth, middleware::AuditContext(uc.GetUserUseCase, trustedProxies),
         middleware::RequireSignedIn, authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase),
         middleware::Enforce(uc.GetUserUseCase,
                             middleware::RequirePermission(uc.CheckPermissionUseCase, "schema.view"))});
  r.Get("/", http::BindMethod(h, &Handler::List));
  r.Get("/{key}", http::BindMethod(h, &Handler::Get));
  return r;
}

}  // namespace kestrune::api::handlers::builtintype
