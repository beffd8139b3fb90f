#pragma once
// An incoming HTTP request as handlers see it. Copies are shallow: they share
// the body stream and the routing state, so a middleware may copy a request,
// give it another context and pass the copy on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/header.h"
#include "platform/url/url.h"

namespace kestrune::platform::http {

namespace detail {
struct Mux;
// The context value by which the server tells that a request's client left
// (see ClientLeft): set once its connection ends before the answer is out.
struct ClientLeftKey {
  using type = std::shared_ptr<const std::atomic<bool>>;
};
}  // namespace detail

// Reading past a body cap (MaxBytes) fails with a MaxBytesError, which
// matches ErrBodyTooLarge.
extern const errors::Error ErrBodyTooLarge;  // "http: request body too large"

class MaxBytesError : public errors::Node {
 public:
  explicit MaxBytesError(int64_t limit) : limit_(limit) {}
  std::string Message() const override { return "http: request body too large"; }
  bool Matches(const errors::Error& target) const override { return target == ErrBodyTooLarge; }
  int64_t Limit() const { return limit_; }

 private:
  int64_t limit_;
};

// Where a request body comes from (the connection, or a text in tests).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into p and returns how many; 0 at the end of the
  // body. Throws errors::Error when the connection fails or times out.
  virtual size_t Read(char* p, size_t n) = 0;
};

// Routing state shared by every router a request passes (URL parameters,
// the path left to route below a mount, the method routed by).
struct RouteContext {
  std::string RoutePath;    // empty: route by the request's path
  std::string RouteMethod;  // empty: route by the request's method
  std::vector<std::string> Keys;
  std::vector<std::string> Values;
  std::vector<std::string> RoutePatterns;
  // The router serving the request at the moment (for GetHead).
  const detail::Mux* CurrentRouter = nullptr;

  // The value of a URL parameter, or the empty text.
  std::string URLParam(std::string_view key) const;
  void AddParam(std::string key, std::string value);
};

class Request {
 public:
  Request();

  std::string Method = "GET";
  // The target exactly as received on the request line ("/a%20b?x=1").
  std::string RequestURI = "/";
  // The decoded path ("/a b") and, only when it differs from the default
  // escaping of Path, the path as received ("/a%2Fb").
  std::string Path = "/";
  std::string RawPath;
  // The query without the "?".
  std::string RawQuery;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // The Host header (or the host of an absolute target).
  std::string Host;
  http::Header Header;
  // The peer as "ip:port" ("[::1]:port" for IPv6).
  std::string RemoteAddr;
  bool TLS = false;
  // The declared body length; -1 when unknown (chunked), 0 without a body.
  int64_t ContentLength = 0;

  // The request's context: cancelled when the client goes away, the server
  // stops, or the handler has returned.
  const context::Context& Context() const { return ctx_; }
  void SetContext(context::Context ctx) { ctx_ = std::move(ctx); }
  // A shallow copy with another context.
  Request WithContext(context::Context ctx) const;

  // The query decoded leniently (malformed pairs are left out).
  url::Values Query() const;

  // The path routers match against: RawPath when set, else Path.
  const std::string& EscapedPathForRouting() const { return RawPath.empty() ? Path : RawPath; }

  // Body. Read returns 0 at the end; failures are thrown (MaxBytesError past
  // the cap, the connection's error otherwise).
  size_t Read(char* p, size_t n);
  // The rest of the body.
  std::string ReadAll();
  // Caps the body at limit bytes from here on (like a max-bytes reader):
  // reading more fails with MaxBytesError and the connection is closed after
  // the answer. A declared Content-Length above the cap fails the first read.
  void MaxBytes(int64_t limit);
  // Whether a read has failed because of the cap.
  bool BodyTooLarge() const;
  // Replaces the body source (the server, tests).
  void SetBody(std::shared_ptr<BodySource> source);
  // A body made of the given bytes (tests, internal requests).
  void SetBody(std::string content);

  RouteContext& Route() { return *route_; }
  const RouteContext& Route() const { return *route_; }
  void ResetRoute() { route_ = std::make_shared<RouteContext>(); }

  // Internal: the shared body state.
  struct BodyState;
  const std::shared_ptr<BodyState>& body_state() const { return body_; }

 private:
  context::Context ctx_;
  std::shared_ptr<BodyState> body_;
  std::shared_ptr<RouteContext> route_;
};

// The value of a URL parameter of the route that matched, or the empty text.
std::string URLParam(const Request& r, std::string_view key);

// Whether the client of a request served by the server left before its
// answer was out: the connection was closed by the peer (or ended) while the
// handler ran, so whatever the handler answers reaches nobody. False for a
// request the server did not read.
bool ClientLeft(const Request& r);

}  // namespace kestrune::platform::http
