/*
 * Builds the handlers that sit between the router and the API and decide, per request, whether to
 * add headers, answer at once or pass on. Configuration is digested once, when the middleware is
 * made: the origin list becomes a lower-cased policy and the public URL becomes a bare origin. The
 * closures then read these values without changing them. Response headers are set before the next
 * handler is called, so they are in place when it starts writing. Two paths end a request here: a
 * CORS preflight and a 403 from the cross-origin guard.
 */
#include "api/middleware/security.h"

#include <memory>
#include <optional>
#include <set>

#include "api/pkg/authtoken/authtoken.h"
#include "platform/http/header.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::api::middleware {

namespace text = platform::text;

namespace {

const std::vector<std::string> corsAllowedMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
const std::vector<std::string> corsAllowedHeaders = {"Accept", "Authorization", "Content-Type", "X-CSRF-Token"};
const std::vector<std::string> corsExposedHeaders = {"Link", "X-Total-Count"};

struct originWildcard {
  std::string prefix;
  std::string suffix;
  bool matches(std::string_view origin) const {
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" must not match
    // "aba", which starts with "ab" and ends with "ba" but has 3 characters where 4 are needed.
    return origin.size() >= prefix.size() + suffix.size() && origin.starts_with(prefix) && origin.ends_with(suffix);
  }
};

struct originPolicy {
  bool anyOrigin = false;
  std::set<std::string, std::less<>> exact;
  std::vector<originWildcard> wildcards;

  bool allows(std::string_view origin) const {
    if (anyOrigin) return true;
    // newOriginPolicy stores entries in lower case, so folding the incoming origin is enough for
    // both lookups below.
    std::string lower = text::ToLower(origin);
    if (exact.contains(lower)) return true;
    for (const auto& w : wildcards) {
      if (w.matches(lower)) return true;
    }
    return false;
  }
};

originPolicy newOriginPolicy(const std::vector<std::string>& entries) {
  originPolicy p;
  for (const auto& raw : entries) {
    std::string entry = text::ToLower(text::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") {
      p.anyOrigin = true;
    } else if (auto star = entry.find('*'); star != std::string::npos) {
      p.wildcards.push_back(originWildcard{entry.substr(0, star), entry.substr(star + 1)});
    } else {
      p.exact.insert(entry);
    }
  }
  return p;
}

bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& item : list) {
    if (http::EqualFoldASCII(item, value)) return true;
  }
  return false;
}

// An OPTIONS request that names no method is an ordinary request and goes on to the next handler.
bool isPreflight(const http::Request& r) {
  return r.Method == "OPTIONS" && !r.Header.Get("Access-Control-Request-Method").empty();
}

bool requestedHeadersAllowed(const http::Request& r) {
  std::string requested = r.Header.Get("Access-Control-Request-Headers");
  if (requested.empty()) return true;
  for (const auto& part : text::Split(requested, ",")) {
    std::string_view name = text::TrimSpace(part);
    // Empty list items are skipped, so "content-type, , Authorization" is judged on its two names.
    if (name.empty()) continue;
    if (!containsFold(corsAllowedHeaders, name)) return false;
  }
  return true;
}

void answerPreflight(const originPolicy& policy, http::ResponseWriter& w, const http::Request& r,
                     const std::string& origin) {
  // Added before the decision so that refusals vary on these headers too; Add keeps the "Origin"
  // value that CORS has already put in Vary.
  w.Header().Add("Vary", "Access-Control-Request-Method");
  w.Header().Add("Vary", "Access-Control-Request-Headers");
  std::string method = r.Header.Get("Access-Control-Request-Method");
  // A refusal is a 200 without any Access-Control-Allow header; it is their absence that makes the
  // browser stop.
  if (!policy.allows(origin) || !containsFold(corsAllowedMethods, method) || !requestedHeadersAllowed(r)) {
    w.WriteHeader(200);
    return;
  }
  w.Header().Set("Access-Control-Allow-Origin", origin);
  std::string upper;
  // The list check ignores case but browsers compare method names exactly, so "patch" is answered
  // as "PATCH".
  for (char c : method) upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  w.Header().Set("Access-Control-Allow-Methods", upper);
  w.Header().Set("Access-Control-Allow-Headers", text::Join(corsAllowedHeaders, ", "));
  w.Header().Set("Access-Control-Max-Age", "300");
  w.WriteHeader(204);
}

// "scheme://host[:port]" of a URL with both, else nothing.
std::optional<std::string> originOf(const std::string& raw) {
  try {
    auto u = platform::url::Parse(raw);
    if (u.Scheme.empty() || u.Host.empty()) return std::nullopt;
    return u.Scheme + "://" + u.Host;
  } catch (const platform::errors::Error&) {
    return std::nullopt;
  }
}

// The browser cross-origin guard: safe methods pass; Fetch metadata decides
// when present; otherwise an Origin matching the request's host or the
// trusted origin passes, and a request without Origin is not a cross-site
// browser request.
bool crossOriginAllowed(const http::Request& r, const std::optional<std::string>& trusted) {
  if (r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS") return true;
  std::string origin = r.Header.Get("Origin");
  bool exempt = trusted && origin == *trusted;
  std::string site = r.Header.Get("Sec-Fetch-Site");
  // "same-site" is refused like "cross-site", because a sibling sub-domain is still another
  // origin.
  if (!site.empty()) return site == "same-origin" || site == "none" || exempt;
  if (origin.empty()) return true;
  try {
    // Compares host and port but not the scheme, as the request itself carries only a Host. An
    // origin that does not parse falls through to the exemption.
    if (platform::url::Parse(origin).Host == r.Host) return true;
  } catch (const platform::errors::Error&) {
  }
  return exempt;
}

}  // namespace

http::Middleware SecurityHeaders(bool hsts) {
  return [hsts](http::Handler next) -> http::Handler {
    return [hsts, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto& h = w.Header();
      h.Set("Content-Security-Policy", std::string(ContentSecurityPolicy));
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("X-Frame-Options", "DENY");
      h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
      h.Set("Cross-Origin-Opener-Policy", "same-origin");
      if (hsts) h.Set("Strict-Transport-Security", "max-age=31536000");
      next(w, r);
    };
  };
}

http::Middleware CORS(const std::vector<std::string>& allowedOrigins) {
  // Shared and const: the handlers made from this middleware read one policy, so no lock is
  // needed.
  auto policy = std::make_shared<const originPolicy>(newOriginPolicy(allowedOrigins));
  return [policy](http::Handler next) -> http::Handler {
    return [policy, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string origin = r.Header.Get("Origin");
      if (origin.empty()) {
        next(w, r);
        return;
      }
      w.Header().Add("Vary", "Origin");
      if (isPreflight(r)) {
        answerPreflight(*policy, w, r, origin);
        return;
      }
      // An origin outside the policy is still served; without the allow header the browser
      // withholds the answer from the page.
      if (policy->allows(origin)) {
        w.Header().Set("Access-Control-Allow-Origin", origin);
        w.Header().Set("Access-Control-Expose-Headers", text::Join(corsExposedHeaders, ", "));
      }
      next(w, r);
    };
  };
}

http::Middleware CrossOriginProtection(const std::string& publicURL) {
  // Empty when the URL lacks a scheme or host; the guard then works from the request's own headers
  // alone.
  auto trusted = originOf(publicURL);
  return [trusted](http::Handler next) -> http::Handler {
    return [trusted, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (pkg::authtoken::BearerToken(r) || crossOriginAllowed(r, trusted)) {
        next(w, r);
        return;
      }
      http::Error(w, "Cross-origin requests are not allowed.", 403);
    };
  };
}

http::Handler JsonContentTypeMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    next(w, r);
  };
}

}  // namespace kestrune::api::middleware
