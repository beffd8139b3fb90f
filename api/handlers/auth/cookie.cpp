/*
 * Signs a user's ID and token version into a token, stores it as the session cookie, and clears
 * that cookie again on request. The cookie is built only after signing succeeds, so a signing
 * failure leaves no cookie behind.
 */
#include "api/handlers/auth/auth.h"
#include "api/handlers/auth/internal.h"
#include "platform/compiler/warnings.h"

namespace kestrune::api::handlers::auth {

namespace timeutil = platform::timeutil;

inline constexpr auto kSessionLifetime = std::chrono::hours(24);

namespace detail {
// Sentinel matched through errors::Is by the sign-in error writers, which test it first.
const platform::errors::Error ErrSessionNotSigned = platform::errors::New("the session token cannot be signed");
}  // namespace detail

void setJwtCookie(http::ResponseWriter& w, const authtoken::Auth& token, bool secure, const domain::user::User& u) {
  std::string signed_;
  try {
    signed_ = token.Encode(authtoken::Claims{{"user_id", static_cast<double>(u.ID)},
                                             {"token_version", static_cast<double>(u.TokenVersion)}});
  } catch (const std::exception& e) {
    platform::errors::Error cause = platform::errors::From(e);
    // Wraps both the sentinel and the cause, so callers can match the sentinel while the text
    // keeps the reason.
    throw platform::errors::WithText(detail::ErrSessionNotSigned.Text() + ": " + cause.Text(),
                                     detail::ErrSessionNotSigned, cause);
  }
  authtoken::Cookie c;
  c.Name = std::string(authtoken::CookieName);
  c.Value = std::move(signed_);
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  c.Path = "/";
  KESTRUNE_GCC12_STRING_RESTRICT_END
  c.Expires = timeutil::Now().Add(kSessionLifetime);
  // HttpOnly keeps the token out of reach of page scripts.
  c.HttpOnly = true;
  c.Secure = secure;
  c.SameSite = authtoken::SameSite::Lax;
  authtoken::SetCookie(w, c);
}

void removeJwtCookie(http::ResponseWriter& w, bool secure) {
  authtoken::SetCookie(w, authtoken::ExpiredCookie(secure));
}

}  // namespace kestrune::api::handlers::auth
