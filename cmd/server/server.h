#pragma once
// The program's entry and its command-line dispatch.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::cmd::server {

// The version fixed at build time ("v1.2.3" or "v1.2.3-rc.1").
extern const std::string_view version;

// The four usage lines written to standard error on wrong use.
extern const std::string_view usageText;

// Dispatches on the command line (arguments after the program name) and
// returns the exit status: no arguments runs the server, exactly "--version"
// prints the version, a command name runs that command, anything else prints
// the usage text and gives 2.
int Main(int argc, char** argv);

// Runs the maintenance command named by args[0] (the remaining arguments are
// its own) and returns its exit status; an unknown name prints the usage text
// to err and gives 2.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Completes the environment, reads the settings and serves until stopped.
// Throws errors::Error when the start or the serving fails.
void run();

// One maintenance command: its name and its action, which takes the
// arguments after the name and returns the exit status.
struct Command {
  std::string_view name;
  int (*action)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

// The maintenance commands, in the order of the usage text.
const std::vector<Command>& commands();

}  // namespace kestrune::cmd::server
