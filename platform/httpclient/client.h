#pragma once
// Outgoing HTTP requests over libcurl, for the server's own calls to the
// outside (webhook deliveries, release feeds). Each use states its limits in
// Options; what every use gets regardless: no proxy, whatever the
// environment says (http_proxy, HTTPS_PROXY, ALL_PROXY...), only the http
// and https schemes, and a guard that sees the address actually dialled
// after name resolution, so a host name that resolves to a refused address
// is caught at connection time, for every connection a request makes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::platform::httpclient {

namespace timeutil = platform::timeutil;
namespace context = platform::context;
namespace errors = platform::errors;

// Whether a connection to the numeric address ("127.0.0.1", "::1") may be
// made.
using AddressGuard = std::function<bool(std::string_view ip)>;

struct Options {
  // The whole exchange: name resolution, connection, TLS, the request and
  // the answer's body.
  timeutil::Duration Timeout = std::chrono::seconds(30);
  // Name resolution, the TCP connection and the TLS handshake together.
  timeutil::Duration ConnectTimeout = std::chrono::seconds(10);
  // Bytes of the answer's body kept; reading stops there and the answer
  // is returned with Truncated set. 0 keeps nothing.
  int64_t MaxResponseBytes = 1 << 20;
  // Redirects are answers unless a use asks to follow them (each new
  // connection still passes the guard).
  int MaxRedirects = 0;
  // Empty: every address may be dialled.
  AddressGuard Guard;
  // Certificates to trust instead of the system's store (tests).
  std::string CAFile;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  // Sent as given, in order.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct Response {
  int Status = 0;
  // Of the final answer, names as received.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The body was longer than MaxResponseBytes.
  bool Truncated = false;

  // The first value of the header, without regard to the name's case.
  std::string Header(std::string_view name) const;
};

// The guard refused every address the request tried to dial.
extern const errors::Error ErrAddressRefused;  // "address refused"
// The URL cannot be used (malformed, or a scheme other than http/https).
extern const errors::Error ErrBadURL;  // "unusable url"

// A failed exchange: the reason in the transport's words, never the URL.
// Matches ErrAddressRefused when the guard was the cause.
class TransportError : public errors::Node {
 public:
  TransportError(std::string reason, bool refused, bool timedOut)
      : reason_(std::move(reason)), refused_(refused), timedOut_(timedOut) {}
  std::string Message() const override { return reason_; }
  bool Matches(const errors::Error& target) const override;
  bool TimedOut() const { return timedOut_; }

 private:
  std::string reason_;
  bool refused_;
  bool timedOut_;
};

class Client {
 public:
  explicit Client(Options options);

  // One exchange. Throws ErrBadURL, a TransportError, or ctx's error when
  // ctx ends first. Any answer, whatever its status, is a Response.
  Response Do(const context::Context& ctx, const Request& request) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace kestrune::platform::httpclient
