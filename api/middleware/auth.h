#pragma once
// The middleware that establish who is calling: API keys for programs, the
// exclusion of API keys from session-only routes, the presence of valid
// claims, a token still current for an existing user, a verified account, and
// the caller of routes that also serve anonymous readers.
//
// The usual session-only chain is RequireSession, Verifier, AuditContext,
// RequireSignedIn, Authenticator, RequireCurrentToken, RequireVerifiedUser,
// then a permission middleware; groups open to API keys run Verifier, then
// APIKeyAuth, then the same checks without RequireSession.
//
// The account and its grants that these checks and the permission
// middleware decide on are the caller the verdict holds: read by the
// verifier in the statement that checks the session's revocation, or by
// APIKeyAuth in the one that reads the key, once per request. Only a request
// whose verdict holds none (a store that reads revocations alone) asks the
// account services, and only there does a lookup fail on its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/pkg/access/access.h"
#include "internal/domain/access/access.h"
#include "internal/domain/apikey/apikey.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::middleware {

namespace http = platform::http;
namespace context = platform::context;
namespace access = pkg::access;
namespace apikey = domain::apikey;
namespace user = domain::user;

using domain::access::APIKeyAuthenticator;
using domain::access::APIKeyPrefix;
using domain::access::AuthenticatedKey;

// For a Bearer value with the key prefix: authenticates the key, replaces the
// verdict by the owner's claims, stores the key's id and name and runs the
// rest of the chain behind limiter (so only key requests count against it).
// An unknown key answers 401, a lookup failure 500. Other requests pass
// unchanged, outside the limiter. Build one instance and share it.
http::Middleware APIKeyAuth(std::shared_ptr<APIKeyAuthenticator> keys, http::Middleware limiter);

// 403 "This action needs a real session." for a Bearer value with the key
// prefix, valid or not. Reads only the header, so it may run first.
http::Handler RequireSession(http::Handler next);
// 401 for a request that APIKeyAuth authenticated earlier in the chain.
http::Handler RejectAPIKey(http::Handler next);
// 401 without valid claims (as Authenticator).
http::Handler RequireSignedIn(http::Handler next);
// 401 unless the claims name an existing user whose stored token version
// equals the claim; 500 when the lookup fails.
http::Middleware RequireCurrentToken(std::shared_ptr<access::UserGetter> users);
// 401 as above for a missing user; 403 "You must verify your account to
// access this resource." for an unverified one.
http::Middleware RequireVerifiedUser(std::shared_ptr<access::UserGetter> users);
// Attaches the caller for a signed-in, verified user with a current token;
// anyone else passes as anonymous. A lookup failure answers 500.
http::Middleware OptionalAccess(std::shared_ptr<access::UserGetter> users,
                                std::shared_ptr<access::PermissionChecker> permissions);

// The id of the API key that authenticated the request, if one did.
std::optional<uint32_t> APIKeyIDFrom(const http::Request& r);
// That key's name; empty when none.
std::string APIKeyNameFrom(const http::Request& r);

}  // namespace kestrune::api::middleware
