/*
 * Answers the two steps of a password reset: a request for a mailed code, and the confirmation
 * that trades the code for a new password. Each handler decodes and validates its body, calls its
 * use case and writes a fixed message. Failures of the use cases are not caught here; they leave
 * the handler as exceptions, and the confirmation's are turned into answers by the table in detail
 * that the router attaches to its route.
 */
#include "api/handlers/auth/internal.h"
#include "api/handlers/auth/recovery.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::auth {

namespace response = pkg::response;
namespace validator = pkg::validator;
namespace user = domain::user;

namespace {

constexpr std::string_view kResetRequested =
    "If an account exists for that email, a password reset link has been sent.";
constexpr std::string_view kResetDone = "Your password has been reset. You can now log in.";
// One wording for a wrong and an expired code, so the answer does not tell which of the two it
// was.
constexpr std::string_view kResetCodeRefused = "The password reset code is invalid or has expired.";
// The limit counts bytes, not characters: 25 characters of three bytes each make 75 and are
// refused.
constexpr std::string_view kPasswordTooLong = "The password must be 72 bytes or fewer.";

struct RequestPasswordResetCredentials {
  std::string Email;

  static constexpr std::string_view ValidationName = "RequestPasswordResetCredentials";
  void ValidationFields(validator::Fields& f) const { f.Add("Email", Email, "required,inviteemail"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("email", Email); }
};

struct ResetPasswordCredentials {
  std::string Email;
  std::string Code;
  std::string Password;

  static constexpr std::string_view ValidationName = "ResetPasswordCredentials";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Email", Email, "required,inviteemail");
    f.Add("Code", Code, "required");
    // The tags set no upper bound; a password that is too long is reported by the use case and
    // answered through the table.
    f.Add("Password", Password, "required,min=8,nonul");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("email", Email);
    o.Field("code", Code);
    o.Field("password", Password);
  }
};

}  // namespace

namespace detail {

const std::vector<response::ErrorAnswer>& passwordResetErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {user::ErrInvalidResetCode, 403, kResetCodeRefused},
      {user::ErrResetCodeExpired, 403, kResetCodeRefused},
      {user::ErrPasswordTooLong, 400, kPasswordTooLong},
  };
  return rows;
}

}  // namespace detail

void PasswordResetHandler::RequestPasswordReset(http::ResponseWriter& w, http::Request& r) const {
  RequestPasswordResetCredentials creds;
  if (!pkg::decode::DecodeAndValidate(w, r, creds)) return;
  // Whatever the use case finds out about the address, nothing comes back from it here, so the
  // message below cannot differ between known and unknown addresses.
  RequestPasswordResetUseCase->RequestPasswordReset(r.Context(), creds.Email);
  detail::writeMessage(w, kResetRequested);
}

void PasswordResetHandler::ResetPassword(http::ResponseWriter& w, http::Request& r) const {
  ResetPasswordCredentials creds;
  if (!pkg::decode::DecodeAndValidate(w, r, creds)) return;
  // A refused code or password throws past the next line, so the message is written only after the
  // reset went through.
  ResetPasswordUseCase->ResetPassword(r.Context(), creds.Email, creds.Code, creds.Password);
  detail::writeMessage(w, kResetDone);
}

}  // namespace kestrune::api::handlers::auth
