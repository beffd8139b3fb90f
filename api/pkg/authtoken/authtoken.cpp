/*
 * Issues and checks JSON Web Tokens signed with HS256 and carries the outcome through the
 * request's context. Encode and Decode both use sign, so a token passes only under the key that
 * issued it. For each request Verifier finds the token, decodes it and stores a verdict, good or
 * bad, without refusing anything itself. Authenticator belongs behind it and answers 401 when the
 * verdict holds an error; with no verdict stored, FromContext reports ErrNoToken, so a route
 * without Verifier refuses everyone.
 */
#include "api/pkg/authtoken/authtoken.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "api/pkg/response/response.h"
#include "platform/compiler/warnings.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/http/header.h"
#include "platform/http/router.h"
#include "platform/random/random.h"

namespace kestrune::api::pkg::authtoken {

const errors::Error ErrNoToken = errors::New("no token found");
const errors::Error ErrTokenInvalid = errors::New("token is invalid");
const errors::Error ErrTokenExpired = errors::New("token is expired");
const errors::Error ErrTokenNotYetValid = errors::New("token is not yet valid");
const errors::Error ErrTokenRevoked = errors::New("token is revoked");

namespace {

namespace encoding = platform::encoding;

constexpr std::string_view kHeaderSegmentJSON = R"({"alg":"HS256","typ":"JWT"})";
// Applies only when the claims given to Encode bring no exp of their own.
constexpr auto kLifetime = std::chrono::hours(24);

struct contextKey {
  using type = Verdict;
};

std::string encodeSegment(std::string_view json) { return encoding::Base64Encode(json, encoding::Base64::RawURL); }

// The JSON value of a segment; throws ErrTokenInvalid when it is not base64url
// without padding or not one JSON document.
json::Value decodeSegment(std::string_view segment) {
  try {
    return json::Parse(encoding::Base64Decode(segment, encoding::Base64::RawURL));
  } catch (const errors::Error&) {
    throw ErrTokenInvalid;
  }
}

// The instant of a numeric claim (its integer part in seconds since the Unix
// epoch); nothing when absent; ErrTokenInvalid for any other type.
std::optional<timeutil::Time> numericDate(const Claims& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->second.IsNumber()) throw ErrTokenInvalid;
  // Truncation drops the fraction: an exp of 1000.9 counts as 1000, so such a token ends slightly
  // early.
  double seconds = std::trunc(it->second.AsNumber());
  // Far-off values saturate instead of overflowing.
  constexpr double kLimit = 1e15;
  // Casting a double outside the range of int64_t is undefined; 1e300 is cut to 1e15, which fits.
  if (seconds > kLimit) seconds = kLimit;
  if (seconds < -kLimit) seconds = -kLimit;
  return timeutil::Time::FromUnix(static_cast<int64_t>(seconds));
}

// A bearer value wins over the cookie even when it turns out to be invalid; the cookie is not
// tried as a second chance. With neither, the empty text makes Decode throw ErrNoToken.
std::string tokenFromRequest(const http::Request& r) {
  if (auto bearer = BearerToken(r)) return *bearer;
  if (auto cookie = RequestCookie(r, CookieName)) return *cookie;
  return "";
}

}  // namespace

std::optional<uint32_t> UserIDOf(const Claims& claims) {
  auto it = claims.find("user_id");
  if (it == claims.end() || !it->second.IsNumber()) return std::nullopt;
  double d = it->second.AsNumber();
  // The range is tested before the cast, in a form that a NaN fails as well. 7 passes, while -1,
  // 7.5 and 4294967296 give nothing instead of a rounded or wrapped id.
  if (!(d >= 0 && d <= 4294967295.0) || std::trunc(d) != d) return std::nullopt;
  return static_cast<uint32_t>(d);
}

Option WithRevocationStore(std::shared_ptr<RevocationStore> store) {
  return [store = std::move(store)](Auth& a) { a.revocations_ = store; };
}

Option WithClock(std::shared_ptr<const timeutil::Clock> clock) {
  return [clock = std::move(clock)](Auth& a) { a.clock_ = clock; };
}

// Options run after the members have their defaults, so WithClock replaces the default clock.
// Without WithRevocationStore, revocations_ stays null and revocation is neither checked nor
// recorded.
Auth::Auth(std::string secret, std::initializer_list<Option> options) : key_(secret), clock_(timeutil::DefaultClock()) {
  for (const auto& option : options) option(*this);
}

std::string Auth::sign(std::string_view input) const {
  return encoding::Base64Encode(key_.Sum(input), encoding::Base64::RawURL);
}

std::string Auth::Encode(const std::optional<Claims>& claims) const {
  // Claims the caller supplies are kept and only missing ones are filled in. Both times come from
  // one clock reading, so a filled exp is exactly 86400 seconds after a filled iat. The jti is
  // what Revoke and checkRevocation identify the token by.
  Claims c = claims ? *claims : Claims{};
  timeutil::Time now = clock_->Now();
  if (!c.contains("iat")) c["iat"] = json::Value(now.Unix());
  if (!c.contains("exp")) c["exp"] = json::Value(now.Add(kLifetime).Unix());
  // 16 random bytes give 26 characters of A-Z and 2-7 (128 bits).
  if (!c.contains("jti")) c["jti"] = json::Value(encoding::Base32Encode(platform::random::Bytes(16), false));
  std::string payload = json::Marshal(json::Value(std::move(c)));
  // The signature covers the two encoded segments and the dot between them, the same bytes Decode
  // passes to sign.
  std::string unsigned_token = encodeSegment(kHeaderSegmentJSON) + "." + encodeSegment(payload);
  return unsigned_token + "." + sign(unsigned_token);
}

Claims Auth::Decode(const context::Context& ctx, std::string_view token) const {
  std::shared_ptr<const domain::access::CallerAccount> caller;
  return Decode(ctx, token, caller);
}

// The order of checks matters: size and shape, then the algorithm, the signature, the payload and
// its times, and the revocation store last. No claim is read before the signature matches, and the
// store is not asked about forged or expired tokens. caller stays null when this throws, and can
// be null on success too.
Claims Auth::Decode(const context::Context& ctx, std::string_view token,
                    std::shared_ptr<const domain::access::CallerAccount>& caller) const {
  caller = nullptr;
  if (token.empty()) throw ErrNoToken;
  if (token.size() > MaxTokenBytes) throw ErrTokenInvalid;
  auto first = token.find('.');
  if (first == std::string_view::npos) throw ErrTokenInvalid;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required: a.b fails the first test and a.b.c.d the second.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) throw ErrTokenInvalid;
  std::string_view head = token.substr(0, first);
  std::string_view body = token.substr(first + 1, second - first - 1);
  std::string_view signature = token.substr(second + 1);

  json::Value header = decodeSegment(head);
  // Member names match without regard to case, as a struct decoder matches
  // them; a header that is not an object, or whose members have the wrong
  // types, does not decode.
  if (!header.IsObject() && !header.IsNull()) throw ErrTokenInvalid;
  std::string alg;
  if (header.IsObject()) {
    for (std::string_view member : {"alg", "typ"}) {
      const json::Value* v = header.FindFold(member);
      if (v && !v->IsString() && !v->IsNull()) throw ErrTokenInvalid;
    }
    if (const json::Value* v = header.FindFold("alg"); v && v->IsString()) alg = v->AsString();
  }
  // alg is still empty when the header is null or has no such member, so those are refused here
  // too. Only the member's name ignores case; the value hs256 does not pass.
  if (alg != "HS256") throw ErrTokenInvalid;

  std::string expected = sign(token.substr(0, second));
  // The encoded texts are compared, not the decoded bytes, so a different base64 spelling of the
  // right signature is refused. The constant-time comparison does not reveal how much of a guess
  // was right.
  if (!platform::crypto::ConstantTimeEqual(expected, signature)) throw ErrTokenInvalid;

  json::Value payload = decodeSegment(body);
  if (!payload.IsObject()) throw ErrTokenInvalid;
  Claims claims = payload.AsObject();

  validateTimes(claims);
  caller = checkRevocation(ctx, claims);
  return claims;
}

void Auth::validateTimes(const Claims& claims) const {
  timeutil::Time now = clock_->Now();
  auto exp = numericDate(claims, "exp");
  if (!exp) throw ErrTokenInvalid;
  // The expiry itself is already too late, while the nbf instant is already valid: with nbf 500
  // and exp 1000, a token works from 500 until just before 1000.
  if (!now.Before(*exp)) throw ErrTokenExpired;
  auto nbf = numericDate(claims, "nbf");
  if (nbf && now.Before(*nbf)) throw ErrTokenNotYetValid;
}

std::shared_ptr<const domain::access::CallerAccount> Auth::checkRevocation(const context::Context& ctx,
                                                                           const Claims& claims) const {
  auto it = claims.find("jti");
  // A token without jti cannot be looked up, so it passes with no caller, and access::LoadUser
  // then reads the account by its other paths.
  if (it == claims.end()) return nullptr;
  if (!it->second.IsString()) throw ErrTokenInvalid;
  if (!revocations_) return nullptr;
  RevocationStore::SessionCheck check;
  try {
    // The caller is read with the revocation, in the same statement, for
    // the readers of the claims further on.
    check = revocations_->CheckSession(ctx, it->second.AsString(), UserIDOf(claims));
  } catch (const std::exception& e) {
    errors::Error cause = errors::From(e);
    // When the store fails, the token is refused, because it might have been revoked. The cause
    // stays in the text and is passed along with ErrTokenInvalid.
    throw errors::WithText(ErrTokenInvalid.Text() + ": " + cause.Text(), ErrTokenInvalid, cause);
  }
  if (check.Revoked) throw ErrTokenRevoked;
  return check.Caller;
}

void Auth::Revoke(const context::Context& ctx, const Claims& claims) const {
  auto it = claims.find("jti");
  // Without an id or a store there is nothing to record, and the call returns quietly.
  if (it == claims.end() || !it->second.IsString() || !revocations_) return;
  auto exp = numericDate(claims, "exp");
  if (!exp) throw ErrTokenInvalid;
  // The expiry goes along because from that instant validateTimes refuses the token anyway.
  revocations_->Revoke(ctx, it->second.AsString(), *exp);
}

context::Context NewContext(const context::Context& ctx, std::optional<Claims> claims, errors::Error err,
                            std::shared_ptr<const domain::access::CallerAccount> caller) {
  Verdict v;
  if (claims) v.claims = std::make_shared<const Claims>(std::move(*claims));
  v.err = std::move(err);
  // A refused token must not bring an account with it, so the caller is dropped whenever there is
  // an error.
  if (!v.err) v.caller = std::move(caller);
  return context::WithValue<contextKey>(ctx, std::move(v));
}

// The result holds either claims or an error, not both and not neither: a stored error hides the
// claims, and a verdict with neither reads as ErrNoToken.
Verdict FromContext(const context::Context& ctx) {
  const Verdict* v = ctx.Value<contextKey>();
  if (!v) return Verdict{nullptr, ErrNoToken, nullptr};
  if (v->err) return Verdict{nullptr, v->err, nullptr};
  if (v->claims) return Verdict{v->claims, {}, v->caller};
  return Verdict{nullptr, ErrNoToken, nullptr};
}

bool HasVerdict(const context::Context& ctx) { return ctx.Value<contextKey>() != nullptr; }

std::optional<std::string> BearerToken(const http::Request& r) {
  std::string value = r.Header.Get("Authorization");
  // The prefix is seven characters including the space, matched in any case: BEARER abc gives abc.
  // A value of just the prefix counts as no bearer token, so the cookie is tried.
  if (value.size() > 7 && http::EqualFoldASCII(std::string_view(value).substr(0, 7), "bearer ")) {
    return value.substr(7);
  }
  return std::nullopt;
}

http::Middleware Verifier(std::shared_ptr<const Auth> auth) {
  return [auth = std::move(auth)](http::Handler next) -> http::Handler {
    return [auth, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // An earlier verdict is kept, so nested Verifiers decode the token and ask the store once.
      // It also means that a second one with a different Auth does not check again.
      if (HasVerdict(r.Context())) {
        next(w, r);
        return;
      }
      std::optional<Claims> claims;
      errors::Error err;
      std::shared_ptr<const domain::access::CallerAccount> caller;
      try {
        claims = auth->Decode(r.Context(), tokenFromRequest(r), caller);
      } catch (const std::exception& e) {
        // The verdict records the refusal; Authenticator answers it.
        err = errors::From(e);
      }
      // If Decode threw, claims is still empty and the verdict carries only err. The verdict
      // travels in the new request; r keeps its old context.
      http::Request verified = r.WithContext(NewContext(r.Context(), std::move(claims), err, std::move(caller)));
      next(w, verified);
    };
  };
}

http::Handler Authenticator(http::Handler next) {
  // Runs once when the route is wrapped, not on each request.
  http::NoteRoute("signed-in", "required");
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (FromContext(r.Context()).err) {
      http::Error(w, response::LoginRequired, 401);
      return;
    }
    next(w, r);
  };
}

// Browsers replace a cookie only when its name, domain and path match the stored one, so Name and
// Path here must equal those the session cookie was set with, or it stays in place.
Cookie ExpiredCookie(bool secure, timeutil::Time now) {
  Cookie c;
  c.Name = std::string(CookieName);
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  c.Path = "/";
  KESTRUNE_GCC12_STRING_RESTRICT_END
  c.Expires = now;
  c.MaxAge = -1;
  c.HttpOnly = true;
  c.SameSite = SameSite::Lax;
  c.Secure = secure;
  return c;
}

Cookie ExpiredCookie(bool secure) { return ExpiredCookie(secure, timeutil::Now()); }

}  // namespace kestrune::api::pkg::authtoken
