/*
 * Serves a read-only catalogue over two GET routes, the whole list and one entry by key. The
 * handlers only pass the use case's result to the JSON writer and catch nothing, so a failed
 * lookup travels up to the guard at the front of the router's chain.
 */
#include "api/handlers/builtintype/builtintype.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::builtintype {

namespace response = pkg::response;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;

namespace {

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<response::ErrorAnswer>& builtinTypeErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domain::builtintype::ErrBuiltInTypeNotFound, 404, "builtin_type_not_found"},
  };
  return rows;
}

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::ListBuiltinTypesUseCase> list,
                   std::shared_ptr<useCases::GetBuiltinTypeUseCase> get) {
  return Handler{std::move(list), std::move(get)};
}

void Handler::List(http::ResponseWriter& w, http::Request&) const { response::WriteJSON(w, 200, ListUseCase->List()); }

void Handler::Get(http::ResponseWriter& w, http::Request& r) const {
  response::WriteJSON(w, 200, GetUseCase->Get(http::URLParam(r, "key")));
}

http::Router NewBuiltinTypeRouter(const BuiltinTypeRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(NewHandler(uc.ListBuiltinTypesUseCase, uc.GetBuiltinTypeUseCase));
  http::Router r;
  // The guard comes first so that it wraps the later steps and the handlers. Verifier and
  // APIKeyAuth run ahead of RequireSignedIn, which needs their outcome, and the permission check
  // closes the chain.
  r.Use({response::Guard(response::Table(builtinTypeErrors())), authtoken::Verifier(uc.Token), uc.APIKeyAuth,
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
         authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase),
         middleware::Enforce(uc.GetUserUseCase,
                             middleware::RequirePermission(uc.CheckPermissionUseCase, "schema.view"))});
  r.Get("/", http::BindMethod(h, &Handler::List));
  r.Get("/{key}", http::BindMethod(h, &Handler::Get));
  return r;
}

}  // namespace kestrune::api::handlers::builtintype
