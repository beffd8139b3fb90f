// Cookie headers from outside: reading the session cookie never throws, and a
// value found is one a cookie can carry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/pkg/authtoken/cookie.h"

namespace authtoken = kestrune::api::pkg::authtoken;
namespace http = kestrune::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request r;
  // One Cookie header per line.
  while (!in.empty()) {
    auto nl = in.find('\n');
    r.Header.Add("Cookie", std::string(in.substr(0, nl)));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  auto value = authtoken::RequestCookie(r, "jwt");
  if (value) {
    for (char c : *value) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7f || c == ';' || c == '"' || c == '\\') __builtin_trap();
    }
    // What was read can be written back.
    authtoken::Cookie c;
    c.Name = "jwt";
    c.Value = *value;
    (void)c.String();
  }
  return 0;
}
