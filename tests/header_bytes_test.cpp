// Header bytes through the server process on each database: HTTP lets a
// field value carry any byte above 0x7f, and a browser sends every cookie of
// its domain, so a Latin-1 user agent or another application's Latin-1
// cookie is served, the session beside it still counts, and the activity
// event that keeps the user agent keeps it as valid text on every database.
#include <gtest/gtest.h>

#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/sql/testsupport/scratch.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
namespace json = platform::json;
namespace httptest = platform::http::testing;
using sql::Dialect;
using Server = tests::testsupport::ContentServer;

constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";
constexpr std::string_view kLatin1Agent = "User-Agent: Mozilla \xe9\r\n";
// What an event keeps of it: the byte replaced by U+FFFD.
constexpr std::string_view kStoredAgent = "Mozilla \xEF\xBF\xBD";

class HeaderBytes : public ::testing::TestWithParam<Dialect> {};

TEST_P(HeaderBytes, Latin1HeadersAreServedAndStoredAsValidText) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto owner = s.User("owner", "Owner");
  // One Cookie line, as a browser sends it: the other application's cookie
  // first, then the session's.
  const std::string jwt = owner.session.substr(std::string_view("Cookie: ").size());
  const std::string browser = "Cookie: pref=caf\xe9; " + jwt;
  const std::string json = "Content-Type: application/json\r\n";

  auto anonymous = httptest::Do(s.port(), "GET", "/v1/article/", std::string(kLatin1Agent));
  EXPECT_EQ(anonymous.Status, 200) << anonymous.Body;
  auto listed = httptest::Do(s.port(), "GET", "/v1/article/", browser);
  EXPECT_EQ(listed.Status, 200) << listed.Body;

  // Creating needs a signed-in, verified author: the session beside the
  // foreign cookie is the one that counts.
  auto created = httptest::Do(s.port(), "POST", "/v1/article/", browser + std::string(kLatin1Agent) + json,
                              R"({"title":"Served"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  auto events = s.EventsOf("articles");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "article.create");
  EXPECT_EQ(events[0].Outcome, "success");
  ASSERT_TRUE(events[0].Actor.ID.has_value());
  EXPECT_EQ(*events[0].Actor.ID, owner.id);
  EXPECT_EQ(events[0].UserAgent, std::optional<std::string>(kStoredAgent));

  // The activity routes answer the stored text as it is.
  auto activity = httptest::Do(s.port(), "GET", "/v1/activity/", browser);
  ASSERT_EQ(activity.Status, 200) << activity.Body;
  EXPECT_NE(activity.Body.find("\"user_agent\":\"Mozilla \xEF\xBF\xBD\""), std::string::npos) << activity.Body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, HeaderBytes, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
