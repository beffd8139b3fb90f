#pragma once
// Serving and stopping: builds the routers and the HTTP server on the
// validated settings, listens, and returns after an orderly stop. Throws
// errors::Error when the listener fails or the shutdown overruns (the caller
// logs it and exits with status 1).
#include <functional>
#include <memory>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace kestrune::infrastructure::config {
struct Settings;
}
namespace kestrune::api {
struct Container;
}

namespace kestrune::cmd::server {

// What run does once the container is built: the close function runs last
// however this returns; in between the request validator, the routers, the
// HTTP server and serving until stopped. Stop order: the HTTP server (on a
// signal), the runners, then the close function (the services that outlive
// the runners, then the database).
void serveContainer(const infrastructure::config::Settings& settings, const api::Container& container);

// The HTTP server on ":" + Port with the read-header, read, write and idle
// time-outs of 10, 30, 60 and 120 seconds. The requests whose routes answer
// at once are served on the threads that read them, and those whose routes
// may are tried there first (ServerOptions::Immediate and Attempt) when the
// database keeps answers (sql::DB::KeepsAnswers): elsewhere a try would only
// unwind at its first statement.
std::unique_ptr<platform::http::Server> newServer(const infrastructure::config::Settings& settings,
                                                  platform::http::Handler root,
                                                  const platform::http::Router& routes = {}, bool keepsAnswers = true);

// Runs the schedulers, then the listener, until SIGINT/SIGTERM or a listener
// failure; then shuts down in order. Returns nil after a timely stop. A
// development server tells where to register when needsOwner says the
// database has no owner yet.
platform::errors::Error serveUntilStopped(platform::http::Server& server,
                                          const std::function<void()>& recordRunningInfo,
                                          const std::function<void(const platform::context::Context&)>& runSchedulers,
                                          const infrastructure::config::Settings& settings,
                                          const std::function<bool()>& needsOwner = {});

// Logs "shutting down..." and shuts the server down within 10 seconds.
platform::errors::Error shutdown(platform::http::Server& server);

// Runs the close step; a failure is logged, never returned.
void closeDatabase(const std::function<void()>& close);

}  // namespace kestrune::cmd::server
