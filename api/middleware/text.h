#pragma once
// The text a request brings in its path and its query is checked once, before
// any route of the API sees it: invalid UTF-8 or a NUL is refused here with
// 400, so that no database (PostgreSQL refuses both, SQLite would store them)
// ever decides what such a request gets. Bodies are left to their readers:
// JSON bodies are parsed strictly, uploads are bytes.
//
// Header fields are not checked: HTTP allows any byte above 0x7f in a field
// value, and a browser sends every cookie of its domain, another
// application's Latin-1 ones included, so refusing them would lock that
// browser out. A header value the server keeps (the user agent and the
// client address of an activity event) is made valid UTF-8 where it is
// read; one it only compares (a token, an origin) cannot match by accident.
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::middleware {

namespace http = platform::http;

// Answers 400 with the shared "cannot be decoded" text in the plain-text
// error form when the decoded path or a decoded query key or value is not
// valid UTF-8 or holds a NUL.
http::Handler RefuseMalformedText(http::Handler next);

}  // namespace kestrune::api::middleware
