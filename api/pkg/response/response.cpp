#include "api/pkg/response/response.h"

#include "platform/log/log.h"

namespace kestrune::api::pkg::response {

void WriteErrorTable(http::ResponseWriter& w, const errors::Error& err, const std::vector<ErrorAnswer>& rows) {
  for (const auto& row : rows) {
    if (errors::Is(err, row.Cause)) {
      http::Error(w, row.Body, row.Status);
      return;
    }
  }
  http::Error(w, InternalError, 500);
}

}  // namespace kestrune::api::pkg::response

namespace kestrune::api::pkg::response::detail {

void WriteEncoded(http::ResponseWriter& w, int status, const std::string& body) {
  if (status != 200) w.WriteHeader(status);
  if (auto err = w.Write(body)) platform::log::Println("Failed to write response: " + err.Text());
}

}  // namespace kestrune::api::pkg::response::detail
