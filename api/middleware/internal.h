#pragma once
// Helpers shared by the middleware of this folder.
#include <optional>
#include <string>
#include <string_view>

#include "api/pkg/access/access.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::middleware::detail {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; nothing when the address has no port part or
// is malformed.
std::optional<HostPort> SplitHostPort(std::string_view addr);
// The host of an address when it splits into host and port, else the whole
// address.
std::string HostOf(std::string_view addr);

// The signed-in user (or the API key's owner) through the request's user
// holder; writes 401 (no user id, unknown user) or 500 (lookup failure) and
// gives nothing otherwise.
std::optional<domain::user::User> ResolveCurrentUser(pkg::access::UserGetter& users, platform::http::ResponseWriter& w,
                                                     const platform::http::Request& r);

}  // namespace kestrune::api::middleware::detail
