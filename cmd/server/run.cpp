#include "api/container.h"
#include "cmd/server/env.h"
#include "cmd/server/serve.h"
#include "cmd/server/server.h"
#include "internal/infrastructure/config/settings.h"
#include "platform/memory/trim.h"

namespace kestrune::cmd::server {

void run() {
  // Before any thread starts, so that every thread shares the same few arenas.
  platform::memory::TuneAllocator();
  initEnvVariables();
  infrastructure::config::Settings settings = infrastructure::config::NewSettingsFromEnv();
  settings.Version = std::string(version);
  api::Container container = api::InitContainer(settings);
  serveContainer(settings, container);
}

}  // namespace kestrune::cmd::server
