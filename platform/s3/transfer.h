#pragma once
// One HTTP exchange over libcurl, driven from the calling thread: the caller
// waits for the answer's headers, then pulls the body as it arrives (the
// transfer pauses while the caller does not read). Internal to the client
// and the credential sources.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/s3/signer.h"

namespace kestrune::platform::s3::detail {

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  Pairs Headers;
  std::string_view Body;
  std::chrono::milliseconds ConnectTimeout{10000};
};

class Transfer {
 public:
  // Starts the exchange; nothing is sent before AwaitHeaders.
  Transfer(const platform::context::Context& ctx, const HTTPRequest& request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the exchange until the final answer's headers are in. Throws a
  // transport error (no answer), context::ErrDeadlineExceeded wrapped when
  // the deadline passes first, or the context's error.
  void AwaitHeaders(std::chrono::steady_clock::time_point deadline);
  int Status() const;
  // The first value of a header (any case), or empty.
  std::string Header(std::string_view name) const;
  // Body bytes; 0 at the end. Throws when the transfer fails.
  size_t Read(char* p, size_t n);
  // The rest of the body, failing past max bytes.
  std::string ReadAll(size_t max);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// A transport failure: no answer from the service.
bool IsTransportError(const platform::errors::Error& err);

}  // namespace kestrune::platform::s3::detail
