/*
 * Cleans, decodes and encodes slash-separated paths as plain text, without touching a file system.
 * UnescapePath undoes what EscapePath writes, byte for byte. CleanPath does not decode, so
 * "%2e%2e" is an ordinary element to it and escapes have to be decoded first if they are to count
 * as dots.
 */
#include "platform/http/path.h"

#include <vector>

namespace kestrune::platform::http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." that was kept cannot be cancelled by another: "a/../../b" gives "../b", while
      // "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ShouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    // "%" lands here too and becomes "%25", without which decoding would not restore the path.
    default:
      return true;
  }
}

}  // namespace

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must exist, so "%4" at the end fails; out then holds what was decoded so far.
    if (i + 2 >= in.size()) return false;
    int hi = HexVal(in[i + 1]);
    int lo = HexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  // Unsigned, so that a byte above 127 cannot give a negative index: 0xE9 gives digits 14 and 9,
  // "%E9".
  for (unsigned char c : p) {
    if (ShouldEscapeInPath(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kestrune::platform::http
