/*
 * Starts the whole root router on a test server and checks its answers over HTTP. Each test wires
 * a real container on its own database, hands its use cases to InitRoutes and serves the resulting
 * handler. One test walks a table of fixed routes, the other reads the documentation pages. The
 * container is declared before the server in both tests, so it is destroyed after it and the
 * database closes only once the server is gone.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/testsupport/container.h"
#include "testsupport/http_client.h"

namespace kestrune::api {
namespace {

namespace testing = platform::http::testing;

// The two slashes at the end of the public address are input for the documentation test, which
// expects them gone before "/v1" is added. The version is looked for there too.
infrastructure::config::Settings TestSettings() {
  infrastructure::config::Settings s;
  s.Environment = "production";
  s.PublicURL = "http://cms.example.com//";
  s.Version = "v1.2.3";
  s.Port = "8080";
  return s;
}

TEST(RootRouter, AnswersTheFixedRoutes) {
  testsupport::TestContainer wired;
  testing::TestServer server(InitRoutes(wired.useCases(), TestSettings()).Handler());
  struct Case {
    std::string method, target;
    int status;
    std::string body, type;
    std::vector<std::string> allow;
  };
  std::vector<Case> cases = {
      {"GET", "/healthz", 200, "ok", "text/plain; charset=utf-8", {}},
      {"HEAD", "/healthz", 200, "", "text/plain; charset=utf-8", {}},
      {"GET", "/v1", 200, R"({"message":"Hello World"})", "application/json", {}},
      {"GET", "/v1/", 200, R"({"message":"Hello World"})", "application/json", {}},
      {"HEAD", "/v1/", 200, "", "", {}},
      {"GET", "/v1/nothing", 404, "404 page not found\n", "text/plain; charset=utf-8", {}},
      // The story routes check the sign-in themselves: a path they do not
      // have is not found, whoever asks, and a method they do not have is
      // not allowed.
      {"GET", "/v1/story/unknown/more", 404, "404 page not found\n", "text/plain; charset=utf-8", {}},
      {"POST", "/v1/story/", 404, "404 page not found\n", "text/plain; charset=utf-8", {}},
      {"GET", "/v1/story/unknown", 405, "", "", {"DELETE"}},
      {"DELETE",
       "/v1/story/7",
       401,
       "You must be logged in to access this resource.\n",
       "text/plain; charset=utf-8",
       {}},
      {"POST", "/v1/", 405, "", "", {"GET"}},
      {"OPTIONS", "/v1/", 405, "", "", {"GET"}},
      // Outside the API, everything else belongs to the application.
      {"POST", "/healthz", 405, "", "", {"GET"}},
      {"GET", "/articles/42", 200, "", "text/html; charset=utf-8", {}},
  };
  for (const auto& c : cases) {
    auto resp = testing::Do(server.Port(), c.method, c.target);
    std::string name = c.method + " " + c.target;
    EXPECT_EQ(resp.Status, c.status) << name;
    // An empty expected body means "not compared", as in the 405 rows and the HTML page, except
    // for HEAD, where the body must really be empty.
    if (!c.body.empty() || c.method == "HEAD") {
      EXPECT_EQ(resp.Body, c.body) << name;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(resp.Header.Get("Content-Type"), c.type) << name;
    }
    // Compared for every row, so an empty list demands that no Allow header is sent.
    EXPECT_EQ(resp.Header.Values("Allow"), c.allow) << name;
  }
  auto head = testing::Do(server.Port(), "HEAD", "/healthz");
  // HEAD reports the length of the "ok" that GET would send, which is 2, although it carries no
  // body.
  EXPECT_EQ(head.Header.Get("Content-Length"), "2");
  auto app = testing::Do(server.Port(), "GET", "/articles/42");
  EXPECT_EQ(app.Header.Get("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_NE(app.Body.find("<title>Kestrune</title>"), std::string::npos);
}

TEST(RootRouter, DocumentationCarriesTheVersionAndTheBaseAddress) {
  testsupport::TestContainer wired;
  testing::TestServer server(InitRoutes(wired.useCases(), TestSettings()).Handler());
  auto page = testing::Do(server.Port(), "GET", "/llms/api.md");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header.Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_NE(page.Body.find("`http://cms.example.com/v1` (Kestrune v1.2.3)"), std::string::npos) << page.Body;
  EXPECT_EQ(page.Body.find("cms.example.com//"), std::string::npos);
  auto openapi = testing::Do(server.Port(), "GET", "/openapi.json");
  EXPECT_EQ(openapi.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(openapi.Header.Get("Cache-Control"), "public, max-age=300");
  EXPECT_NE(openapi.Body.find("\"version\": \"v1.2.3\""), std::string::npos);
}

}  // namespace
}  // namespace kestrune::api
