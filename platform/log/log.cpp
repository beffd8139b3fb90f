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

std::string Line(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += Prefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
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
