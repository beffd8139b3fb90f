/*
 * Stores header fields as a flat list and finds them by scanning it from the front, folding ASCII
 * case at comparison time. Add and Set put a key into canonical form before appending it, while
 * lookups and removals fold both sides, so a caller may spell a key in any case. Repeated keys
 * stay as separate entries, and their order in the list decides which value Get returns. The
 * status phrases at the end are a fixed table independent of the fields.
 */
#include "platform/http/header.h"

#include <algorithm>

namespace kestrune::platform::http {

namespace {

// Works on plain ranges rather than the C locale, so 'A' (65) becomes 'a' (97) and bytes outside
// A-Z, including those above 127, pass through unchanged.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Besides being a quick way out, the length check keeps b[i] in range below. Two empty texts
  // compare equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is checked before anything is changed, so "content type" comes back as it is
  // rather than half converted. An empty key passes and stays empty.
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    // Set after every character, not just letters: "x-REAL-ip" becomes "X-Real-Ip", but in "x-2fa"
    // the digit uses up the upper-case position and the result is "X-2fa".
    upper = c == '-';
  }
  return out;
}

// Returns a copy, so later changes to the fields don't affect it. A missing key and a key with an
// empty value look the same here; Has tells them apart.
std::string Header::Get(std::string_view key) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, key)) return f.second;
  }
  return std::string();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, key)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, key); });
}

void Header::Set(std::string_view key, std::string value) {
  // Keep the position of the first value so a replaced header stays where it
  // was first added.
  bool placed = false;
  // The loop has no step of its own because erase returns the next element, and stepping again
  // would skip one. With A:1, B:2, a:3, setting "a" to 9 gives A:9, B:2: the first match keeps its
  // stored key spelling and the later one is dropped.
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (EqualFoldASCII(it->first, key)) {
      if (!placed) {
        it->second = std::move(value);
        placed = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  // Reached with value still intact, since it is moved from only when placed becomes true.
  if (!placed) fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  // No lookup for an existing key, so adding the same one twice leaves two entries for Values to
  // collect.
  fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
}

void Header::Del(std::string_view key) {
  // remove_if moves the kept fields forward in their original order and erase cuts off the
  // leftover tail; with no match that tail is empty and nothing changes.
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, key); }),
      fields_.end());
}

// The views point at string literals, so they stay valid for the whole run and callers need not
// copy them.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Codes without a case, such as 306 or 599, end here, so a caller that needs a phrase must
    // handle the empty result.
    default:
      return "";
  }
}

}  // namespace kestrune::platform::http
