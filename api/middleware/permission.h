#pragma once
// Routes that read or change protected data name the permission they need:
// Enforce resolves the signed-in user (or the API key's owner), runs the
// route's grant check, refuses with 403 "missing_permission" and
// X-Missing-Permission when it fails, and otherwise attaches the caller so
// the handler and its use case can apply finer rules without asking again.
// It checks neither the token version nor the verified flag; chains that need
// them put RequireCurrentToken and RequireVerifiedUser first.
#include <functional>
#include <memory>
#include <string>

#include "api/pkg/access/access.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::middleware {

namespace http = platform::http;
namespace access = pkg::access;
namespace role = domain::role;
namespace user = domain::user;

// The grant set of the user for the route, or throws (a MissingPermissionError
// when the scope does not suffice). The checks built below also name their
// permission, which Enforce notes on the route for the API description.
struct GrantCheck : std::function<role::GrantSet(const user::User&, const http::Request&)> {
  using std::function<role::GrantSet(const user::User&, const http::Request&)>::function;
  std::string Permission;  // the permission key; empty when the check names none
  std::string Scope;       // "all" when only the full scope passes, "type" when checked per content type
};
// The content type key a typed permission is checked for.
using TypeKeyFunc = std::function<std::string(const http::Request&)>;

// Passes unless the scope of key is "none".
GrantCheck RequirePermission(std::shared_ptr<access::PermissionChecker> checker, std::string key);
// Passes only with the scope "all".
GrantCheck RequireFullScope(std::shared_ptr<access::PermissionChecker> checker, std::string key);
// Passes unless the scope of key for the request's content type is "none".
GrantCheck RequireTypedPermission(std::shared_ptr<access::PermissionChecker> checker, std::string key,
                                  TypeKeyFunc typeKey);

// Articles are checked under the content type key "article".
std::string ArticleTypeKey(const http::Request& r);
// The route's URL parameter "key".
std::string PathTypeKey(const http::Request& r);

// 401 without a user id or for an unknown user, 500 for a lookup failure,
// 403 missing_permission when the check refuses, 500 for any other failure
// of the check; otherwise the caller (user id, grant set, API key id or 0) is
// attached and the next handler runs.
http::Middleware Enforce(std::shared_ptr<access::UserGetter> users, GrantCheck check);

}  // namespace kestrune::api::middleware
