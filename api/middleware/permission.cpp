/*
 * Builds a route's permission check and the middleware that enforces it. Each builder returns a
 * closure that loads the user's grants through a shared checker and throws when they fall short,
 * labelled with its permission and scope. The middleware notes those labels on the route while the
 * chain is being built; per request it resolves the user, runs the check and passes the resulting
 * grants on in the request context.
 */
#include "api/middleware/permission.h"

#include "api/middleware/auth.h"
#include "api/middleware/internal.h"
#include "api/pkg/response/response.h"
#include "platform/http/router.h"

namespace kestrune::api::middleware {

namespace errors = platform::errors;

namespace {

// A lambda converts to a GrantCheck with both labels empty, so they are filled in here, after the
// conversion.
GrantCheck Named(GrantCheck check, std::string key, std::string scope) {
  check.Permission = std::move(key);
  check.Scope = std::move(scope);
  return check;
}

}  // namespace

// The checks decide on the grants the request read with its caller, which
// the checker reads afresh only where the request holds none.
GrantCheck RequirePermission(std::shared_ptr<access::PermissionChecker> checker, std::string key) {
  // The key is copied into the closure, not moved, because the next argument reads it too and the
  // order in which arguments are evaluated is not fixed.
  return Named(
      [checker = std::move(checker), key](const user::User& u, const http::Request& r) {
        return domain::access::RequireFor(access::LoadGrants(*checker, r, u), key, "");
      },
      key, "");
}

GrantCheck RequireFullScope(std::shared_ptr<access::PermissionChecker> checker, std::string key) {
  return Named(
      [checker = std::move(checker), key](const user::User& u, const http::Request& r) {
        return domain::access::RequireAll(access::LoadGrants(*checker, r, u), key);
      },
      key, "all");
}

GrantCheck RequireTypedPermission(std::shared_ptr<access::PermissionChecker> checker, std::string key,
                                  TypeKeyFunc typeKey) {
  return Named(
      [checker = std::move(checker), key, typeKey = std::move(typeKey)](const user::User& u, const http::Request& r) {
        return domain::access::RequireFor(access::LoadGrants(*checker, r, u), key, typeKey(r));
      },
      key, "type");
}

std::string ArticleTypeKey(const http::Request&) { return "article"; }

std::string PathTypeKey(const http::Request& r) { return http::URLParam(r, "key"); }

http::Middleware Enforce(std::shared_ptr<access::UserGetter> users, GrantCheck check) {
  return [users = std::move(users), check = std::move(check)](http::Handler next) -> http::Handler {
    if (!check.Permission.empty()) http::NoteRoute("permission", check.Permission);
    if (!check.Scope.empty()) http::NoteRoute("permission-scope", check.Scope);
    http::NoteRoute("signed-in", "required");
    return [users, check, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // User lookup and check must share this request, so that what the first reads is there for
      // the second.
      http::Request held = access::WithCurrentUser(r);
      auto u = detail::ResolveCurrentUser(*users, w, held);
      // The 401 or 500 is already written.
      if (!u) return;
      access::ContentCaller caller;
      try {
        caller.Grants = check(*u, held);
      } catch (const std::exception& e) {
        // A refused grant is answered here, with its header, before any
        // family's table could see it.
        errors::Error err = errors::From(e);
        if (!access::WriteIfMissingPermission(w, err)) http::Error(w, pkg::response::InternalError, 500);
        return;
      }
      caller.UserID = u->ID;
      caller.APIKeyID = APIKeyIDFrom(held).value_or(0);
      // Built from held, not r, so the handler keeps the user holder as well. The caller is moved
      // away here, so its fields must be set before.
      http::Request attached = held.WithContext(access::WithCaller(held.Context(), std::move(caller)));
      // Outside the try block, so a handler's own exception is not answered as a failed check.
      next(w, attached);
    };
  };
}

}  // namespace kestrune::api::middleware
