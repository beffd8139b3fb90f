/*
 * Turns the command line into an exit status. Main drops the program name, serves when nothing is
 * left, answers a lone --version itself and passes everything else to runCommand, which looks the
 * first word up in commands().
 */
#include "cmd/server/server.h"

#include <iostream>

#include "platform/log/log.h"

namespace kestrune::cmd::server {

const std::string_view version = KESTRUNE_VERSION;

const std::string_view usageText =
    "usage: kestrune [--version]\n"
    "       kestrune enable-browser-updates [--service NAME] [--binary PATH] [--data-dir DIR] [--port PORT]\n"
    "       kestrune disable-browser-updates [--service NAME] [--data-dir DIR]\n"
    "       kestrune apply-update --binary PATH --data-dir DIR [--service NAME] [--port PORT]\n";

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    // The first entry with an equal name wins, and its action gets the arguments without that
    // name.
    for (const Command& c : commands()) {
      if (args[0] == c.name) return c.action(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    }
  }
  err << usageText;
  err.flush();
  return 2;
}

int Main(int argc, char** argv) {
  // With argc 0 both ends are argv and the list is empty; skipping one entry would start past the
  // end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    try {
      run();
      return 0;
    } catch (...) {
      // The process's entry: whatever stopped the server is said, and the
      // exit status tells the service manager.
      platform::log::Println(platform::errors::FromCurrentException().Text());
      return 1;
    }
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << version << '\n' << std::flush;
    return 0;
  }
  const int status = runCommand(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}

}  // namespace kestrune::cmd::server
