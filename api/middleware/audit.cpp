#include "api/middleware/audit.h"

#include <algorithm>

#include "api/middleware/auth.h"
#include "api/middleware/internal.h"
#include "api/pkg/claims/claims.h"
#include "internal/domain/audit/audit.h"
#include "platform/text/text.h"

namespace kestrune::api::middleware {

namespace audit = domain::audit;
namespace errors = platform::errors;
namespace text = platform::text;

namespace {

constexpr size_t kMaxUserAgentRunes = 255;

bool isTrustedProxy(std::string_view peer, const std::vector<std::string>& proxies) {
  std::string host = detail::HostOf(peer);
  return std::find(proxies.begin(), proxies.end(), host) != proxies.end();
}

std::string clientIP(const http::Request& r, const std::vector<std::string>& proxies) {
  std::string real = r.Header.Get("X-Real-IP");
  if (!real.empty() && isTrustedProxy(r.RemoteAddr, proxies)) return real;
  return detail::HostOf(r.RemoteAddr);
}

// Each invalid byte becomes U+FFFD; at most the first 255 characters stay.
std::string truncatedUserAgent(const http::Request& r) {
  std::string ua = r.Header.Get("User-Agent");
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < ua.size() && runes < kMaxUserAgentRunes; runes++) {
    char32_t rune;
    i += text::DecodeRune(ua, i, rune);
    text::AppendRune(out, rune);
  }
  return out;
}

audit::Actor auditActor(access::UserGetter& users, const http::Request& r) {
  if (auto keyID = APIKeyIDFrom(r)) {
    domain::apikey::APIKey key;
    key.ID = *keyID;
    key.Name = APIKeyNameFrom(r);
    return audit::APIKeyActor(key);
  }
  if (auto id = pkg::claims::UserId(r)) {
    try {
      auto u = access::LoadUser(users, r, *id);
      auto version = pkg::claims::TokenVersion(r);
      if (version && *version == u.TokenVersion) return audit::UserActor(u);
    } catch (...) {
      // An unknown user or a failed lookup records the request as anonymous.
    }
  }
  return audit::Actor{std::string(audit::ActorAnonymous), std::nullopt, ""};
}

std::string auditSource(const http::Request& r) {
  return std::string(APIKeyIDFrom(r) ? audit::SourceAPIKey : audit::SourceWeb);
}

std::string withRewrittenHost(std::string_view peer, const std::string& client) {
  auto hp = detail::SplitHostPort(peer);
  if (!hp) return client;
  if (client.find(':') != std::string::npos) return "[" + client + "]:" + hp->port;
  return client + ":" + hp->port;
}

}  // namespace

http::Middleware AuditContext(std::shared_ptr<access::UserGetter> users, std::vector<std::string> trustedProxies) {
  return [users = std::move(users), proxies = std::move(trustedProxies)](http::Handler next) -> http::Handler {
    return [users, proxies, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      http::Request held = access::WithCurrentUser(r);
      audit::Origin origin;
      origin.Actor = auditActor(*users, held);
      origin.Source = auditSource(held);
      origin.IP = clientIP(held, proxies);
      origin.UserAgent = truncatedUserAgent(held);
      http::Request stored = held.WithContext(audit::WithOrigin(held.Context(), std::move(origin)));
      next(w, stored);
    };
  };
}

http::Middleware TrustedProxyRealIP(std::vector<std::string> trustedProxies) {
  return [proxies = std::move(trustedProxies)](http::Handler next) -> http::Handler {
    return [proxies, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string real = r.Header.Get("X-Real-IP");
      if (!real.empty() && isTrustedProxy(r.RemoteAddr, proxies)) r.RemoteAddr = withRewrittenHost(r.RemoteAddr, real);
      next(w, r);
    };
  };
}

}  // namespace kestrune::api::middleware
