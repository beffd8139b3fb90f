// Text at the edge, through the server process on each database: a NUL or
// invalid UTF-8 in a JSON body, a path or a query is refused with
// 400 in the plain-text error form before any database sees it, on
// authenticated and on anonymous routes alike, while the same requests with
// valid text are served.
#include <gtest/gtest.h>

#include "platform/http/testclient.h"
#include "platform/sql/testsupport/scratch.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
namespace httptest = platform::http::testing;
using sql::Dialect;
using Server = tests::testsupport::ContentServer;

// Expected for path, query and upload cases as well as JSON bodies: the wording speaks of the
// body, but the test wants this one text wherever the bad bytes came in. The comparison is exact,
// final newline included.
constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";

class EdgeText : public ::testing::TestWithParam<Dialect> {};

TEST_P(EdgeText, MalformedTextIsRefusedWhereItEnters) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto owner = s.User("owner", "Owner");
  // A ready-made header line, line break included, so further header lines can be appended to it
  // directly, as in session + json.
  const std::string session = owner.session;
  const std::string json = "Content-Type: application/json\r\n";
  // The boundary named here has to match the --edge delimiters that upload writes, or the body
  // would hold no parts.
  const std::string form = "Content-Type: multipart/form-data; boundary=edge\r\n";
  // Builds the multipart body by string concatenation, which goes by length, so a NUL inside the
  // file name is sent on instead of ending the text.
  auto upload = [](const std::string& filename) {
    return "--edge\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: image/png\r\n\r\nnot an image\r\n--edge--\r\n";
  };
  struct Case {
    std::string name, method, target, headers, body;
  } cases[] = {
      {"NUL escape in an article title", "POST", "/v1/article/", session + json, R"({"title":"a\u0000bcd"})"},
      {"unpaired surrogate in an article title", "POST", "/v1/article/", session + json, R"({"title":"a\ud800"})"},
      {"invalid byte in an article title", "POST", "/v1/article/", session + json, "{\"title\":\"a\xff\"}"},
      {"NUL escape in a site name", "POST", "/v1/site/", session + json,
       R"({"name":"a\u0000","key":"nul","base_url":"https://nul.example.com"})"},
      {"NUL escape in a content type key", "POST", "/v1/content-type/", session + json,
       R"({"key":"a\u0000","name":"A","fields":[]})"},
      {"invalid byte in a signed-in path", "GET", "/v1/site/%FF/languages", session, ""},
      {"overlong slash in a signed-in path", "GET", "/v1/site/%C0%AF/languages", session, ""},
      {"encoded surrogate in a signed-in path", "GET", "/v1/site/%ED%A0%80/languages", session, ""},
      {"NUL in a signed-in path", "GET", "/v1/site/a%00/languages", session, ""},
      {"invalid byte in a public path", "GET", "/v1/public/site/%FF/lang/en/article/x", "", ""},
      {"overlong slash in a public path", "GET", "/v1/public/site/default/lang/%C0%AF/article/x", "", ""},
      {"encoded surrogate in a public path", "GET", "/v1/public/site/default/lang/en/article/%ED%A0%80", "", ""},
      {"NUL in a public path", "GET", "/v1/public/site/default/lang/en/article/x%00", "", ""},
      {"invalid byte in a query value", "GET", "/v1/article/?status=%FF", session, ""},
      {"NUL in a public query value", "GET", "/v1/public/site/default/lang/en/article/x?fallback=%00", "", ""},
      {"invalid byte in an upload's file name", "POST", "/v1/media/", session + form, upload("caf\xe9.png")},
      {"NUL in an upload's file name", "POST", "/v1/media/", session + form, upload(std::string("a\0.png", 6))},
  };
  // Calls the test client directly instead of s.Do, since each row brings its own raw headers and
  // the public rows send none.
  for (const auto& c : cases) {
    auto resp = httptest::Do(s.port(), c.method, c.target, c.headers, c.body);
    EXPECT_EQ(resp.Status, 400) << c.name << ": " << resp.Body;
    EXPECT_EQ(resp.Body, kBadBody) << c.name;
    EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }

  // The same places with valid text, four-byte forms included.
  struct Served {
    std::string name, method, target, headers, body;
    int status;
  } served[] = {
      {"an emoji in a site name", "POST", "/v1/site/", session + json,
       R"({"name":"Caf\u00e9 \ud83d\ude00","key":"cafe","base_url":"https://cafe.example.com"})", 201},
      {"an accent in a signed-in path", "GET", "/v1/site/caf%C3%A9/languages", session, "", 404},
      {"an emoji in a public path", "GET", "/v1/public/site/%F0%9F%98%80/lang/en/article/x", "", "", 404},
      {"UTF-8 in a header", "GET", "/v1/site/", session + "User-Agent: caf\xc3\xa9\r\n", "", 200},
      // HTTP allows such bytes in a field value; the server keeps no header
      // as it came (tests/header_bytes_test.cpp).
      {"a Latin-1 byte in a header", "GET", "/v1/site/", session + "User-Agent: caf\xe9\r\n", "", 200},
  };
  for (const auto& c : served) {
    auto resp = httptest::Do(s.port(), c.method, c.target, c.headers, c.body);
    // Bodies are not compared, since they differ by route; the body is printed to explain a wrong
    // status.
    EXPECT_EQ(resp.Status, c.status) << c.name << ": " << resp.Body;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, EdgeText, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
