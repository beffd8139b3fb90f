// Installing the privileged helper: the environment checks, the port check,
// the two systemd units that run the helper, and the helper's file layout.
#include <initializer_list>

#include "internal/domain/update/interfaces.h"
#include "internal/domain/update/update.h"
#include "platform/text/text.h"

namespace kestrune::domain::update {

namespace {

constexpr std::string_view kRestartRequestFile = "update-restart-request.json";
constexpr std::string_view kResultFile = "update-result.json";

// Lexical clean-up of a forward-slash path: repeated slashes, "." and ".."
// elements resolved, no trailing slash; "." for nothing.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer back up
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element and the slash before it.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

// The non-empty elements joined with "/" and cleaned; empty when all are.
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? cleanPath(joined) : std::string();
}

// Quotes a unit command-line argument when it holds anything systemd would
// split or expand, escaping inside the quotes.
std::string quoteUnitArgument(std::string_view arg) {
  if (arg.find_first_of(std::string_view(" \t\r\n\"'\\%$;", 10)) == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// systemd expands "%" specifiers in path settings, so a literal percent sign
// in the watched path must be doubled.
std::string escapeSpecifiers(std::string_view path) { return platform::text::ReplaceAll(path, "%", "%%"); }

std::string joinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (!first) out += '\n';
    first = false;
    out += l;
  }
  return out;
}

}  // namespace

void CheckInstallEnvironment(MachineProbe& probe) {
  if (probe.OS() != "linux") throw errBrowserUpdatesNeedLinux;
  if (!probe.SystemdRunning()) throw errBrowserUpdatesNeedSystemd;
  if (!probe.IsRoot()) throw errRunAsRoot;
}

void ValidatePort(std::string_view port) {
  int64_t n = 0;
  try {
    n = platform::text::ParseInt(port);
  } catch (const errors::Error&) {
    throw errInvalidPort;
  }
  if (n < 1 || n > 65535) throw errInvalidPort;
}

std::string RenderServiceUnit(std::string_view serviceName, std::string_view binaryPath, std::string_view dataDir,
                              std::string_view port) {
  const std::string binary = quoteUnitArgument(binaryPath);
  const std::string exec = "ExecStart=" + binary + " apply-update --service " + quoteUnitArgument(serviceName) +
                           " --binary " + binary + " --data-dir " + quoteUnitArgument(dataDir) + " --port " +
                           std::string(port);
  return joinLines({
      "[Unit]",
      "Description=Kestrune update helper",
      "",
      "[Service]",
      "Type=oneshot",
      "User=root",
      exec,
      "",
  });
}

std::string RenderPathUnit(std::string_view dataDir) {
  const std::string watched = "PathExists=" + escapeSpecifiers(joinPath({dataDir, kRestartRequestFile}));
  return joinLines({
      "[Unit]",
      "Description=Watch for a Kestrune restart request",
      "",
      "[Path]",
      watched,
      "Unit=kestrune-update.service",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
      "",
  });
}

std::string RenderPathUnit(std::string_view dataDir, std::string_view /*binaryPath*/) {
  return RenderPathUnit(dataDir);
}

std::string HelperLayout::UpdatesDir() const { return joinPath({DataDir, "updates"}); }

std::string HelperLayout::StagedDir(std::string_view tag) const { return joinPath({DataDir, "updates", tag}); }

std::string HelperLayout::RestartRequestPath() const { return joinPath({DataDir, kRestartRequestFile}); }

std::string HelperLayout::ResultPath() const { return joinPath({DataDir, kResultFile}); }

std::string HelperLayout::ResultTempPath() const { return ResultPath() + ".tmp"; }

std::string HelperLayout::PreviousPath() const { return BinaryPath + ".previous"; }

}  // namespace kestrune::domain::update
