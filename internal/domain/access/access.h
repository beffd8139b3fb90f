#pragma once
// What the use cases and the HTTP layer share about the caller of a request:
// the caller as the permission checks resolved it, and the account services
// the permission checks rest on (implemented by the accounts use cases,
// called by the middleware). They live here, below both, so that use cases
// never reach up into the HTTP layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/access/caller.h"
#include "internal/domain/apikey/apikey.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::access {

namespace context = platform::context;
namespace errors = platform::errors;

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

// The rules of every permission check, on a grant set already resolved:
// held unless the scope of key (for typeKey when not empty) is "none", or
// only when it is "all". A MissingPermissionError names the plain key,
// never the typed one.
inline role::GrantSet RequireFor(role::GrantSet held, std::string_view key, std::string_view typeKey) {
  if (held.ScopeFor(key, typeKey) == role::ScopeNone)
    throw errors::Make<role::MissingPermissionError>(std::string(key));
  return held;
}
inline role::GrantSet RequireAll(role::GrantSet held, std::string_view key) {
  if (held.ScopeFor(key) != role::ScopeAll) throw errors::Make<role::MissingPermissionError>(std::string(key));
  return held;
}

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

// The text an API key begins with.
inline constexpr std::string_view APIKeyPrefix = "ktrn_";

struct AuthenticatedKey {
  apikey::APIKey Key;
  user::User Owner;
  // The grants of the owner's role, read with the key.
  role::GrantSet OwnerGrants;
};

// API-key authentication (implemented by the accounts subsystem).
class APIKeyAuthenticator {
 public:
  virtual ~APIKeyAuthenticator() = default;
  // The active key and its verified owner; throws apikey::ErrAPIKeyInvalid for
  // an unknown, revoked or expired key or a missing or unverified owner, any
  // other error for a lookup failure.
  virtual AuthenticatedKey AuthenticateAPIKey(const context::Context& ctx, std::string_view key) = 0;
};

// The revoked sign-in tokens the token verifier consults (implemented by the
// session use case).
class RevocationStore {
 public:
  virtual ~RevocationStore() = default;
  virtual bool IsRevoked(const context::Context& ctx, std::string_view id) = 0;
  // Remembers id as revoked until expiry.
  virtual void Revoke(const context::Context& ctx, std::string_view id, platform::timeutil::Time expiry) = 0;

  // What the verifier asks of a token: whether id is revoked and, for the
  // token's userID, the caller, in one read where the store can give both
  // (caller is then set). A store that keeps only revocations answers the
  // first part and leaves the caller to the account services.
  struct SessionCheck {
    bool Revoked = false;
    std::shared_ptr<const CallerAccount> Caller;
  };
  virtual SessionCheck CheckSession(const context::Context& ctx, std::string_view id, std::optional<uint32_t> userID) {
    (void)userID;
    return SessionCheck{IsRevoked(ctx, id), nullptr};
  }
};

}  // namespace kestrune::domain::access
