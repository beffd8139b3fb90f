#pragma once
// A request log middleware: after each request one line
//   "GET http://host/path?key=REDACTED HTTP/1.1" from 127.0.0.1:5555 - 200 12B in 1.5ms
// or, for a request whose client left before its answer (ClientLeft),
//   "POST http://host/path HTTP/1.1" from 127.0.0.1:5555 - client left in 3ms
// Query values are never written (one-time codes travel in query strings);
// the keys stay so the line still tells which parameters were sent.
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace kestrune::platform::http {

// write receives the line without a line feed. With color the parts are
// marked with terminal escape sequences: the status by its class and the
// elapsed time by how long the request took.
Middleware RequestLogger(std::function<void(std::string_view)> write, bool color);

// The request target with every query value replaced by "REDACTED".
std::string RedactedRequestURI(const Request& r);

}  // namespace kestrune::platform::http
