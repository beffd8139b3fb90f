// The response policy of the root router and the JSON type of the API
// router, as the server's own routers apply them.
#include <gtest/gtest.h>

#include "api/router.h"
#include "api/testsupport/container.h"
#include "testsupport/http_client.h"

namespace kestrune {
namespace {

namespace testing = platform::http::testing;

// Only the environment and the allowed origins vary between tests. PublicURL ends in a slash while
// an Origin header has none, and CrossOriginWritesAreRefused expects the two to match all the
// same.
infrastructure::config::Settings Settings(std::string environment, std::vector<std::string> origins) {
  infrastructure::config::Settings s;
  s.Environment = std::move(environment);
  s.CorsAllowedOrigins = std::move(origins);
  s.PublicURL = "https://cms.example.com/";
  s.Version = "v1.2.3";
  s.Port = "8080";
  return s;
}

TEST(SurfaceRouter, SecurityHeadersEverywhereAndHSTSOnlyInProduction) {
  api::testsupport::TestContainer wired;
  struct Case {
    std::string environment;
    std::string hsts;
  };
  // The capitalised "Production" expects no HSTS, so the environment must match "production"
  // exactly, case included.
  for (const auto& c : std::vector<Case>{{"production", "max-age=31536000"}, {"Production", ""}, {"development", ""}}) {
    testing::TestServer server(api::InitRoutes(wired.useCases(), Settings(c.environment, {})).Handler());
    // The status is left unchecked on purpose: the headers must be present whatever the answer, an
    // unknown path under /v1/ included.
    for (std::string target : {"/healthz", "/v1/", "/v1/nothing", "/articles/42"}) {
      auto r = testing::Do(server.Port(), "GET", target);
      SCOPED_TRACE(c.environment + " " + target);
      EXPECT_EQ(r.Header.Get("Strict-Transport-Security"), c.hsts);
      // Comparing the whole list also catches a header set twice, which Get alone would not show.
      EXPECT_EQ(r.Header.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
      EXPECT_EQ(r.Header.Get("X-Frame-Options"), "DENY");
      EXPECT_FALSE(r.Header.Get("Content-Security-Policy").empty());
    }
  }
}

TEST(SurfaceRouter, APIAnswersAreJSON) {
  api::testsupport::TestContainer wired;
  testing::TestServer server(api::InitRoutes(wired.useCases(), Settings("production", {})).Handler());
  EXPECT_EQ(testing::Do(server.Port(), "GET", "/v1").Header.Get("Content-Type"), "application/json");
  auto missing = testing::Do(server.Port(), "GET", "/v1/nothing");
  // An unknown path must not keep the JSON type of the API router, since its error body is plain
  // text.
  EXPECT_EQ(missing.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(testing::Do(server.Port(), "GET", "/healthz").Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(SurfaceRouter, CORSOnlyWhenConfigured) {
  api::testsupport::TestContainer wired;
  // An Origin together with Access-Control-Request-Method is what makes an OPTIONS request a CORS
  // preflight.
  const std::string preflight = "Origin: https://app.example.com\r\nAccess-Control-Request-Method: GET\r\n";
  testing::TestServer plain(api::InitRoutes(wired.useCases(), Settings("production", {})).Handler());
  auto r = testing::Do(plain.Port(), "OPTIONS", "/v1/", preflight);
  // With no origins configured the preflight is routed like any other request and ends as a method
  // that is not allowed.
  EXPECT_EQ(r.Status, 405);
  EXPECT_TRUE(r.Header.Values("Vary").empty());
  EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), "");

  testing::TestServer cors(
      api::InitRoutes(wired.useCases(), Settings("production", {"https://app.example.com"})).Handler());
  r = testing::Do(cors.Port(), "OPTIONS", "/v1/", preflight);
  // The 204 in place of the 405 above shows that the preflight was answered before routing; the
  // HSTS check below shows that such an early answer still carries the security headers.
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(r.Header.Get("Strict-Transport-Security"), "max-age=31536000");
}

TEST(SurfaceRouter, CrossOriginWritesAreRefused) {
  api::testsupport::TestContainer wired;
  testing::TestServer server(api::InitRoutes(wired.useCases(), Settings("production", {})).Handler());
  auto r = testing::Do(server.Port(), "POST", "/v1/", "Sec-Fetch-Site: cross-site\r\nCookie: jwt=x\r\n");
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body, "Cross-origin requests are not allowed.\n");
  // Still marked cross-site, but the Origin is that of PublicURL. The 405 instead of 403 proves
  // that the request got past the cross-origin check, as /v1/ takes no POST.
  r = testing::Do(server.Port(), "POST", "/v1/", "Sec-Fetch-Site: cross-site\r\nOrigin: https://cms.example.com\r\n");
  EXPECT_EQ(r.Status, 405) << "the public address passes to the router";
}

}  // namespace
}  // namespace kestrune
