/*
 * Tests the frontend at two levels: the path and policy helpers by direct calls, and the routes
 * through a test server with real requests. The fixture serves the embedded application, so its
 * tests need a build that has one with an index page, a favicon.svg and a script under "assets/".
 * The tests for a widened policy and for a missing index page build small trees of their own, so
 * they do not depend on what the application contains.
 */
#include "api/handlers/frontend/frontend.h"

#include <gtest/gtest.h>

#include "testsupport/http_client.h"

namespace kestrune::api::handlers::frontend {
namespace {

namespace testing = platform::http::testing;

// Of the five scripts three count. The second has a src, found although it is upper case, and the
// third holds only whitespace. The fourth shows that a mixed case tag with a line break before its
// attribute still matches. The last repeats the first and gives its hash again, so duplicates are
// kept and the order is that of the page.
TEST(InlineScripts, OnlyInlineScriptsWithABodyCount) {
  const std::string page =
      "<html><head><script>alert(1)</script>"
      "<SCRIPT type=module SRC=\"/assets/app.js\">ignored()</SCRIPT>"
      "<script> \n\t </script>"
      "<Script\n  data-x=\"1\"> let x = 1; </Script>"
      "<script>alert(1)</script></head></html>";
  EXPECT_EQ(inlineScriptSources(page), (std::vector<std::string>{
                                           "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
                                           "'sha256-iVH8kDjy7lpoYH+jPnj3aY/oV3G3qlbp6I2L+SWnElc='",
                                           "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
                                       }));
}

// The hashes must land directly after 'self' with the rest of the directive kept behind them. The
// other two rows return the policy as it was: one page has no inline script, and one policy has no
// script-src to widen.
TEST(InlineScripts, WidenTheScriptSourceOfThePolicy) {
  const std::string policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'";
  const std::string one = "<script>alert(1)</script>";
  struct Case {
    std::string name, policy, page, want;
  };
  std::vector<Case> cases = {
      {"inline script", policy, one,
       "default-src 'self'; script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
       "'wasm-unsafe-eval'; object-src 'none'"},
      {"no inline script", policy, "<script src=\"/a.js\"></script>", policy},
      {"no script-src directive", "default-src 'self'", one, "default-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowInlineScripts(c.policy, c.page), c.want) << c.name;
}

// Both the empty path and "/" give the empty name, which fileExists refuses, so they lead to the
// index page. Leading ".." parts are dropped and not kept as part of the name.
TEST(SpaHandler, CleansPathsInsideTheTree) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"/", ""},
      {"", ""},
      {"/a//b/./c", "a/b/c"},
      {"/../../etc/passwd", "etc/passwd"},
      {"/assets/../index.html", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(spaHandler::cleanPath(c.in), c.want) << c.in;
}

// The embedded application as the server serves it.
class FrontendServer : public ::testing::Test {
 protected:
  // The server gets the same router as the application, with no middleware around it.
  FrontendServer() : server_(NewFrontendRouter().Handler()) {}
  testing::Response Get(const std::string& target, const std::string& headers = "") {
    return testing::Do(server_.Port(), "GET", target, headers);
  }
  testing::TestServer server_;
};

// Looks up some script by prefix and ending, so the tests need not know its exact file name. The
// empty text means there is none.
std::string AnAsset() {
  for (auto p : embedded::dist().Paths()) {
    if (p.starts_with("assets/") && p.ends_with(".js")) return std::string(p);
  }
  return "";
}

TEST_F(FrontendServer, ServesFilesAndTheIndexForEverythingElse) {
  const std::string asset = AnAsset();
  // An empty name would turn the last row below into a request for "/", so the test stops here
  // instead.
  ASSERT_FALSE(asset.empty());
  const std::string index(*embedded::dist().Read("index.html"));
  struct Case {
    std::string target;
    std::string cache;
    bool is_index;
  };
  // The index rows cover the ways a path can miss: the root, a view of the application, a folder,
  // a missing file under "assets/", and a path that climbs. The missing asset gets the uncached
  // rule of the index page although its path starts with "assets/", since the cache rule follows
  // the file found and not the path asked for.
  std::vector<Case> cases = {
      {"/", "no-store, no-cache, must-revalidate", true},
      {"/articles/42", "no-store, no-cache, must-revalidate", true},
      {"/assets", "no-store, no-cache, must-revalidate", true},
      {"/assets/missing.js", "no-store, no-cache, must-revalidate", true},
      {"/a/../../../etc/passwd", "no-store, no-cache, must-revalidate", true},
      {"/favicon.svg", "public, max-age=3600", false},
      {"/" + asset, "public, max-age=31536000, immutable", false},
  };
  for (const auto& c : cases) {
    auto resp = Get(c.target);
    EXPECT_EQ(resp.Status, 200) << c.target;
    EXPECT_EQ(resp.Header.Get("Cache-Control"), c.cache) << c.target;
    // The file rows check only status and cache rule here; the content types and the icon's body
    // are checked after the loop.
    if (c.is_index) {
      EXPECT_EQ(resp.Body, index) << c.target;
      EXPECT_EQ(resp.Header.Get("Content-Type"), "text/html; charset=utf-8") << c.target;
      EXPECT_FALSE(resp.Header.Get("Last-Modified").empty()) << c.target;
    }
  }
  auto icon = Get("/favicon.svg");
  EXPECT_EQ(icon.Header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(icon.Body, *embedded::dist().Read("favicon.svg"));
  EXPECT_EQ(Get("/" + asset).Header.Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(FrontendServer, RedirectsTheIndexFileAndAnswersConditionsAndRanges) {
  // index.html is a file in the tree, so it takes the asset path, and the file server answers with
  // a redirect to its folder that keeps the query.
  auto redirect = Get("/index.html?x=1");
  EXPECT_EQ(redirect.Status, 301);
  EXPECT_EQ(redirect.Header.Get("Location"), "./?x=1");

  auto first = Get("/");
  const std::string last_modified = first.Header.Get("Last-Modified");
  // The condition is sent for another path than the one that gave the date. It still holds,
  // because index answers share the one modification time of the handler.
  auto again = Get("/articles/7", "If-Modified-Since: " + last_modified + "\r\n");
  EXPECT_EQ(again.Status, 304);
  EXPECT_EQ(again.Body, "");

  // Both ends of a byte range are included, so 0-3 is four bytes.
  auto part = Get("/favicon.svg", "Range: bytes=0-3\r\n");
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(part.Body, embedded::dist().Read("favicon.svg")->substr(0, 4));

  // The router has a route for GET only, so POST is refused with 405 and not given the index page.
  auto post = testing::Do(server_.Port(), "POST", "/articles/42");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header.Values("Allow"), std::vector<std::string>{"GET"});
}

// Each case puts the frontend under a root router, with or without a middleware that sets a policy
// first. The first row relies on the embedded index page having no inline script; if one is added
// there, its expected policy changes.
TEST(FrontendPolicy, IndexWidensAPolicySetBeforeIt) {
  const std::string policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'";
  static const platform::embedfs::File inline_files[] = {
      {"index.html", "<html><script>alert(1)</script><div id=app></div></html>"}};
  platform::embedfs::FS inline_fs(inline_files, 1);
  struct Case {
    std::string name;
    const platform::embedfs::FS* fs;
    bool set_policy;
    std::string want;
  };
  std::vector<Case> cases = {
      {"embedded page, no inline script", &embedded::dist(), true, policy},
      {"no policy on the answer", &embedded::dist(), false, ""},
      {"inline script", &inline_fs, true,
       "default-src 'self'; script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
       "'wasm-unsafe-eval'"},
  };
  for (const auto& c : cases) {
    platform::http::Router root;
    if (c.set_policy) {
      root.Use([policy](platform::http::Handler next) -> platform::http::Handler {
        return [policy, next](platform::http::ResponseWriter& w, platform::http::Request& r) {
          // The header is set before next runs, since serveIndex widens only a policy it finds on
          // the response.
          w.Header().Set("Content-Security-Policy", policy);
          next(w, r);
        };
      });
    }
    root.Mount("/", NewFrontendRouterFor(c.fs));
    testing::TestServer server(root.Handler());
    auto resp = testing::Do(server.Port(), "GET", "/articles/42");
    EXPECT_EQ(resp.Status, 200) << c.name;
    EXPECT_EQ(resp.Header.Get("Content-Security-Policy"), c.want) << c.name;
    // Get alone gives an empty text for an absent header, so Has shows that no empty policy was
    // added.
    EXPECT_EQ(resp.Header.Has("Content-Security-Policy"), c.set_policy) << c.name;
  }
}

// A null tree leads to the notice route, which answers 404 for any path.
TEST(FrontendWithoutApplication, AnswersTheNotice) {
  testing::TestServer server(NewFrontendRouterFor(nullptr).Handler());
  auto resp = testing::Do(server.Port(), "GET", "/anything");
  EXPECT_EQ(resp.Status, 404);
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(resp.Body.find("does not embed the administration application"), std::string::npos);
}

// The path names no file, so the request falls back to an index page that this tree lacks. The
// expected body ends with a line break that http::Error adds to the text.
TEST(FrontendWithoutIndex, AnswersIndexNotFound) {
  static const platform::embedfs::File files[] = {{"favicon.svg", "<svg/>"}};
  platform::embedfs::FS fs(files, 1);
  testing::TestServer server(NewFrontendRouterFor(&fs).Handler());
  auto resp = testing::Do(server.Port(), "GET", "/articles");
  EXPECT_EQ(resp.Status, 404);
  EXPECT_EQ(resp.Body, "Index not found\n");
  EXPECT_EQ(resp.Header.Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace kestrune::api::handlers::frontend
