#pragma once
// The process logger: every line is prefixed with the local date and time
// ("2006/01/02 15:04:05 "), there are no levels, warnings start with
// "WARNING:". Writes to standard error unless redirected (tests capture it).
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::platform::log {

// Writes one line (a trailing line feed is added when missing; line breaks
// inside the message are written as "\n" and "\r").
void Println(std::string_view message);

// Redirects output; the sink receives whole lines including the prefix and
// the line feed. An empty function restores standard error. Returns the
// previous sink. Sinks are called under the logger's lock: a sink must not
// log itself.
using Sink = std::function<void(std::string_view line)>;
Sink SetSink(Sink sink);

// The prefix for the current local time.
std::string Prefix();

// A logger writing to a chosen sink with a fixed prefix before the date, for
// the per-router request loggers ("[api] "). Without a sink it writes to
// standard output.
class Logger {
 public:
  Logger(std::string prefix, Sink sink);
  void Println(std::string_view message) const;

 private:
  std::string prefix_;
  Sink sink_;
};

}  // namespace kestrune::platform::log
