#pragma once
// JSON answers and the texts shared by many handlers. Errors are written in
// the plain-text form of http::Error: the status, "text/plain;
// charset=utf-8", "nosniff", the message and a line feed.
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace kestrune::api::pkg::response {

namespace http = platform::http;
namespace json = platform::json;
namespace errors = platform::errors;

// 400: a body (or query value) that cannot be decoded into the request record.
inline constexpr std::string_view BadBody =
    "The request cannot be processed due to a mismatch in the format of the body.";
// 400: an id in the path that is not an unsigned 32-bit integer.
inline constexpr std::string_view BadID =
    "The server expects the ID to be in the format of an unsigned 32-bit integer (uint32).";
// 401: no valid session, unknown user, stale token.
inline constexpr std::string_view LoginRequired = "You must be logged in to access this resource.";
// 403: a signed-in account that is not verified yet.
inline constexpr std::string_view VerificationRequired = "You must verify your account to access this resource.";
// 403: an API key on a session-only route.
inline constexpr std::string_view SessionRequired = "This action needs a real session.";
// 403: a permission check failed (with X-Missing-Permission).
inline constexpr std::string_view MissingPermission = "missing_permission";
// 429 (with Retry-After).
inline constexpr std::string_view TooManyRequests = "Too many requests. Please try again later.";
// 500: any unexpected failure.
inline constexpr std::string_view InternalError = "Internal server error";
// 500: a response value that cannot be written as JSON.
inline constexpr std::string_view EncodeFailed = "Failed to encode response";

namespace detail {
// An answer longer than this goes out in pieces of about this size while
// the rest is encoded, so a list of long bodies never sits whole in memory
// (nor twice, as encoded text and as the server's copy). Shorter answers
// are sent whole, with their length.
inline constexpr size_t kStreamAfter = size_t{64} << 10;

// The pieces of one streamed answer: the status goes before the first.
class PieceSender {
 public:
  PieceSender(http::ResponseWriter& w, int status) : w_(w), status_(status) {}
  void Send(std::string&& piece);
  bool Started() const { return started_; }

 private:
  http::ResponseWriter& w_;
  int status_;
  bool started_ = false;
  bool failed_ = false;
};

// A copy of an answer's bytes, taken as they go out while they come to at
// most max in all; empty when they came to more, or the encoding failed.
struct Copy {
  size_t max = 0;
  std::string bytes;
  bool over = false;
  void Add(const std::string& piece) {
    if (over) return;
    if (bytes.size() + piece.size() > max) return Drop();
    bytes += piece;
  }
  void Drop() {
    over = true;
    std::string().swap(bytes);
  }
};

template <typename T>
void WriteJSONOr(http::ResponseWriter& w, int status, const T& value, std::string_view failure, Copy* copy = nullptr) {
  PieceSender sender(w, status);
  json::Writer jw;
  jw.DrainEvery(kStreamAfter, [&sender, copy](std::string&& piece) {
    if (copy) copy->Add(piece);
    sender.Send(std::move(piece));
  });
  try {
    jw.Any(value);
  } catch (const errors::Error&) {
    if (copy) copy->Drop();
    // Once pieces are out, the status is too: the server must end the
    // connection rather than close the answer as if it were whole.
    if (sender.Started()) throw;
    http::Error(w, failure, 500);
    return;
  }
  std::string last = jw.Take();
  if (copy) copy->Add(last);
  sender.Send(std::move(last));
}
}  // namespace detail

// Writes value as compact JSON (records in declaration order, map keys in
// ascending byte order, absent lists as null, no final line feed). The status
// is sent unless it is 200 (the first write sends 200 itself). A value that
// cannot be encoded answers 500 "Failed to encode response" and nothing
// else; a failed write is only logged. Sets no content type: the /v1 router
// presets it.
template <typename T>
void WriteJSON(http::ResponseWriter& w, int status, const T& value) {
  detail::WriteJSONOr(w, status, value, EncodeFailed);
}

// WriteJSON that also copies the answer's bytes into copy (see detail::Copy).
template <typename T>
void WriteJSONCopying(http::ResponseWriter& w, int status, const T& value, detail::Copy& copy) {
  detail::WriteJSONOr(w, status, value, EncodeFailed, &copy);
}

// WriteJSON for the answers whose encoding failure is the generic 500
// "Internal server error".
template <typename T>
void WriteJSONOrInternalError(http::ResponseWriter& w, int status, const T& value) {
  detail::WriteJSONOr(w, status, value, InternalError);
}

}  // namespace kestrune::api::pkg::response
