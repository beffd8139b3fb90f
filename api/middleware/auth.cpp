/*
 * Wraps HTTP handlers in checks that settle who is calling, and either refuses a request with 401,
 * 403 or 500 or passes it on. An API key is turned into the same claims a session token yields, so
 * the token-version and verification checks need no case of their own for keys. What one step
 * learns reaches the next through the request context: APIKeyAuth stores the key's id and name
 * there, and RejectAPIKey and OptionalAccess read the id, so they belong after it.
 */
#include "api/middleware/auth.h"

#include "api/middleware/internal.h"
#include "api/pkg/authtoken/authtoken.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/response/response.h"
#include "platform/http/router.h"
#include "platform/text/text.h"

namespace kestrune::api::middleware {

namespace authtoken = pkg::authtoken;
namespace claims = pkg::claims;
namespace response = pkg::response;
namespace errors = platform::errors;

namespace {

// Context values are looked up by type, so two separate tags keep the id and the name apart; being
// local to this file, they are reachable only through the two accessors below.
struct apiKeyIdContextKey {
  using type = uint32_t;
};
struct apiKeyNameContextKey {
  using type = std::string;
};

// The key text of a Bearer value that carries the key prefix; the Bearer
// value is the token reader's, so a key and a session token are told apart
// in the same header alike.
std::optional<std::string> bearerAPIKey(const http::Request& r) {
  std::optional<std::string> value = authtoken::BearerToken(r);
  if (!value) return std::nullopt;
  // Trimming comes before the prefix test, so extra blanks do not hide a key. The test is
  // case-sensitive: a value with the prefix in capitals is left to be judged as a session token.
  std::string_view key = platform::text::TrimSpace(*value);
  if (!key.starts_with(APIKeyPrefix)) return std::nullopt;
  return std::string(key);
}

// Claims of the same shape Decode gives, so the readers of claims and the
// current-token check treat key requests like sessions.
authtoken::Claims sessionClaimsFor(const user::User& owner) {
  authtoken::Claims c;
  // Claims hold JSON numbers; a double represents integers exactly up to 2^53.
  c["user_id"] = platform::json::Value(static_cast<double>(owner.ID));
  c["token_version"] = platform::json::Value(static_cast<double>(owner.TokenVersion));
  return c;
}

// Only the invalid-key error becomes 401. Any other failure is 500, so an outage does not tell a
// client that its key is bad.
void writeAPIKeyError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, apikey::ErrAPIKeyInvalid)) {
    http::Error(w, response::LoginRequired, 401);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

// verified is true only when account is set; an unverified user has the account but false.
// OptionalAccess relies on this when it dereferences account.
struct verifiedAccountResult {
  std::optional<user::User> account;
  bool verified = false;
};

// The signed-in user with a current token, or anonymous; throws lookup
// failures other than an unknown user.
verifiedAccountResult verifiedAccount(access::UserGetter& users, const http::Request& r) {
  auto id = claims::UserId(r);
  if (!id) return {};
  user::User u;
  try {
    u = access::LoadUser(users, r, *id);
  } catch (const errors::Error& err) {
    if (errors::Is(err, user::ErrUserNotFound)) return {};
    throw;
  }
  auto version = claims::TokenVersion(r);
  // A missing version claim counts as stale, the same as one that differs.
  if (!version || *version != u.TokenVersion) return {};
  // Copied out first, because the return moves u into the result.
  bool verified = u.IsVerified;
  return {std::move(u), verified};
}

}  // namespace

std::optional<uint32_t> APIKeyIDFrom(const http::Request& r) {
  if (const uint32_t* id = r.Context().Value<apiKeyIdContextKey>()) return *id;
  return std::nullopt;
}

std::string APIKeyNameFrom(const http::Request& r) {
  if (const std::string* name = r.Context().Value<apiKeyNameContextKey>()) return *name;
  return "";
}

http::Middleware APIKeyAuth(std::shared_ptr<APIKeyAuthenticator> keys, http::Middleware limiter) {
  return [keys = std::move(keys), limiter = std::move(limiter)](http::Handler next) -> http::Handler {
    http::NoteRoute("api-key", "authenticated");
    // Built once per wrapped handler, not per request. The limiter gets a copy of next, since next
    // itself is moved below to serve requests without a key; an empty limiter leaves keys
    // unlimited.
    http::Handler limited = limiter ? limiter(next) : next;
    return [keys, next = std::move(next), limited = std::move(limited)](http::ResponseWriter& w, http::Request& r) {
      auto key = bearerAPIKey(r);
      if (!key) {
        next(w, r);
        return;
      }
      AuthenticatedKey found;
      try {
        found = keys->AuthenticateAPIKey(r.Context(), *key);
      } catch (const std::exception& e) {
        // The key's refusal is this middleware's own answer, ahead of any
        // family's table.
        writeAPIKeyError(w, errors::From(e));
        return;
      }
      // The owner and its grants as the key's statement read them: the
      // checks further on read nothing more.
      auto owner = std::make_shared<domain::access::CallerAccount>();
      owner->UserID = found.Owner.ID;
      owner->Account = found.Owner;
      owner->Grants = found.OwnerGrants;
      auto ctx = authtoken::NewContext(r.Context(), sessionClaimsFor(found.Owner), {}, std::move(owner));
      ctx = platform::context::WithValue<apiKeyIdContextKey>(ctx, found.Key.ID);
      ctx = platform::context::WithValue<apiKeyNameContextKey>(ctx, found.Key.Name);
      // A new request carries the extended context down the chain, while r keeps its old one.
      http::Request authenticated = r.WithContext(std::move(ctx));
      // Refused keys have returned above and never reach the limiter, which can already see the
      // key's id in the context.
      limited(w, authenticated);
    };
  };
}

http::Handler RequireSession(http::Handler next) {
  http::NoteRoute("session-only", "true");
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (bearerAPIKey(r)) {
      http::Error(w, response::SessionRequired, 403);
      return;
    }
    next(w, r);
  };
}

http::Handler RejectAPIKey(http::Handler next) {
  http::NoteRoute("session-only", "true");
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The test is the id left by APIKeyAuth, not the header, so this check has an effect only
    // behind that middleware.
    if (APIKeyIDFrom(r)) {
      http::Error(w, response::LoginRequired, 401);
      return;
    }
    next(w, r);
  };
}

http::Handler RequireSignedIn(http::Handler next) { return authtoken::Authenticator(std::move(next)); }

http::Middleware RequireCurrentToken(std::shared_ptr<access::UserGetter> users) {
  return [users = std::move(users)](http::Handler next) -> http::Handler {
    return [users, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // The held request, not r, must go to next: it lets later checks reuse the user looked up
      // here.
      http::Request held = access::WithCurrentUser(r);
      auto u = detail::ResolveCurrentUser(*users, w, held);
      // The refusal has already been written by ResolveCurrentUser, so nothing more may be sent.
      if (!u) return;
      auto version = claims::TokenVersion(held);
      if (!version || *version != u->TokenVersion) {
        http::Error(w, response::LoginRequired, 401);
        return;
      }
      next(w, held);
    };
  };
}

// Token versions are not compared here; a chain that must refuse stale tokens also needs
// RequireCurrentToken.
http::Middleware RequireVerifiedUser(std::shared_ptr<access::UserGetter> users) {
  return [users = std::move(users)](http::Handler next) -> http::Handler {
    return [users, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      http::Request held = access::WithCurrentUser(r);
      auto u = detail::ResolveCurrentUser(*users, w, held);
      if (!u) return;
      if (!u->IsVerified) {
        http::Error(w, response::VerificationRequired, 403);
        return;
      }
      next(w, held);
    };
  };
}

http::Middleware OptionalAccess(std::shared_ptr<access::UserGetter> users,
                                std::shared_ptr<access::PermissionChecker> permissions) {
  return [users = std::move(users), permissions = std::move(permissions)](http::Handler next) -> http::Handler {
    return [users, permissions, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      http::Request held = access::WithCurrentUser(r);
      verifiedAccountResult found;
      try {
        found = verifiedAccount(*users, held);
      } catch (const std::exception&) {
        http::Error(w, response::InternalError, 500);
        return;
      }
      // No claims, an unknown user, a stale token and an unverified account all end here. The
      // claims stay in the context, so handlers must judge by the attached caller, not by the
      // claims.
      if (!found.verified) {
        next(w, held);
        return;
      }
      access::ContentCaller caller;
      try {
        caller.Grants = access::LoadGrants(*permissions, held, *found.account);
      } catch (const std::exception&) {
        http::Error(w, response::InternalError, 500);
        return;
      }
      caller.UserID = found.account->ID;
      // Zero stands for a caller without a key.
      caller.APIKeyID = APIKeyIDFrom(held).value_or(0);
      http::Request attached = held.WithContext(access::WithCaller(held.Context(), std::move(caller)));
      next(w, attached);
    };
  };
}

namespace detail {

// For "[::1]:8080" the bracket closes at 4, so the host is the three characters from 1, "::1", and
// the port starts at 6. The port is not checked to be a number and may be empty.
std::optional<HostPort> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    std::string_view port = addr.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(port)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  // A bare "::1" would otherwise split at its last colon into ":" and "1".
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string HostOf(std::string_view addr) {
  if (auto hp = SplitHostPort(addr)) return hp->host;
  return std::string(addr);
}

// An empty result means the answer is already written: 401 without a user id or for an unknown
// user, 500 for any other failure. Callers must then just return.
std::optional<user::User> ResolveCurrentUser(access::UserGetter& users, http::ResponseWriter& w,
                                             const http::Request& r) {
  auto id = claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return std::nullopt;
  }
  try {
    return access::LoadUser(users, r, *id);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    if (errors::Is(err, user::ErrUserNotFound)) {
      http::Error(w, response::LoginRequired, 401);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace kestrune::api::middleware
