#include "platform/log/log.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace kestrune::platform::log {

namespace {

// One lock for every line, so lines from concurrent tasks never interleave.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

// One entry is one line, whatever the message holds: line breaks inside it
// (an error text from a database or a peer) are written as \n and \r, so no
// part of an entry reaches the log without its time.
std::string Line(std::string_view prefix, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line(prefix);
  line += Prefix();
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

void WriteTo(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

std::string Prefix() {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm local;
  localtime_r(&now, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void Println(std::string_view message) {
  std::string line = Line("", message);
  std::lock_guard lock(Mu());
  if (CurrentSink()) {
    CurrentSink()(line);
  } else {
    WriteTo(stderr, line);
  }
}

Sink SetSink(Sink sink) {
  std::lock_guard lock(Mu());
  Sink previous = std::move(CurrentSink());
  CurrentSink() = std::move(sink);
  return previous;
}

Logger::Logger(std::string prefix, Sink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Println(std::string_view message) const {
  std::string line = Line(prefix_, message);
  std::lock_guard lock(Mu());
  if (sink_) {
    sink_(line);
  } else {
    WriteTo(stdout, line);
  }
}

}  // namespace kestrune::platform::log
