#pragma once
// The caller of a request as the permission checks resolved it, the
// per-request holder that lets several middleware share one lookup of the
// signed-in user, the refusal for a missing permission, and the two account
// services these rest on (implemented by the accounts subsystem).
#include <cstdint>
#include <string_view>

#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::pkg::access {

namespace http = platform::http;
namespace context = platform::context;
namespace errors = platform::errors;
namespace role = domain::role;
namespace user = domain::user;

// The caller attached by a permission middleware (or by the optional-access
// middleware for a signed-in, verified user). The zero value is anonymous.
struct ContentCaller {
  // 0 for an anonymous caller.
  uint32_t UserID = 0;
  // The permissions of the user's role with the owner flag; empty when
  // anonymous.
  role::GrantSet Grants;
  // The API key that authenticated the request; 0 for a session.
  uint32_t APIKeyID = 0;
};

// The user lookup the middleware receive.
class UserGetter {
 public:
  virtual ~UserGetter() = default;
  // The user, or throws user::ErrUserNotFound or a storage error.
  virtual user::User GetUser(const context::Context& ctx, uint32_t id) = 0;
};

// The permission check behind every permission middleware. A
// MissingPermissionError is thrown when the scope does not suffice.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  // The grant set of the user's role (empty without a role or when the role
  // no longer exists).
  virtual role::GrantSet Grants(const context::Context& ctx, const user::User& u) = 0;
  // The grant set unless the scope of key (for typeKey when not empty) is
  // "none".
  virtual role::GrantSet RequireFor(const context::Context& ctx, std::string_view key, std::string_view typeKey,
                                    const user::User& u) = 0;
  virtual role::GrantSet Require(const context::Context& ctx, std::string_view key, const user::User& u) = 0;
  // The grant set only when the scope of key is "all".
  virtual role::GrantSet RequireAll(const context::Context& ctx, std::string_view key, const user::User& u) = 0;
};

context::Context WithCaller(const context::Context& ctx, ContentCaller caller);
// The stored caller, or the zero caller.
ContentCaller CallerOf(const http::Request& r);

// The request itself when it already holds a user holder, else a copy whose
// context holds a fresh one.
http::Request WithCurrentUser(const http::Request& r);
// GetUser of users for id, asked at most once per request and id when the
// request holds a holder (a failure is remembered as well); throws what
// GetUser throws.
user::User LoadUser(UserGetter& users, const http::Request& r, uint32_t id);

// 403 "missing_permission" with X-Missing-Permission naming key.
void WriteMissingPermission(http::ResponseWriter& w, std::string_view key);
// Writes the 403 refusal and gives true when err is or wraps a
// MissingPermissionError; otherwise writes nothing and gives false.
bool WriteIfMissingPermission(http::ResponseWriter& w, const errors::Error& err);

}  // namespace kestrune::api::pkg::access
