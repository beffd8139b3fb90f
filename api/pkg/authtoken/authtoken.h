#pragma once
// The signed session token: an HS256 JSON Web Token carried in the "jwt"
// cookie or as a Bearer value. Auth signs and checks tokens and revokes them
// by their id; Verifier records a verdict for every request and never
// refuses, Authenticator refuses a request without valid claims. API-key
// requests put their owner's claims into the same verdict slot, so everything
// downstream reads one shape.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/pkg/authtoken/cookie.h"
#include "internal/domain/access/access.h"
#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::pkg::authtoken {

namespace errors = platform::errors;
namespace context = platform::context;
namespace json = platform::json;

// Claim name to JSON value. After Decode every number is a 64-bit float.
using Claims = json::Object;

// The name of the session cookie.
inline constexpr std::string_view CookieName = "jwt";
// Tokens longer than this are refused before any decoding.
inline constexpr size_t MaxTokenBytes = 4096;

extern const errors::Error ErrNoToken;           // "no token found"
extern const errors::Error ErrTokenInvalid;      // "token is invalid"
extern const errors::Error ErrTokenExpired;      // "token is expired"
extern const errors::Error ErrTokenNotYetValid;  // "token is not yet valid"
extern const errors::Error ErrTokenRevoked;      // "token is revoked"

// The user_id claim: present only when it is an integral JSON number from 0
// to 4294967295.
std::optional<uint32_t> UserIDOf(const Claims& claims);

// The list of revoked token ids (kept by the accounts subsystem). Must be
// safe for concurrent calls. Failures are thrown.
using RevocationStore = domain::access::RevocationStore;

class Auth;
using Option = std::function<void(Auth&)>;

Option WithRevocationStore(std::shared_ptr<RevocationStore> store);
// The clock tokens are signed and checked against (the system clock unless
// given).
Option WithClock(std::shared_ptr<const timeutil::Clock> clock);

// One instance for the process; never changed after construction, shared by
// every request.
class Auth {
 public:
  // The secret is taken byte for byte; the options apply in order.
  explicit Auth(std::string secret, std::initializer_list<Option> options = {});

  // Signs a copy of claims, adding iat (now), exp (now plus 24 hours) and jti
  // (26 random base32 characters) where absent. Throws only when a claim
  // cannot be written as JSON.
  std::string Encode(const std::optional<Claims>& claims = std::nullopt) const;
  // The claims of a valid token; throws ErrNoToken, ErrTokenInvalid,
  // ErrTokenExpired, ErrTokenNotYetValid, ErrTokenRevoked, or an error that
  // matches both ErrTokenInvalid and the store's failure.
  Claims Decode(const context::Context& ctx, std::string_view token) const;
  // Decode, with the caller the store read together with the revocation
  // check (see RevocationStore::CheckSession) set in caller, or null.
  Claims Decode(const context::Context& ctx, std::string_view token,
                std::shared_ptr<const domain::access::CallerAccount>& caller) const;
  // Remembers the token's jti as revoked until its exp. Nothing happens for
  // claims without a text jti or without a store; a jti without a numeric exp
  // throws ErrTokenInvalid.
  void Revoke(const context::Context& ctx, const Claims& claims) const;

 private:
  friend Option WithRevocationStore(std::shared_ptr<RevocationStore>);
  friend Option WithClock(std::shared_ptr<const timeutil::Clock>);
  std::string sign(std::string_view input) const;
  void validateTimes(const Claims& claims) const;
  std::shared_ptr<const domain::access::CallerAccount> checkRevocation(const context::Context& ctx,
                                                                       const Claims& claims) const;

  platform::crypto::HmacSha256Key key_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<RevocationStore> revocations_;
};

// The verdict stored for a request.
struct Verdict {
  // Absent when err is set.
  std::shared_ptr<const Claims> claims;
  errors::Error err;
  // The caller read with the claims' check, for the claims' user id: the
  // request's one read of its account and grants. Absent when err is set or
  // none was read.
  std::shared_ptr<const domain::access::CallerAccount> caller;
};

// A context holding the verdict (claims may be absent). A later verdict hides
// an earlier one.
context::Context NewContext(const context::Context& ctx, std::optional<Claims> claims, errors::Error err,
                            std::shared_ptr<const domain::access::CallerAccount> caller = nullptr);
// The stored verdict's error when it has one, else its claims; ErrNoToken
// when there are none or no verdict is stored.
Verdict FromContext(const context::Context& ctx);
// Whether a verdict is stored at all.
bool HasVerdict(const context::Context& ctx);

// The Bearer value of the Authorization header ("bearer " in any letter
// case, then at least one byte, untrimmed), or nothing. Whenever a request
// has one, the token is read from it and never from the cookie.
std::optional<std::string> BearerToken(const http::Request& r);

// Decodes the request's token and stores the verdict; never refuses. A
// request that already holds a verdict (an earlier Verifier, or the claims of
// an API key) passes unchanged, so a repeated Verifier costs nothing.
http::Middleware Verifier(std::shared_ptr<const Auth> auth);
// 401 "You must be logged in to access this resource." without valid claims.
http::Handler Authenticator(http::Handler next);

// The cookie that clears the session cookie.
Cookie ExpiredCookie(bool secure, timeutil::Time now);
Cookie ExpiredCookie(bool secure);

}  // namespace kestrune::api::pkg::authtoken
