/*
 * Checks the placeholder filling by itself, then the documentation routes through a test server.
 * The route tests register a handler over a small file set, the generated one or none, and compare
 * status, headers and body of the answers. Routes fixes the version at v9.9.9, which the expected
 * bodies repeat. The test of the embedded documentation passes only in a build that has it
 * generated.
 */
#include "api/handlers/llms/handler.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/llmdocs/llmdocs.h"
#include "platform/json/json.h"
#include "testsupport/http_client.h"

namespace kestrune::api::handlers::llms {
namespace {

namespace testing = platform::http::testing;

// Spells out the text that notFound sends; the bodies are compared whole, so a change of wording
// has to be made in both places.
const std::string kNotice =
    "The LLM documentation was not generated for this build. Run `make docs` to generate it into the generated "
    "folder of the source tree, then rebuild, which embeds it.";

TEST(FillPlaceholders, OnePassLeftToRight) {
  struct Case {
    std::string in, want;
  };
  // The cases with leftover braces cover the step by one brace: for "{{BASE" the first brace is
  // copied, no further "{{" is found from the second one on, and the tail "{BASE" completes the
  // unchanged text.
  std::vector<Case> cases = {
      {"v={{VERSION}} at {{BASE_URL}}/x", "v=1.2 at https://a.example/x"},
      {"{{VERSION}}{{VERSION}}", "1.21.2"},
      {"{{{VERSION}}}", "{1.2}"},
      {"{{BASE", "{{BASE"},
      {"no placeholders {{ here }}", "no placeholders {{ here }}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FillPlaceholders(c.in, "1.2", "https://a.example"), c.want) << c.in;
  // Inserted text is not searched again.
  EXPECT_EQ(FillPlaceholders("{{VERSION}}", "{{BASE_URL}}", "x"), "{{BASE_URL}}");
}

class DocsServer : public ::testing::Test {
 protected:
  static platform::http::Router Routes(const platform::embedfs::FS* fs, std::string_view base) {
    platform::http::Router r;
    // The handler is a temporary that is gone before the first request, which works because
    // Register copies it into the routes.
    NewHandler(fs, "v9.9.9", base).Register(r);
    return r;
  }
};

TEST_F(DocsServer, ServesTheDocumentsWithThePlaceholdersFilled) {
  static const platform::embedfs::File files[] = {
      {"llms.txt", "# Index {{VERSION}} {{BASE_URL}}/llms/api.md"},
      {"llms-full.txt", "full {{VERSION}}"},
      {"openapi.json", "{\"info\":{\"version\":\"{{VERSION}}\"},\"servers\":[{\"url\":\"{{BASE_URL}}\"}]}"},
      {"llms/api.md", "# API at {{BASE_URL}}"},
      {"llms/plain.md", "no placeholder {{X}}\n"},
  };
  // Declared before the server and so destroyed after it: the routes hold a pointer to this file
  // set.
  platform::embedfs::FS fs(files, std::size(files));
  // Two trailing slashes, so removing just one would show up as "//llms/api.md" in the index.
  testing::TestServer server(Routes(&fs, "https://cms.example.com//").Handler());
  struct Case {
    std::string target, type, body;
  };
  std::vector<Case> cases = {
      {"/llms.txt", "text/plain; charset=utf-8", "# Index v9.9.9 https://cms.example.com/llms/api.md"},
      {"/llms-full.txt", "text/plain; charset=utf-8", "full v9.9.9"},
      {"/openapi.json", "application/json",
       "{\"info\":{\"version\":\"v9.9.9\"},\"servers\":[{\"url\":\"https://cms.example.com\"}]}"},
      {"/llms/api.md", "text/markdown; charset=utf-8", "# API at https://cms.example.com"},
      {"/llms/plain.md", "text/markdown; charset=utf-8", "no placeholder {{X}}\n"},
  };
  for (const auto& c : cases) {
    auto resp = testing::Do(server.Port(), "GET", c.target);
    EXPECT_EQ(resp.Status, 200) << c.target;
    EXPECT_EQ(resp.Header.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(resp.Header.Get("Cache-Control"), "public, max-age=300") << c.target;
    EXPECT_EQ(resp.Body, c.body) << c.target;
  }
}

// The JSON document gets the values escaped, so any PUBLIC_URL leaves it
// parseable; the text documents get them verbatim.
TEST_F(DocsServer, TheBaseAddressIsEscapedInsideTheJSONDocumentOnly) {
  static const platform::embedfs::File files[] = {
      {"llms.txt", "at {{BASE_URL}}"},
      {"openapi.json", "{\"servers\":[{\"url\":\"{{BASE_URL}}\"}],\"v\":\"{{VERSION}}\"}"},
  };
  platform::embedfs::FS fs(files, std::size(files));
  // Holds a quote and a backslash, the two characters that would end or distort a JSON string if
  // they were inserted as they are.
  const std::string base = R"(https://cms.example.com/a"b\c)";
  platform::http::Router r;
  // Builds its own router because Routes cannot take another version, and this one needs a quote
  // in it.
  NewHandler(&fs, "v1\"x", base).Register(r);
  testing::TestServer server(r.Handler());
  auto openapi = testing::Do(server.Port(), "GET", "/openapi.json");
  // Parsing the answer and comparing the decoded values shows both that the document is valid JSON
  // and that the escaping loses nothing.
  auto doc = platform::json::Parse(openapi.Body);
  EXPECT_EQ(doc.Find("servers")->AsArray()[0].Find("url")->AsString(), base);
  EXPECT_EQ(doc.Find("v")->AsString(), "v1\"x");
  EXPECT_EQ(testing::Do(server.Port(), "GET", "/llms.txt").Body, "at " + base);
}

TEST_F(DocsServer, BadOrMissingPagesGiveTheNotice) {
  testing::TestServer server(Routes(infrastructure::llmdocs::GeneratedFS(), "http://localhost:8080").Handler());
  // The names fail at different steps: API.md and missing.md pass the name check and are not
  // found, while api and md lack the suffix. An escaped slash or backslash stays within one path
  // segment, so those requests still reach the page route and get its notice.
  for (std::string target : {"/llms/API.md", "/llms/api", "/llms/md", "/llms/.md", "/llms/missing.md",
                             "/llms/a%2Fapi.md", "/llms/..%2Fllms.txt", "/llms/a%5Capi.md"}) {
    auto resp = testing::Do(server.Port(), "GET", target);
    EXPECT_EQ(resp.Status, 404) << target;
    EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(resp.Body, kNotice) << target;
  }
  // A path with more segments is no page at all: the router's own answer.
  EXPECT_EQ(testing::Do(server.Port(), "GET", "/llms/a/api.md").Body, "404 page not found\n");
}

TEST_F(DocsServer, ABuildWithoutDocumentationGivesTheNotice) {
  // With a null file set write answers before any lookup, so the fixed routes and the pages behave
  // alike.
  testing::TestServer server(Routes(nullptr, "http://x").Handler());
  for (std::string target : {"/llms.txt", "/openapi.json", "/llms/api.md"}) {
    auto resp = testing::Do(server.Port(), "GET", target);
    EXPECT_EQ(resp.Status, 404) << target;
    EXPECT_EQ(resp.Body, kNotice) << target;
  }
}

TEST_F(DocsServer, TheEmbeddedDocumentationIsServed) {
  // The base address ends in a slash here, while the expected links below show it removed.
  testing::TestServer server(Routes(infrastructure::llmdocs::GeneratedFS(), "http://localhost:8080/").Handler());
  auto index = testing::Do(server.Port(), "GET", "/llms.txt");
  EXPECT_EQ(index.Status, 200);
  // Any "{{" left in the index would be a placeholder that was not filled.
  EXPECT_EQ(index.Body.find("{{"), std::string::npos);
  EXPECT_NE(index.Body.find("http://localhost:8080/llms/api.md"), std::string::npos);
  auto api = testing::Do(server.Port(), "GET", "/llms/api.md");
  EXPECT_EQ(api.Status, 200);
  EXPECT_NE(api.Body.find("v9.9.9"), std::string::npos);
  auto openapi = testing::Do(server.Port(), "GET", "/openapi.json");
  // The space after the colon is part of the match, so this also depends on how the generated JSON
  // is laid out.
  EXPECT_NE(openapi.Body.find("\"version\": \"v9.9.9\""), std::string::npos);
  EXPECT_NE(openapi.Body.find("\"url\": \"http://localhost:8080\""), std::string::npos);
}

}  // namespace
}  // namespace kestrune::api::handlers::llms
