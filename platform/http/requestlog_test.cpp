/*
 * Checks the request log in two ways: the redaction on its own over a table of targets, and the
 * finished line by running a request through a Router into a ResponseRecorder. The second test
 * runs once without and once with color.
 */
#include "platform/http/requestlog.h"

#include <gtest/gtest.h>

#include "platform/http/router.h"

namespace kestrune::platform::http {
namespace {

TEST(RequestLog, RedactsQueryValuesButKeepsKeys) {
  struct Case {
    std::string uri, want;
  };
  // Covers a target without a query, a key without a value, an empty pair between two "&", an
  // empty value, an empty query and a value that contains "=".
  std::vector<Case> cases = {
      {"/v1/auth/verify", "/v1/auth/verify"},          {"/v1/auth/verify?c=123456", "/v1/auth/verify?c=REDACTED"},
      {"/a?x&y=2&&z=", "/a?x&y=REDACTED&&z=REDACTED"}, {"/a?", "/a?"},
      {"/a?token=a=b", "/a?token=REDACTED"},
  };
  for (const auto& c : cases) {
    Request r;
    r.RequestURI = c.uri;
    EXPECT_EQ(RedactedRequestURI(r), c.want) << c.uri;
  }
}

TEST(RequestLog, OneLinePerRequestWithStatusSizeAndTime) {
  std::vector<std::string> lines;
  for (bool color : {false, true}) {
    // Emptied for each run, so that the check for exactly one line holds for the colored run too.
    lines.clear();
    Router r;
    r.Use(RequestLogger([&](std::string_view l) { lines.emplace_back(l); }, color));
    r.Get("/x", [](ResponseWriter& w, Request&) { Error(w, "nope", 403); });
    Request req;
    req.Method = "GET";
    req.Path = "/x";
    req.RequestURI = "/x?code=42";
    req.Host = "cms.example.com";
    req.RemoteAddr = "10.0.0.7:5151";
    ResponseRecorder w;
    r.ServeHTTP(w, req);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    if (!color) {
      // The 5 bytes are "nope" and the line feed that Error appends. The check stops at " in "
      // because the duration differs from run to run.
      EXPECT_TRUE(
          line.starts_with("\"GET http://cms.example.com/x?code=REDACTED HTTP/1.1\" from 10.0.0.7:5151 - 403 5B in "))
          << line;
      EXPECT_EQ(line.find('\033'), std::string::npos);
    } else {
      EXPECT_NE(line.find("\033[33;1m403\033[0m"), std::string::npos) << line;  // a client error in yellow
      EXPECT_NE(line.find("from 10.0.0.7:5151 - "), std::string::npos) << line;
    }
    // The redacted value appears nowhere before the duration (whose digits
    // may happen to contain it).
    auto timing = line.rfind(" in ");
    ASSERT_NE(timing, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, timing).find("42"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestrune::platform::http
