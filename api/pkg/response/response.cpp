#include "api/pkg/response/response.h"

#include "platform/log/log.h"

namespace kestrune::api::pkg::response::detail {

void WriteEncoded(http::ResponseWriter& w, int status, const std::string& body) {
  if (status != 200) w.WriteHeader(status);
  if (auto err = w.Write(body)) platform::log::Println("Failed to write response: " + err.Text());
}

}  // namespace kestrune::api::pkg::response::detail
