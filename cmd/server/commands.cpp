/*
 * Runs three subcommands: switching browser updates on, switching them off, and applying an
 * update. A table maps each name to a function that parses the arguments into strings and hands
 * them to a use case. The exit status is 0 on success, 1 when the use case fails and 2 when the
 * arguments give nothing to run. The two switching commands report on the given streams, while a
 * failed use case of apply-update goes to the process log.
 */
#include <map>
#include <optional>

#include "api/applyupdate.h"
#include "cmd/server/server.h"
#include "internal/infrastructure/useCases/helperUseCases.h"
#include "platform/context/context.h"
#include "platform/log/log.h"

namespace kestrune::cmd::server {

namespace errors = platform::errors;
namespace useCases = infrastructure::useCases;

namespace {

// The unit directory the browser-update commands read and write.
constexpr std::string_view kUnitDirectory = "/etc/systemd/system";

// An empty string means the flag was absent or was given an empty value; the two are not told
// apart.
struct flagValues {
  std::string service, binary, dataDir, port;
};

// The member pointer names the string of flagValues the flag fills, so a new flag needs a field
// and a table row but no change to the parser.
struct flagDef {
  std::string_view name;
  std::string flagValues::*field;
  std::string_view help;
};

// In the order the flag list shows them.
const std::vector<flagDef>& flagDefs() {
  static const std::vector<flagDef> defs = {
      {"binary", &flagValues::binary, "path of the Kestrune binary"},
      {"data-dir", &flagValues::dataDir, "directory that holds DB_FILE"},
      {"port", &flagValues::port, "port Kestrune listens on"},
      {"service", &flagValues::service, "systemd service name of Kestrune"},
  };
  return defs;
}

void printDefaults(std::string_view command, std::ostream& err) {
  err << "Usage of " << command << ":\n";
  for (const auto& d : flagDefs()) err << "  -" << d.name << " string\n    \t" << d.help << "\n";
}

// Parses the flags the way the command-line conventions of the program go:
// one or two dashes, the value after "=" or as the next argument, parsing
// stops at the first word that is not a flag or after "--". Nothing on a
// parse error, which is reported on err with the flag list.
std::optional<flagValues> parseFlags(std::string_view command, const std::vector<std::string>& args,
                                     std::ostream& err) {
  flagValues values;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // A third dash stays in the name and is rejected below: ---port becomes -port.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err << "bad flag syntax: " << arg << "\n";
      printDefaults(command, err);
      return std::nullopt;
    }
    std::optional<std::string> value;
    // For --port=9000 the name splits at index 4 into port and 9000. With --port= the value is
    // empty but present, so the next argument is not consumed.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const flagDef* def = nullptr;
    for (const auto& d : flagDefs()) {
      if (d.name == name) def = &d;
    }
    if (!def) {
      // Asking for help also returns nothing, so the command ends with status 2.
      if (name == "help" || name == "h") {
        printDefaults(command, err);
        return std::nullopt;
      }
      err << "flag provided but not defined: -" << name << "\n";
      printDefaults(command, err);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err << "flag needs an argument: -" << name << "\n";
        printDefaults(command, err);
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    values.*(def->field) = *value;
  }
  return values;
}

// Writes to one stream only. The message is ignored when failure is set, so callers then pass an
// empty one.
int printOutcome(std::ostream& out, std::ostream& err, const std::string& message, const errors::Error& failure) {
  if (failure) {
    err << failure.Text() << "\n";
    err.flush();
    return 1;
  }
  out << message << "\n";
  out.flush();
  return 0;
}

domain::update::InstallOptions installOptions(const flagValues& f) {
  return domain::update::InstallOptions{f.service, f.binary, f.dataDir, f.port};
}

template <typename Action>
int withOptions(std::string_view command, const std::vector<std::string>& args, std::ostream& err, Action action) {
  std::optional<flagValues> values = parseFlags(command, args, err);
  if (!values) {
    err.flush();
    return 2;
  }
  return action(*values);
}

int enableBrowserUpdates(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return withOptions("enable-browser-updates", args, err, [&](const flagValues& f) {
    useCases::EnableBrowserUpdatesUseCase enable(api::browserUpdatesDeps(std::string(kUnitDirectory)));
    try {
      // Enable runs before printOutcome is entered, so when it throws no success message is
      // printed.
      return printOutcome(out, err, enable.Enable(platform::context::Background(), installOptions(f)), {});
    } catch (const std::exception& e) {
      return printOutcome(out, err, "", errors::From(e));
    }
  });
}

int disableBrowserUpdates(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return withOptions("disable-browser-updates", args, err, [&](const flagValues& f) {
    useCases::DisableBrowserUpdatesUseCase disable(api::browserUpdatesDeps(std::string(kUnitDirectory)));
    try {
      return printOutcome(out, err, disable.Disable(platform::context::Background(), installOptions(f)), {});
    } catch (const std::exception& e) {
      return printOutcome(out, err, "", errors::From(e));
    }
  });
}

// Takes the flags by value because it fills in a missing service and port itself; binary and
// data-dir have no default.
int apply(flagValues f, std::ostream& err) {
  if (f.binary.empty() || f.dataDir.empty()) {
    err << "apply-update needs --binary and --data-dir.\n";
    err.flush();
    return 2;
  }
  if (f.service.empty()) f.service = "kestrune";
  if (f.port.empty()) f.port = "8080";
  std::shared_ptr<useCases::ApplyRestartRequestUseCase> useCase;
  // Building and running have separate handlers, so that only a failure of Apply carries the
  // "apply-update failed" prefix.
  try {
    useCase = api::InitApplyUpdateCommand(f.service, f.binary, f.dataDir, f.port);
  } catch (const std::exception& e) {
    platform::log::Println(errors::From(e).Text());
    return 1;
  }
  try {
    useCase->Apply(platform::context::Background());
  } catch (const std::exception& e) {
    platform::log::Println("apply-update failed: " + errors::From(e).Text());
    return 1;
  }
  return 0;
}

int applyUpdate(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
  return withOptions("apply-update", args, err, [&](const flagValues& f) { return apply(f, err); });
}

}  // namespace

const std::vector<Command>& commands() {
  // The names repeat the literals given to withOptions, which appear in the usage text; change
  // both together.
  static const std::vector<Command> table = {
      {"enable-browser-updates", enableBrowserUpdates},
      {"disable-browser-updates", disableBrowserUpdates},
      {"apply-update", applyUpdate},
  };
  return table;
}

}  // namespace kestrune::cmd::server
