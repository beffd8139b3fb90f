/*
 * Percent-encodes the parts of a connection string and decodes them again. The three public
 * encoders share one loop and differ in the extra characters they keep and in how they write a
 * space. Decoding reports malformed input as an empty optional.
 */
#include "internal/infrastructure/persistence/database/escape.h"

namespace kestrune::infrastructure::persistence::database::detail {

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view s, std::string_view keep, bool space_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (space_plus && c == ' ') {
      out.push_back('+');
    } else {
      // Without the unsigned step a byte above 127 could be negative and index outside kHex. The
      // byte 0xC3 becomes %C3.
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeUserInfo(std::string_view s) { return Escape(s, "$&+,;=", false); }
std::string EscapePath(std::string_view s) { return Escape(s, "$&+,/:;=@", false); }
std::string EscapeQuery(std::string_view s) { return Escape(s, "", true); }

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the percent sign: "%41" passes with i = 0 and size 3, while "%4"
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestrune::infrastructure::persistence::database::detail
