#pragma once
// HTTP cookies: the Set-Cookie form the session cookie is written in, and
// reading one cookie of a request.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::pkg::authtoken {

namespace http = platform::http;
namespace timeutil = platform::timeutil;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  // Written when set and not before the year 1601.
  std::optional<timeutil::Time> Expires;
  // Seconds; 0 writes nothing, a negative value asks the browser to delete
  // the cookie at once ("Max-Age=0").
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  authtoken::SameSite SameSite = SameSite::Default;

  // The Set-Cookie value: "name=value; Path=/; Expires=...; Max-Age=...;
  // HttpOnly; Secure; SameSite=Lax". Bytes a cookie value cannot hold are
  // dropped; a value with a space or a comma is quoted. Empty when the name is
  // not a valid token.
  std::string String() const;
};

// Adds a Set-Cookie header (nothing for an invalid name).
void SetCookie(http::ResponseWriter& w, const Cookie& cookie);

// The value of the first well-formed cookie called name in the request's
// Cookie headers, without surrounding double quotes.
std::optional<std::string> RequestCookie(const http::Request& r, std::string_view name);

}  // namespace kestrune::api::pkg::authtoken
