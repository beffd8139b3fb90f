#pragma once
// Response policy and cross-site guards: the browser security headers on
// every response, CORS for the configured origins (never with credentials),
// the refusal of state-changing cross-origin browser requests, and the JSON
// content type preset for the API.
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::middleware {

namespace http = platform::http;

inline constexpr std::string_view ContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data: blob: https:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// Sets the security headers before the next handler runs (handlers may
// replace them); Strict-Transport-Security only when hsts is set.
http::Middleware SecurityHeaders(bool hsts);
// Answers preflights and adds the CORS headers for allowed origins. Entries
// are trimmed and compared without regard to case; a lone "*" allows every
// origin (echoed back, never "*"); an entry with a "*" matches any text in
// its place. Install it only for a non-empty list.
http::Middleware CORS(const std::vector<std::string>& allowedOrigins);
// Refuses with 403 "Cross-origin requests are not allowed." a state-changing
// browser request from another origin than the public URL's. A request that
// carries a Bearer credential passes: its token or key is read from the
// header, never from the cookie, so no cookie rides past the guard.
http::Middleware CrossOriginProtection(const std::string& publicURL);
// Presets Content-Type "application/json"; error answers replace it.
http::Handler JsonContentTypeMiddleware(http::Handler next);

}  // namespace kestrune::api::middleware
