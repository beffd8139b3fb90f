#include "api/middleware/audit.h"

#include <algorithm>
#include <optional>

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

// Header text an event keeps: HTTP lets a field value hold any byte above
// 0x7f, and every database stores only UTF-8, so each invalid byte becomes
// U+FFFD; at most the first maxRunes characters stay.
std::string storedText(std::string_view value, size_t maxRunes) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < value.size() && runes < maxRunes; runes++) {
    char32_t rune;
    i += text::DecodeRune(value, i, rune);
    text::AppendRune(out, rune);
  }
  return out;
}

// The client address a trusted proxy reports: a non-empty X-Real-IP from a
// peer on the list, taken as it is sent.
std::optional<std::string> proxiedClient(const http::Request& r, const std::vector<std::string>& proxies) {
  std::string real = r.Header.Get("X-Real-IP");
  if (real.empty() || !isTrustedProxy(r.RemoteAddr, proxies)) return std::nullopt;
  return real;
}

// The proxy's report, and a peer address rewritten from it, may hold any
// byte the header did.
std::string clientIP(const http::Request& r, const std::vector<std::string>& proxies) {
  if (auto real = proxiedClient(r, proxies)) return storedText(*real, std::string::npos);
  return storedText(detail::HostOf(r.RemoteAddr), std::string::npos);
}

std::string truncatedUserAgent(const http::Request& r) {
  return storedText(r.Header.Get("User-Agent"), kMaxUserAgentRunes);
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
    } catch (const std::exception&) {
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
      if (auto real = proxiedClient(r, proxies)) r.RemoteAddr = withRewrittenHost(r.RemoteAddr, *real);
      next(w, r);
    };
  };
}

}  // namespace kestrune::api::middleware
