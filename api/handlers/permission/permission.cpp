/*
 * Answers the permission catalogue as JSON, grouped, with the items nested in their group. The
 * router shares one handler and puts the guard and the sign-in checks in front of its single
 * route. The list is fetched anew for each request and doesn't depend on who asks, since the
 * handler ignores the request.
 */
#include "api/handlers/permission/permission.h"

#include "api/middleware/auth.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::permission {

namespace json = platform::json;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace response = pkg::response;

namespace {

struct catalogueResponse {
  const std::vector<useCases::PermissionGroup>& Groups;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("groups");
    w.BeginArray();
    for (const auto& g : Groups) {
      w.BeginObject();
      w.Field("key", g.Key);
      w.Key("items");
      w.BeginArray();
      for (const auto& p : g.Items) {
        w.BeginObject();
        w.Field("key", p.Key);
        w.Field("scope_kind", p.Kind);
        w.Field("owner_only", p.OwnerOnly);
        w.Field("per_type", p.PerType());
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
};

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::ListPermissionsUseCase> list) { return Handler{std::move(list)}; }

void Handler::List(http::ResponseWriter& w, http::Request&) const {
  auto groups = ListUseCase->List();
  pkg::response::WriteJSONOrInternalError(w, 200, catalogueResponse{groups});
}

http::Router NewPermissionRouter(const PermissionRoutes& uc) {
  auto h = std::make_shared<const Handler>(NewHandler(uc.ListPermissionsUseCase));
  http::Router r;
  // Order matters: the guard stands first so that it encloses the rest, the token and API key
  // steps identify the caller before Authenticator rules on the outcome, and the two checks that
  // look up the user come last.
  r.Use({response::Guard(response::Unexpected()), authtoken::Verifier(uc.Token), uc.APIKeyAuth,
         authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.Get("/", http::BindMethod(h, &Handler::List));
  return r;
}

}  // namespace kestrune::api::handlers::permission
