#pragma once
// Who made a change, through which channel, from which address and with
// which client program: AuditContext works this out once per request and
// stores it as the activity Origin, from which the activity recorder
// completes each event. TrustedProxyRealIP replaces the peer address of a
// request that came through a configured reverse proxy by the client
// address the proxy reports, so per-address limits count clients. Proxies
// are exact addresses, compared as text; X-Forwarded-For is never read.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::middleware {

namespace http = platform::http;
namespace access = pkg::access;

// Stores the origin: the API key (type "api_key", its id and name) when a
// key authenticated the request, else the signed-in user with a current
// token, else "anonymous"; source "api_key" or "web"; the client address;
// the User-Agent cut to 255 characters. Never refuses.
http::Middleware AuditContext(std::shared_ptr<access::UserGetter> users, std::vector<std::string> trustedProxies);
// Rewrites the request's peer address from a non-empty X-Real-IP when the
// peer is a trusted proxy (the port is kept).
http::Middleware TrustedProxyRealIP(std::vector<std::string> trustedProxies);

}  // namespace kestrune::api::middleware
