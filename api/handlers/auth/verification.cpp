#include "api/handlers/auth/auth.h"
#include "api/handlers/auth/internal.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/publicuser/publicuser.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::auth {

namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace user = domain::user;

namespace {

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

void VerificationHandler::Verify(http::ResponseWriter& w, http::Request& r) const {
  VerifyCredentials creds;
  if (!pkg::decode::DecodeAndValidate(w, r, creds)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  user::User verified;
  try {
    verified = VerifyUseCase->Verify(r.Context(), *id, creds.Code);
  } catch (...) {
    auto err = errors::FromCurrentException();
    if (errors::Is(err, user::ErrUserNotFound)) {
      http::Error(w, response::LoginRequired, 401);
    } else if (errors::Is(err, user::ErrInvalidVerificationCode) || errors::Is(err, user::ErrVerificationCodeExpired)) {
      http::Error(w, kCodeRefused, 403);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return;
  }
  response::WriteJSONOrInternalError(w, 200, pkg::publicuser::FromUser(verified));
}

void VerificationHandler::CancelRegistration(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  try {
    CancelUseCase->CancelRegistration(r.Context(), *id);
  } catch (...) {
    auto err = errors::FromCurrentException();
    if (errors::Is(err, user::ErrUserNotFound)) {
      http::Error(w, response::LoginRequired, 401);
    } else if (errors::Is(err, user::ErrAlreadyVerified)) {
      http::Error(w, kAlreadyVerified, 403);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return;
  }
  removeJwtCookie(w, IsProduction);
  detail::writeMessage(w, kCancelled);
}

}  // namespace kestrune::api::handlers::auth
