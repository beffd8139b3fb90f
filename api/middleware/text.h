#pragma once
// The text a request brings in its path, its query and its header fields is
// checked once, before any route of the API sees it: invalid UTF-8 or a NUL
// is refused here with 400, so that no database (PostgreSQL refuses both,
// SQLite would store them) ever decides what such a request gets. Bodies are
// left to their readers: JSON bodies are parsed strictly, uploads are bytes.
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::middleware {

namespace http = platform::http;

// Answers 400 with the shared "cannot be decoded" text in the plain-text
// error form when the decoded path, a decoded query key or value, or a
// header value is not valid UTF-8 or holds a NUL.
http::Handler RefuseMalformedText(http::Handler next);

}  // namespace kestrune::api::middleware
