#pragma once
// Request records and answers shared by the handlers of this folder.
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/response/errortable.h"
#include "api/pkg/response/response.h"
#include "platform/errors/errors.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace kestrune::api::handlers::auth::detail {

// {"message": text}.
struct messageResponse {
  std::string Message;
  void WriteJSON(platform::json::Writer& w) const {
    w.BeginObject();
    w.Field("message", Message);
    w.EndObject();
  }
};

inline void writeMessage(platform::http::ResponseWriter& w, std::string_view message) {
  pkg::response::WriteJSON(w, 200, messageResponse{std::string(message)});
}

// What setJwtCookie's failure is: the routes that sign in answer it 500
// "Internal server error" ahead of their own refusals.
extern const platform::errors::Error ErrSessionNotSigned;

// The answers of the routes' failures, each route's table in its order; the
// router puts each route under the guard of its own.
void writeRegistrationError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
void writeLoginError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
const std::vector<pkg::response::ErrorAnswer>& verificationErrors();
const std::vector<pkg::response::ErrorAnswer>& meErrors();
const std::vector<pkg::response::ErrorAnswer>& passwordResetErrors();
void writeInviteError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
const std::vector<pkg::response::ErrorAnswer>& emailChangeErrors();
void writePasskeyError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
void writePasskeyRegistrationError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
void writePasskeyLoginError(platform::http::ResponseWriter& w, const platform::errors::Error& err);

}  // namespace kestrune::api::handlers::auth::detail
