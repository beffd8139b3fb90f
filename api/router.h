#pragma once
// The root router (the HTTP server's one handler), the API router under
// /v1 and the application router under /. Built once at start-up, then only
// read.
#include <string>
#include <string_view>
#include <vector>

#include "api/usecases.h"
#include "internal/infrastructure/config/settings.h"
#include "platform/http/router.h"

namespace kestrune::api {

namespace http = platform::http;

// The root router: response policy, the health probe, the documentation,
// then the API router at /v1 and the application at / for the rest. The
// routers keep what they take from the use cases; the shared middleware are
// built in it on first use.
http::Router InitRoutes(UseCases& useCases, const infrastructure::config::Settings& settings);
// The API router mounted at /v1: one sub-router per resource.
http::Router InitBackendRoutes(UseCases& useCases, const infrastructure::config::Settings& settings);
// The application router mounted at /.
http::Router InitFrontendRoutes(const std::string& environment);

// 200 "ok" as plain text; looks at nothing else.
void GetHealth(http::ResponseWriter& w, http::Request& r);
// 200 {"message":"Hello World"}.
void GetHelloWorld(http::ResponseWriter& w, http::Request& r);

// Adds the request log named name when the environment is exactly
// "development". Lines go to standard output, each starting with "[name] ".
void enableLoggingIfDev(http::Router& r, std::string_view name, std::string_view environment);
// Adds CORS for the allowed origins when the list is not empty.
void enableCorsIfConfigured(http::Router& r, const std::vector<std::string>& allowedOrigins);

}  // namespace kestrune::api
