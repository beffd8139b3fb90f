/*
 * Writes Set-Cookie values and reads single cookies back out of a request. Both directions share
 * the same name and value byte rules but apply them differently: writing drops bytes that do not
 * fit, while reading passes over the whole cookie and looks further. An invalid name turns into an
 * empty string, which SetCookie takes as the sign to add no header.
 */
#include "api/pkg/authtoken/cookie.h"

#include <cstdio>

#include "platform/http/header.h"

namespace kestrune::api::pkg::authtoken {

namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!http::IsTokenByte(c)) return false;
  }
  return true;
}

// Printable ASCII without the quote, the semicolon and the backslash. The parameter is unsigned so
// that bytes from 0x80 up compare as large and not as negative.
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Blank and comma are kept but force quotes around the whole value: "a,b" is written with quotes,
// "ab" without.
std::string SanitizeValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (unsigned char c : v) {
    if (!ValidValueByte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(static_cast<char>(c));
  }
  if (quote) return "\"" + out + "\"";
  return out;
}

// Used for Path and Domain. A semicolon would end the attribute and start another, and a control
// byte such as a line break could split the header, so both are dropped.
std::string SanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(timeutil::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = t.UTC();
  char buf[64];
  // The names come from fixed tables because the header needs English ones whatever the locale.
  // Months count from 1, hence the minus 1; weekday indexes from Sunday as 0.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[c.weekday], c.day, kMonths[c.month - 1],
                c.year, c.hour, c.minute, c.second);
  return buf;
}

// Returns a view into the caller's bytes, so it must not outlive them.
std::string_view TrimASCII(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Cookie::String() const {
  if (!ValidName(Name)) return "";
  std::string b = Name;
  b += '=';
  b += SanitizeValue(Value);
  if (!Path.empty()) {
    b += "; Path=";
    b += SanitizePath(Path);
  }
  if (!Domain.empty()) {
    b += "; Domain=";
    b += SanitizePath(Domain);
  }
  if (Expires && Expires->UTC().year >= 1601) {
    b += "; Expires=";
    b += HTTPDate(*Expires);
  }
  if (MaxAge > 0) {
    b += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    b += "; Max-Age=0";
  }
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  // The member SameSite shares its name with the enum. Before "::" just types and namespaces are
  // looked up, so the labels still reach the enum.
  switch (SameSite) {
    case SameSite::Default:
      break;
    case SameSite::Lax:
      b += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      b += "; SameSite=Strict";
      break;
    case SameSite::None:
      b += "; SameSite=None";
      break;
  }
  return b;
}

void SetCookie(http::ResponseWriter& w, const Cookie& cookie) {
  std::string v = cookie.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

std::optional<std::string> RequestCookie(const http::Request& r, std::string_view name) {
  for (const auto& line : r.Header.Values("Cookie")) {
    std::string_view rest = TrimASCII(line);
    while (!rest.empty()) {
      std::string_view part;
      auto semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = TrimASCII(part);
      if (part.empty()) continue;
      // Without "=" the value stays empty, so a bare name is found with an empty value.
      std::string_view key = part, value;
      // Splits at the first "=", so "jwt=a=b" gives the value "a=b".
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        key = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      key = TrimASCII(key);
      if (!ValidName(key) || key != name) continue;
      // The length test keeps a lone quote from being taken as both ends; it stays in the value
      // and fails the byte check below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool ok = true;
      for (unsigned char c : value) {
        if (!ValidValueByte(c)) {
          ok = false;
          break;
        }
      }
      // A value with a bad byte does not end the search: the loop goes on to the next part or
      // header line.
      if (ok) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::api::pkg::authtoken
