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

}  // namespace kestrune::api::handlers::auth::detail
