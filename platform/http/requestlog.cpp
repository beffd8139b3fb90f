/*
 * Builds the middleware that logs a request once its handler is done, and the redaction of its
 * target. The middleware hands the handler a StatusWriter in place of the real writer, so status
 * and byte count can be read back after the answer. A local guard object composes the line in its
 * destructor, which covers normal returns and exceptions alike.
 */
#include "platform/http/requestlog.h"

#include <chrono>

#include "platform/compiler/warnings.h"
#include "platform/sched/blocking.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::platform::http {

namespace {

constexpr std::string_view kReset = "\033[0m";

// The reset follows directly after the text, so a color never runs on into the next part or into
// the uncolored words between parts.
void Part(std::string& line, bool color, std::string_view code, std::string_view text) {
  if (color) line += code;
  line += text;
  if (color) line += kReset;
}

std::string_view StatusColor(int status) {
  if (status < 200) return "\033[34;1m";  // blue
  if (status < 300) return "\033[32;1m";  // green
  if (status < 400) return "\033[36;1m";  // cyan
  if (status < 500) return "\033[33;1m";  // yellow
  return "\033[31;1m";                    // red
}

std::string_view ElapsedColor(std::chrono::nanoseconds d) {
  if (d < std::chrono::milliseconds(500)) return "\033[32m";
  if (d < std::chrono::seconds(5)) return "\033[33m";
  return "\033[31m";
}

}  // namespace

// Walks the query pair by pair and copies the separators as they stand: "/a?x&y=2&&z=" becomes
// "/a?x&y=REDACTED&&z=REDACTED". A pair without "=" has no value and is kept whole.
std::string RedactedRequestURI(const Request& r) {
  std::string_view uri = r.RequestURI;
  auto q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view query = uri.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // The first "=" ends the key, so "token=a=b" becomes "token=REDACTED" and nothing of a value
    // that itself holds "=" is left over.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.append(pair);
    } else {
      out.append(pair.substr(0, eq));
      out += "=REDACTED";
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, and the loop would go over the
    // same pair forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Middleware RequestLogger(std::function<void(std::string_view)> write, bool color) {
  return [write = std::move(write), color](Handler next) -> Handler {
    return [write, color, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      // Declared before emit, so it is destroyed after it and can still be read while the line is
      // composed.
      StatusWriter sw(w);
      // The line is written however the handler ends, but once: a request
      // tried at once that starts over on a worker is written there.
      struct Emit {
        ~Emit() {
          if (!sched::Yielded()) fn();
        }
        std::function<void()> fn;
      } emit{[&] {
        auto elapsed = std::chrono::steady_clock::now() - start;
        // A handler that returned without writing leaves 0 here, which is logged as 200.
        int status = sw.Status() == 0 ? 200 : sw.Status();
        std::string line;
        Part(line, color, "\033[36m", "\"");
        Part(line, color, "\033[35;1m", r.Method + " ");
        Part(line, color, "\033[36m",
             std::string(r.TLS ? "https" : "http") + "://" + r.Host + RedactedRequestURI(r) + " " + r.Proto + "\" ");
        line += "from ";
        line += r.RemoteAddr;
        line += " - ";
        if (ClientLeft(r)) {
          // Whatever was answered reached no one: a status here would read
          // as the server's.
          Part(line, color, StatusColor(400), "client left");
        } else {
          char code[8];
          std::snprintf(code, sizeof code, "%03d", status);
          Part(line, color, StatusColor(status), code);
          KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
          Part(line, color, "\033[34;1m", " " + std::to_string(sw.BytesWritten()) + "B");
          KESTRUNE_GCC12_STRING_RESTRICT_END
        }
        line += " in ";
        Part(line, color, ElapsedColor(elapsed), timeutil::FormatDuration(elapsed));
        write(line);
      }};
      next(sw, r);
    };
  };
}

}  // namespace kestrune::platform::http
