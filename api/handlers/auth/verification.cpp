/*
 * Confirms a new account by its code, or deletes the account while it is still unverified. Both
 * handlers take the user from the request's claims, never from the body, so they need the router's
 * authentication in front of them. Refusals by the use cases leave as exceptions and are answered
 * by the table in detail.
 */
#include "api/handlers/auth/auth.h"
#include "api/handlers/auth/internal.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/publicuser/publicuser.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::auth {

namespace response = pkg::response;
namespace validator = pkg::validator;
namespace user = domain::user;

namespace {

// Shared by the wrong and the expired code, which the answer therefore does not tell apart.
constexpr std::string_view kCodeRefused = "The verification code is invalid or has expired.";
constexpr std::string_view kAlreadyVerified = "This account is already verified and cannot be cancelled this way.";
constexpr std::string_view kCancelled = "Registration cancelled! Account deleted and HTTPonly jwt cookie cleared";

struct VerifyCredentials {
  std::string Code;

  static constexpr std::string_view ValidationName = "VerifyCredentials";
  void ValidationFields(validator::Fields& f) const { f.Add("Code", Code, "required"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("code", Code); }
};

}  // namespace

namespace detail {

// Verification and its cancellation: the first row the error is, or wraps,
// wins.
const std::vector<response::ErrorAnswer>& verificationErrors() {
  // An account that no longer exists is answered like a missing login, since the token then points
  // to nobody.
  static const std::vector<response::ErrorAnswer> rows = {
      {user::ErrUserNotFound, 401, response::LoginRequired},
      {user::ErrInvalidVerificationCode, 403, kCodeRefused},
      {user::ErrVerificationCodeExpired, 403, kCodeRefused},
      {user::ErrAlreadyVerified, 403, kAlreadyVerified},
  };
  return rows;
}

}  // namespace detail

void VerificationHandler::Verify(http::ResponseWriter& w, http::Request& r) const {
  VerifyCredentials creds;
  if (!pkg::decode::DecodeAndValidate(w, r, creds)) return;
  // Read after the body, so a malformed body is answered with 400 before the claims are looked at.
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  user::User verified = VerifyUseCase->Verify(r.Context(), *id, creds.Code);
  response::WriteJSONOrInternalError(w, 200, pkg::publicuser::FromUser(verified));
}

void VerificationHandler::CancelRegistration(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // Throws for an account that is already verified; the cookie is then left alone and the user
  // stays signed in.
  CancelUseCase->CancelRegistration(r.Context(), *id);
  // Has to come before the message: the cookie is cleared by a header, and headers must be set
  // before the body is written.
  removeJwtCookie(w, IsProduction);
  detail::writeMessage(w, kCancelled);
}

}  // namespace kestrune::api::handlers::auth
