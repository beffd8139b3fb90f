/*
 * Runs the middleware in a real router behind a test server and checks the answers as a client
 * receives them. Root assembles the chain over in-memory accounts, with an open GET and a POST
 * behind the token checks, so a status shows how far a request came: 403 from the cross-origin
 * guard, 401 from the token check, 200 from the route. The CORS and guard tests are tables whose
 * rows give request headers and the expected answer. A new rule usually needs one more row, not a
 * new test.
 */
#include "api/middleware/security.h"

#include <gtest/gtest.h>

#include "api/middleware/testsupport/accounts.h"
#include "api/pkg/authtoken/authtoken.h"
#include "platform/http/router.h"
#include "testsupport/http_client.h"

namespace kestrune::api::middleware {
namespace {

namespace httptest = platform::http::testing;
namespace authtoken = pkg::authtoken;
using testsupport::Accounts;

// The root chain in its order, then a small API behind the token checks.
struct Root {
  // Declared before the router because the constructor hands its token signer to the POST route's
  // checks.
  Accounts a;
  http::Router router;
  Root(bool production, std::vector<std::string> origins, std::string publicURL) {
    // Outermost, so that answers which never reach a route, such as a preflight or a 403, still
    // carry the security headers.
    router.Use(SecurityHeaders(production));
    // Must come before the guard: a preflight is answered here, and a request refused further in
    // still gets its CORS headers. An empty list leaves the middleware out, as its contract asks.
    if (!origins.empty()) router.Use(CORS(origins));
    router.Use(CrossOriginProtection(publicURL));
    // The API registers no HEAD route; the HEAD case below expects 200 through this step.
    router.Use(http::GetHead());
    router.Route("/v1", [&](http::Router& v1) {
      // Applies inside /v1 only, so a refusal by the outer guard never passes through the JSON
      // preset.
      v1.Use(JsonContentTypeMiddleware);
      v1.Get("/thing", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{}"); });
      // The checks cover POST alone. GET stays open, which lets the CORS cases run without
      // credentials.
      v1.With({authtoken::Verifier(a.auth), authtoken::Authenticator})
          .Post("/thing", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{\"saved\":true}"); });
    });
  }
};

// Returns each value of a repeated header, which shows duplicates and order that a single Get
// could hide.
std::vector<std::string> values(const httptest::Response& r, std::string_view key) { return r.Header.Values(key); }

TEST(SecurityHeaders, OnEveryAnswer) {
  for (bool production : {true, false}) {
    SCOPED_TRACE(production ? "production" : "other");
    Root root(production, {"https://app.example.com"}, "https://cms.example.com");
    httptest::TestServer server(root.router.Handler());
    // Each request ends at a different place: the route, the router's 404, the guard's 403 and the
    // CORS preflight's 204. The status checks below prove that those paths were really taken
    // before the headers are compared.
    std::vector<httptest::Response> answers = {
        httptest::Do(server.Port(), "GET", "/v1/thing"),
        httptest::Do(server.Port(), "GET", "/v1/nothing"),
        httptest::Do(server.Port(), "POST", "/v1/thing", "Sec-Fetch-Site: cross-site\r\n"),
        httptest::Do(server.Port(), "OPTIONS", "/v1/thing",
                     "Origin: https://app.example.com\r\nAccess-Control-Request-Method: POST\r\n"),
    };
    EXPECT_EQ(answers[1].Status, 404);
    EXPECT_EQ(answers[2].Status, 403);
    EXPECT_EQ(answers[3].Status, 204);
    for (const auto& r : answers) {
      EXPECT_EQ(r.Header.Get("Content-Security-Policy"), ContentSecurityPolicy);
      // Compared as a list so that a header set twice would fail.
      EXPECT_EQ(values(r, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
      EXPECT_EQ(r.Header.Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.Header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
      EXPECT_EQ(r.Header.Get("Cross-Origin-Opener-Policy"), "same-origin");
      // A missing header reads as an empty string, so the same line covers the case where hsts is
      // off.
      EXPECT_EQ(r.Header.Get("Strict-Transport-Security"), production ? "max-age=31536000" : "");
    }
  }
  EXPECT_NE(ContentSecurityPolicy.find("frame-ancestors 'none'"), std::string_view::npos);
}

TEST(JsonContentType, PresetAndReplacedByErrors) {
  Root root(false, {}, "https://cms.example.com");
  httptest::TestServer server(root.router.Handler());
  auto ok = httptest::Do(server.Port(), "GET", "/v1/thing");
  EXPECT_EQ(ok.Header.Get("Content-Type"), "application/json");
  // Without an Origin or Sec-Fetch-Site the guard lets this through, and the missing credential is
  // then refused inside /v1, after the JSON type was preset. The plain text type therefore shows
  // that the error replaced the preset.
  auto refused = httptest::Do(server.Port(), "POST", "/v1/thing");
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(CORS, NotInstalledWithoutOrigins) {
  Root root(false, {}, "https://cms.example.com");
  httptest::TestServer server(root.router.Handler());
  auto r = httptest::Do(server.Port(), "GET", "/v1/thing", "Origin: https://app.example.com\r\n");
  EXPECT_TRUE(values(r, "Vary").empty());
  EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), "");
  auto preflight = httptest::Do(server.Port(), "OPTIONS", "/v1/thing",
                                "Origin: https://app.example.com\r\nAccess-Control-Request-Method: GET\r\n");
  // With no CORS step to answer it, the preflight reaches the router, which has no OPTIONS route.
  EXPECT_EQ(preflight.Status, 405);
}

TEST(CORS, Answers) {
  // The entries cover an exact origin, one that needs trimming and folding, a wildcard and an
  // empty string that must be ignored.
  Root root(false, {"https://app.example.com", " HTTPS://Admin.Example.NET ", "https://*.example.org", ""},
            "https://cms.example.com");
  Root any(false, {"*"}, "https://cms.example.com");
  httptest::TestServer server(root.router.Handler());
  httptest::TestServer anyServer(any.router.Handler());
  const std::string allowHeaders = "Accept, Authorization, Content-Type, X-CSRF-Token";
  // An empty allowOrigin or allowMethods means the header must be missing; vary lists the expected
  // values in order.
  struct Case {
    std::string name;
    int port;
    std::string method;
    std::string headers;
    int status;
    std::string allowOrigin;
    std::string allowMethods;
    std::vector<std::string> vary;
  };
  // The order is that of the code: CORS adds Origin first, then the preflight answer adds the
  // other two, before it decides.
  const std::vector<std::string> preflightVary = {"Origin", "Access-Control-Request-Method",
                                                  "Access-Control-Request-Headers"};
  std::vector<Case> cases = {
      {"exact origin",
       server.Port(),
       "GET",
       "Origin: https://app.example.com\r\n",
       200,
       "https://app.example.com",
       "",
       {"Origin"}},
      {"entry trimmed and folded",
       server.Port(),
       "GET",
       "Origin: https://admin.example.net\r\n",
       200,
       "https://admin.example.net",
       "",
       {"Origin"}},
      {"sub-domain of a wildcard, echoed as sent",
       server.Port(),
       "GET",
       "Origin: https://News.Example.ORG\r\n",
       200,
       "https://News.Example.ORG",
       "",
       {"Origin"}},
      {"deeper sub-domain",
       server.Port(),
       "GET",
       "Origin: https://a.b.example.org\r\n",
       200,
       "https://a.b.example.org",
       "",
       {"Origin"}},
      {"the wildcard's own domain", server.Port(), "GET", "Origin: https://example.org\r\n", 200, "", "", {"Origin"}},
      {"other scheme", server.Port(), "GET", "Origin: http://news.example.org\r\n", 200, "", "", {"Origin"}},
      {"unknown origin is served without CORS",
       server.Port(),
       "GET",
       "Origin: https://evil.example\r\n",
       200,
       "",
       "",
       {"Origin"}},
      {"no origin", server.Port(), "GET", "", 200, "", "", {}},
      {"lone star echoes",
       anyServer.Port(),
       "GET",
       "Origin: https://whoever.test\r\n",
       200,
       "https://whoever.test",
       "",
       {"Origin"}},
      {"preflight in lower case", server.Port(), "OPTIONS",
       "Origin: https://app.example.com\r\nAccess-Control-Request-Method: patch\r\n", 204, "https://app.example.com",
       "PATCH", preflightVary},
      {"preflight with allowed headers", server.Port(), "OPTIONS",
       "Origin: https://app.example.com\r\nAccess-Control-Request-Method: DELETE\r\n"
       "Access-Control-Request-Headers: content-type, , Authorization\r\n",
       204, "https://app.example.com", "DELETE", preflightVary},
      {"preflight for TRACE", server.Port(), "OPTIONS",
       "Origin: https://app.example.com\r\nAccess-Control-Request-Method: TRACE\r\n", 200, "", "", preflightVary},
      {"preflight with another header", server.Port(), "OPTIONS",
       "Origin: https://app.example.com\r\nAccess-Control-Request-Method: GET\r\n"
       "Access-Control-Request-Headers: X-Other\r\n",
       200, "", "", preflightVary},
      {"preflight from an unknown origin", server.Port(), "OPTIONS",
       "Origin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n", 200, "", "", preflightVary},
      {"OPTIONS without a requested method goes to the router",
       server.Port(),
       "OPTIONS",
       "Origin: https://app.example.com\r\n",
       405,
       "https://app.example.com",
       "",
       {"Origin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httptest::Do(c.port, c.method, "/v1/thing", c.headers);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(r.Header.Get("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(values(r, "Vary"), c.vary);
    // Credentials are never offered, whether the origin was accepted or not.
    EXPECT_FALSE(r.Header.Has("Access-Control-Allow-Credentials"));
    // Picks out the preflights that CORS answered itself. The 405 row went on to the router as an
    // ordinary request and belongs in the other branch, where the exposed headers are expected.
    if (c.method == "OPTIONS" && c.status != 405) {
      EXPECT_EQ(r.Body, "");
      bool allowed = !c.allowOrigin.empty();
      EXPECT_EQ(r.Header.Get("Access-Control-Allow-Headers"), allowed ? allowHeaders : "");
      EXPECT_EQ(r.Header.Get("Access-Control-Max-Age"), allowed ? "300" : "");
      // Exposed headers concern the actual response, so a preflight answer must not carry them.
      EXPECT_FALSE(r.Header.Has("Access-Control-Expose-Headers"));
    } else {
      EXPECT_EQ(r.Header.Get("Access-Control-Expose-Headers"), c.allowOrigin.empty() ? "" : "Link, X-Total-Count");
    }
  }
}

TEST(CrossOriginProtection, Answers) {
  Root root(false, {}, "https://cms.example.com:8443/admin/");
  httptest::TestServer server(root.router.Handler());
  // User 1 is verified and the cookie carries the stored token version, so a 401 in the table
  // cannot come from a stale session.
  std::string cookie = root.a.Cookie(1);
  // The guard passes this text without a line break; the error answer adds it.
  const std::string refused = "Cross-origin requests are not allowed.\n";
  const std::string saved = "{\"saved\":true}";
  const std::string login = "You must be logged in to access this resource.\n";
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    int status;
    std::string body;
  };
  // Rows with Sec-Fetch-Site test the metadata rule, and those named "old browser" leave it out so
  // that Origin is compared with the Host "localhost". The API key row ends in 401, not 403: the
  // guard lets the Bearer value through, but this chain checks session tokens and has no API-key
  // step. A bare "Bearer" with no value does not count as a credential and is refused by the
  // guard.
  std::vector<Case> cases = {
      {"cross-site form post with the cookie", "POST", "Sec-Fetch-Site: cross-site\r\n" + cookie, 403, refused},
      {"same-site is not same-origin", "POST", "Sec-Fetch-Site: same-site\r\n" + cookie, 403, refused},
      {"same origin", "POST", "Sec-Fetch-Site: same-origin\r\n" + cookie, 200, saved},
      {"typed by the user", "POST", "Sec-Fetch-Site: none\r\n" + cookie, 200, saved},
      {"from the public address", "POST",
       "Sec-Fetch-Site: cross-site\r\nOrigin: https://cms.example.com:8443\r\n" + cookie, 200, saved},
      {"public address without its port", "POST",
       "Sec-Fetch-Site: cross-site\r\nOrigin: https://cms.example.com\r\n" + cookie, 403, refused},
      {"API key", "POST", "Sec-Fetch-Site: cross-site\r\n" + Accounts::Bearer("ktrn_ada"), 401, login},
      {"bearer token", "POST", "Sec-Fetch-Site: cross-site\r\n" + Accounts::Bearer(root.a.Token(1)), 200, saved},
      // A bearer value passes the guard but then is the credential: the
      // cookie never rides along.
      {"bearer garbage with the cookie", "POST", "Sec-Fetch-Site: cross-site\r\n" + Accounts::Bearer("x") + cookie, 401,
       login},
      // Browsers may add Basic credentials on their own.
      {"basic credentials with the cookie", "POST",
       "Sec-Fetch-Site: cross-site\r\nAuthorization: Basic dTpw\r\n" + cookie, 403, refused},
      {"bare scheme word", "POST", "Sec-Fetch-Site: cross-site\r\nAuthorization: Bearer\r\n" + cookie, 403, refused},
      {"old browser, foreign origin", "POST", "Origin: https://evil.example\r\n" + cookie, 403, refused},
      {"old browser, own host", "POST", "Origin: http://localhost\r\n" + cookie, 200, saved},
      {"old browser, own host on another port", "POST", "Origin: http://localhost:81\r\n" + cookie, 403, refused},
      {"old browser, public address", "POST", "Origin: https://cms.example.com:8443\r\n" + cookie, 200, saved},
      {"no browser", "POST", cookie, 200, saved},
      {"reading is never refused", "GET", "Sec-Fetch-Site: cross-site\r\n" + cookie, 200, "{}"},
      {"HEAD", "HEAD", "Sec-Fetch-Site: cross-site\r\n" + cookie, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::Conn conn(server.Port());
    conn.Send(c.method + " /v1/thing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n" +
              c.headers + "\r\n");
    // A HEAD answer has no body, whatever length its headers announce, so the reader must be told
    // not to wait for one.
    auto r = conn.Read(c.method == "HEAD");
    // Stops here when no answer could be read, since the lines below dereference it.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, c.body);
    if (c.status == 403) {
      EXPECT_EQ(r->Header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(CrossOriginProtection, WithoutAUsablePublicURL) {
  // None of these yields a scheme and a host, so there is no trusted origin, and an Origin that
  // looks like the intended address gets no exemption.
  for (std::string publicURL : {"", "cms.example.com", "::bad"}) {
    Root root(false, {}, publicURL);
    httptest::TestServer server(root.router.Handler());
    auto r = httptest::Do(server.Port(), "POST", "/v1/thing", "Origin: https://cms.example.com\r\n" + root.a.Cookie(1));
    EXPECT_EQ(r.Status, 403) << publicURL;
  }
}

}  // namespace
}  // namespace kestrune::api::middleware
