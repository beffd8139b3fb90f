/*
 * Serves the four steps of changing an account's email address: request, resend, cancel and
 * confirm. Each handler takes the user ID from the request's claims, answers 401 without one, and
 * hands the work to its use case. Handlers catch nothing: a use case's exception leaves the
 * handler and is answered from the table in emailChangeErrors. Success is a one-field JSON object,
 * or an empty 204 for a cancel.
 */
#include "api/handlers/auth/internal.h"
#include "api/handlers/auth/recovery.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::auth {

namespace response = pkg::response;
namespace validator = pkg::validator;
namespace user = domain::user;

namespace {

struct RequestEmailChangeCredentials {
  std::string NewEmail;
  std::string CurrentPassword;

  static constexpr std::string_view ValidationName = "RequestEmailChangeCredentials";
  void ValidationFields(validator::Fields& f) const {
    // The address must be present, at most 255 long and pass the inviteemail rule before any use
    // case sees it.
    f.Add("NewEmail", NewEmail, "required,max=255,inviteemail");
    f.Add("CurrentPassword", CurrentPassword, "required");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("new_email", NewEmail);
    o.Field("current_password", CurrentPassword);
  }
};

struct ConfirmEmailChangeCredentials {
  std::string Code;

  static constexpr std::string_view ValidationName = "ConfirmEmailChangeCredentials";
  void ValidationFields(validator::Fields& f) const { f.Add("Code", Code, "required"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("code", Code); }
};

struct singleText {
  std::string_view Key;
  std::string Value;
  void WriteJSON(platform::json::Writer& w) const {
    w.BeginObject();
    w.Field(Key, Value);
    w.EndObject();
  }
};

void writePendingEmail(http::ResponseWriter& w, std::string pending) {
  response::WriteJSONOrInternalError(w, 200, singleText{"pending_email", std::move(pending)});
}

}  // namespace

namespace detail {

// The first row the error is, or wraps, wins.
const std::vector<response::ErrorAnswer>& emailChangeErrors() {
  // Built once on first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<response::ErrorAnswer> rows = {
      {user::ErrUserNotFound, 401, response::LoginRequired},
      {user::ErrWrongPassword, 403, "wrong_password"},
      {user::ErrSameEmail, 400, "same_email"},
      {user::ErrNoPendingEmailChange, 404, "no_pending_email_change"},
      {user::ErrInvalidEmailChangeCode, 403, "invalid_email_change_code"},
      {user::ErrEmailUnavailable, 409, "email_unavailable"},
  };
  return rows;
}

}  // namespace detail

void EmailChangeHandler::Request(http::ResponseWriter& w, http::Request& r) const {
  RequestEmailChangeCredentials creds;
  // On false the answer has already been written, so the handler must return without writing
  // another.
  if (!pkg::decode::DecodeAndValidate(w, r, creds)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The use case runs before anything is written, so a wrong password thrown here can still become
  // a 403.
  writePendingEmail(w, RequestUseCase->RequestEmailChange(r.Context(), *id, creds.NewEmail, creds.CurrentPassword));
}

void EmailChangeHandler::Resend(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  writePendingEmail(w, ResendUseCase->ResendEmailChange(r.Context(), *id));
}

void EmailChangeHandler::Cancel(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The 204 follows only when this returns; an exception, such as no pending change, skips it and
  // leaves the status open for the error table.
  CancelUseCase->CancelEmailChange(r.Context(), *id);
  w.WriteHeader(204);
}

void EmailChangeHandler::Confirm(http::ResponseWriter& w, http::Request& r) const {
  ConfirmEmailChangeCredentials creds;
  if (!pkg::decode::DecodeAndValidate(w, r, creds)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The code is checked for the signed-in user's ID, so the route needs both a session and the
  // code.
  std::string email = ConfirmUseCase->ConfirmEmailChange(r.Context(), *id, creds.Code);
  response::WriteJSONOrInternalError(w, 200, singleText{"email", std::move(email)});
}

}  // namespace kestrune::api::handlers::auth
