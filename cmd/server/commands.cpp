#include "cmd/server/server.h"

namespace kestrune::cmd::server {

namespace {

// The self-update maintenance commands (enable-browser-updates,
// disable-browser-updates, apply-update) arrive with the self-update
// helper; until then each one only says so and fails, and takes no flags.
int notAvailable(std::string_view name, std::ostream& err) {
  err << name << ": not available in this build\n";
  err.flush();
  return 1;
}

int enableBrowserUpdates(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  return notAvailable("enable-browser-updates", err);
}

int disableBrowserUpdates(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  return notAvailable("disable-browser-updates", err);
}

int applyUpdate(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  return notAvailable("apply-update", err);
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"enable-browser-updates", enableBrowserUpdates},
      {"disable-browser-updates", disableBrowserUpdates},
      {"apply-update", applyUpdate},
  };
  return table;
}

}  // namespace kestrune::cmd::server
