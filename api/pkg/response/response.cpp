#include "api/pkg/response/response.h"

#include "platform/log/log.h"

namespace kestrune::api::pkg::response::detail {

void PieceSender::Send(std::string&& piece) {
  if (!started_) {
    started_ = true;
    if (status_ != 200) w_.WriteHeader(status_);
  }
  // A client that went away gets nothing more; one line says so.
  if (failed_) return;
  if (auto err = w_.WriteOwned(std::move(piece))) {
    failed_ = true;
    platform::log::Println("Failed to write response: " + err.Text());
  }
}

}  // namespace kestrune::api::pkg::response::detail
