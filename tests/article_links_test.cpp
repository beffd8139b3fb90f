// Links and images of article bodies through the server process: bodies
// built to smuggle a script or data address through the conversion are
// stored over the API, read back as Markdown and JSON, and the Markdown is
// rendered by Debian's cmark; no address under a refused scheme comes out,
// while ordinary links come out as they went in.
#include <gtest/gtest.h>

#include "internal/infrastructure/markdown/testsupport/judge.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace judge = infrastructure::markdown::testsupport;

const std::string kJSON = "Content-Type: application/json\r\n";

class ArticleLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listening()) << server.log();
    session = server.User("ada", "Owner").session;
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }
  httptest::Response Do(std::string_view method, std::string_view target, const std::string& headers = {},
                        std::string_view body = {}) {
    return httptest::Do(server.port(), method, target, headers, body);
  }
  // The body of a new article as the API answers it in each format.
  std::pair<std::string, std::string> stored(const std::string& title, const std::string& body) {
    json::Object o{{"title", title}, {"body", body}};
    auto created = Do("POST", "/v1/article/", session + kJSON, json::Marshal(json::Value(std::move(o))));
    EXPECT_EQ(created.Status, 201) << created.Body;
    std::string id = std::to_string(static_cast<int64_t>(json::Parse(created.Body).Find("id")->AsNumber()));
    auto markdown = Do("GET", "/v1/article/" + id + "?format=markdown", session);
    auto blocks = Do("GET", "/v1/article/" + id + "?format=json", session);
    EXPECT_EQ(markdown.Status, 200) << markdown.Body;
    EXPECT_EQ(blocks.Status, 200) << blocks.Body;
    return {json::Parse(markdown.Body).Find("body")->AsString(), json::Marshal(*json::Parse(blocks.Body).Find("body"))};
  }

  tests::testsupport::ContentServer server{platform::sql::Dialect::kSQLite};
  std::string session;
};

TEST_F(ArticleLinks, NoAttackLeadsCmarkToARefusedSchemeWhileOrdinaryLinksSurvive) {
  int n = 0;
  for (const auto& attack : judge::Attacks()) {
    SCOPED_TRACE(attack.name);
    auto [markdown, blocks] = stored("Attack " + std::to_string(++n), attack.body);
    for (const auto& a : judge::RenderedAttributes(markdown)) {
      EXPECT_FALSE(a.name.size() > 2 && a.name.starts_with("on")) << markdown;
      if (judge::AddressAttribute(a.name)) {
        EXPECT_FALSE(judge::RefusedScheme(a.value)) << markdown;
      }
    }
    std::vector<std::string> addresses;
    judge::JSONAddresses(json::Parse(blocks), addresses);
    for (const auto& address : addresses) EXPECT_FALSE(judge::RefusedAfterDecoding(address)) << blocks;
  }
  for (const auto& link : judge::OrdinaryLinks()) {
    SCOPED_TRACE(link.body);
    auto [markdown, blocks] = stored("Link " + std::to_string(++n), link.body);
    std::string name = link.body.starts_with("<img") ? "src" : "href";
    std::vector<std::string> rendered;
    for (const auto& a : judge::RenderedAttributes(markdown)) {
      if (a.name == name) rendered.push_back(a.value);
    }
    EXPECT_EQ(rendered, std::vector<std::string>{link.address}) << markdown;
    std::vector<std::string> addresses;
    judge::JSONAddresses(json::Parse(blocks), addresses);
    EXPECT_EQ(addresses, std::vector<std::string>{link.address}) << blocks;
  }
}

}  // namespace
}  // namespace kestrune
