#include "api/middleware/text.h"

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "testsupport/http_client.h"

namespace kestrune::api::middleware {
namespace {

namespace httptest = platform::http::testing;

constexpr std::string_view kRefused = "The request cannot be processed due to a mismatch in the format of the body.\n";

// A route with a parameter behind the check; it echoes what it was given so
// that a request let through shows the text the handler saw.
struct Edge {
  http::Router router;
  Edge() {
    router.Use(RefuseMalformedText);
    router.Get("/site/{key}/article", [](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write(http::URLParam(r, "key") + "|" + r.Query().Get("q"));
    });
  }
};

TEST(RefuseMalformedText, RefusesBadTextInPathAndQuery) {
  Edge edge;
  httptest::TestServer server(edge.router.Handler());
  struct Case {
    std::string name, target, headers;
  } cases[] = {
      {"invalid byte in the path", "/site/%FF/article", ""},
      {"overlong slash in the path", "/site/%C0%AF/article", ""},
      {"encoded surrogate in the path", "/site/%ED%A0%80/article", ""},
      {"NUL in the path", "/site/a%00b/article", ""},
      {"truncated sequence in the path", "/site/%E2%82/article", ""},
      {"a path no route takes", "/nothing/%FF", ""},
      {"invalid byte in a query value", "/site/a/article?q=%FF", ""},
      {"NUL in a query value", "/site/a/article?q=a%00", ""},
      {"overlong form in a query key", "/site/a/article?%C0%AF=1", ""},
  };
  for (const auto& c : cases) {
    auto resp = httptest::Do(server.Port(), "GET", c.target, c.headers);
    EXPECT_EQ(resp.Status, 400) << c.name;
    EXPECT_EQ(resp.Body, kRefused) << c.name;
    EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(resp.Header.Get("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

TEST(RefuseMalformedText, LetsValidTextAndEveryHeaderThrough) {
  Edge edge;
  httptest::TestServer server(edge.router.Handler());
  struct Case {
    std::string name, target, headers, echoed;
  } cases[] = {
      {"ASCII", "/site/blog/article?q=x", "", "blog|x"},
      {"two-byte form", "/site/caf%C3%A9/article?q=%C3%A9", "", "caf\xc3\xa9|\xc3\xa9"},
      {"four-byte form", "/site/%F0%9F%98%80/article?q=%F0%9F%98%80", "", "\xf0\x9f\x98\x80|\xf0\x9f\x98\x80"},
      {"UTF-8 in a header", "/site/a/article", "X-Note: caf\xc3\xa9\r\n", "a|"},
      // Header values may hold any byte above 0x7f; readers of the few the
      // server keeps make them valid text themselves.
      {"a Latin-1 user agent", "/site/a/article", "User-Agent: Mozilla \xe9\r\n", "a|"},
      {"another application's Latin-1 cookie", "/site/a/article", "Cookie: pref=caf\xe9; jwt=x\r\n", "a|"},
      {"bytes that are no UTF-8 at all", "/site/a/article", "X-Note: \xff\xfe\xc0\xaf\r\n", "a|"},
      // Malformed pairs are left out of the query, as every handler reads it.
      {"a malformed escape in the query", "/site/a/article?q=%zz", "", "a|"},
  };
  for (const auto& c : cases) {
    auto resp = httptest::Do(server.Port(), "GET", c.target, c.headers);
    EXPECT_EQ(resp.Status, 200) << c.name << ": " << resp.Body;
    EXPECT_EQ(resp.Body, c.echoed) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::api::middleware
