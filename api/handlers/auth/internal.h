#pragma once
// Request records and answers shared by the handlers of this folder.
#include <string>
#include <string_view>

#include "api/pkg/response/response.h"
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

// Writes value as JSON with status 200, or 500 "Internal server error" when it
// cannot be encoded.
template <typename T>
void writeOr500(platform::http::ResponseWriter& w, const T& value) {
  std::string body;
  try {
    body = platform::json::Marshal(value);
  } catch (const platform::errors::Error&) {
    platform::http::Error(w, pkg::response::InternalError, 500);
    return;
  }
  pkg::response::detail::WriteEncoded(w, 200, body);
}

}  // namespace kestrune::api::handlers::auth::detail
