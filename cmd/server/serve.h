#pragma once
// Serving and stopping: builds the services on the validated settings,
// listens, and returns after an orderly stop. Throws errors::Error when the
// start or the serving fails (the caller logs it and exits with status 1).
namespace kestrune::infrastructure::config {
struct Settings;
}

namespace kestrune::cmd::server {

void Serve(const infrastructure::config::Settings& settings);

}  // namespace kestrune::cmd::server
