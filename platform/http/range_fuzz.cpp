// Range and conditional headers from outside against a small content: every
// answer is a well-formed status with the right framing, never a throw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/content.h"

namespace http = kestrune::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the Range header; further lines, if any, If-Range and
  // If-None-Match.
  std::string_view lines[3];
  for (auto& line : lines) {
    auto nl = in.find('\n');
    line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  static const std::string content = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  http::Request r;
  r.Header.Set("Range", std::string(lines[0]));
  if (!lines[1].empty()) r.Header.Set("If-Range", std::string(lines[1]));
  if (!lines[2].empty()) r.Header.Set("If-None-Match", std::string(lines[2]));
  http::ResponseRecorder w;
  w.Header().Set("ETag", "\"v1\"");
  http::ServeContent(w, r, "file.txt", http::ModTime(std::chrono::seconds(1700000000)), content);
  int code = w.Code();
  if (code != 200 && code != 206 && code != 304 && code != 412 && code != 416) __builtin_trap();
  if (code == 200 && w.Body() != content) __builtin_trap();
  if (code == 206 && w.Body().empty()) __builtin_trap();
  return 0;
}
