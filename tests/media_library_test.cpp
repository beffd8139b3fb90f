// The media library through the server process on each database: an image
// used in an article body, as a cover and social image, as a site's default
// social image, an author's avatar and an entry's media field is counted and
// listed with each use, and a rename keeps its address.
#include <gtest/gtest.h>

#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/sql/testsupport/scratch.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
namespace httptest = platform::http::testing;
namespace json = platform::json;
using sql::Dialect;
using Server = tests::testsupport::ContentServer;

json::Value parse(const httptest::Response& r) { return json::Parse(r.Body); }

// The data is inserted as it stands, so it must already be valid JSON.
std::string entryBody(std::string_view data) { return std::string(R"({"data":)") + std::string(data) + "}"; }

// An answer's status and body, for one comparison per case.
std::string answer(const httptest::Response& r) { return std::to_string(r.Status) + " " + r.Body; }

// Each test of this suite runs once for every dialect given at the bottom; GetParam() tells which.
class MediaLibrary : public ::testing::TestWithParam<Dialect> {};

TEST_P(MediaLibrary, ListsEveryUseAndRenamesInPlace) {
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto admin = s.User("admin", "Admin");
  // Two images: the first gets every kind of use, the second none, so that the unused filter has
  // exactly one to find.
  const uint32_t used = s.Image("11111111-2222-4333-8444-555555555555.png");
  const uint32_t unused = s.Image("99999999-2222-4333-8444-555555555555.png");
  const std::string stored = "11111111-2222-4333-8444-555555555555.png";

  const uint32_t article = s.CreditedArticle({});
  s.db().Exec("UPDATE articles SET body = ?, cover_image_id = ?, social_image_id = ? WHERE id = ?",
              {"See /static/uploadedImages/" + stored + ".", used, used, article});
  // Only a longer name: no use.
  const uint32_t other = s.CreditedArticle({});
  // The stored name is contained in this text, but with an x before it and -2 after it. A plain
  // substring search would wrongly count this article as a use.
  s.db().Exec("UPDATE articles SET body = ? WHERE id = ?", {"x" + stored + "-2", other});
  s.db().Exec("UPDATE sites SET default_social_image_id = ?", {used});
  ASSERT_EQ(
      s.Do("POST", "/v1/author/", admin, R"({"name":"Ada Author","avatar_id":)" + std::to_string(used) + "}").Status,
      201);
  ASSERT_EQ(s.Do("POST", "/v1/content-type/", admin,
                 R"({"key":"gallery","name":"Gallery","fields":[{"key":"title","label":"Title","type":"text"},)"
                 R"({"key":"hero","label":"Hero","type":"media"}]})")
                .Status,
            201);
  auto entry = s.Do("POST", "/v1/content-type/gallery/entry", admin,
                    entryBody(R"({"title":"Front","hero":)" + std::to_string(used) + "}"));
  ASSERT_EQ(entry.Status, 201) << entry.Body;

  auto usage = s.Do("GET", "/v1/media/" + std::to_string(used) + "/usage", admin);
  ASSERT_EQ(usage.Status, 200) << usage.Body;
  json::Value items = parse(usage);
  // Four users, not six places: the article's body, cover and social image are fields of a single
  // item.
  ASSERT_EQ(items.AsArray().size(), 4u) << usage.Body;
  std::vector<std::string> got;
  for (const auto& u : items.AsArray()) {
    std::string places;
    // Each field is added with a leading space, so an item reads like "article body cover social".
    // The comparison below thus also fixes the order of the items and of their fields.
    for (const auto& f : u.Find("fields")->AsArray()) places += " " + f.AsString();
    got.push_back(u.Find("type")->AsString() + places);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"article body cover social", "author avatar", "site default_social_image",
                                           "entry hero"}));
  // Index 3 is the entry, the last item in the order checked above. Its first field is the title,
  // which lets the list name the entry.
  EXPECT_EQ(items.AsArray()[3].Find("first_field")->Find("value")->AsString(), "Front");

  auto list = s.Do("GET", "/v1/media/?filter=unused", admin);
  ASSERT_EQ(list.Status, 200) << list.Body;
  json::Value page = parse(list);
  ASSERT_EQ(page.Find("items")->AsArray().size(), 1u);
  EXPECT_EQ(page.Find("items")->AsArray()[0].Find("id")->AsNumber(), unused);
  // The counts cover the whole library even though the filter reduced the items to one.
  EXPECT_EQ(page.Find("counts")->Find("all")->AsNumber(), 2);
  EXPECT_EQ(page.Find("counts")->Find("unused")->AsNumber(), 1);
  auto one = parse(s.Do("GET", "/v1/media/" + std::to_string(used), admin));
  // The single image counts users as the usage list does, so it also says 4.
  EXPECT_EQ(one.Find("used_in")->AsNumber(), 4);

  struct row {
    std::string query;
    int status;
  };
  // An empty variants is refused while an empty q is accepted. The hash case sends 64 capital
  // letters and is accepted too, though no image needs to match it.
  for (const row& r : std::vector<row>{{"size=10", 400},
                                       {"page=0", 400},
                                       {"variants=", 400},
                                       {"sort=size", 400},
                                       {"q=", 200},
                                       {"hash=" + std::string(64, 'A'), 200}}) {
    EXPECT_EQ(s.Do("GET", "/v1/media/?" + r.query, admin).Status, r.status) << r.query;
  }

  auto renamed = s.Do("PATCH", "/v1/media/" + std::to_string(used), admin, R"({"filename":"  harbour-view "})");
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  // The spaces around the name are trimmed and the extension .png is added, although the request
  // gave none.
  EXPECT_EQ(parse(renamed).Find("filename")->AsString(), "harbour-view.png");
  // Articles refer to an image by this address, so it must keep the stored name; only the
  // displayed filename changes.
  EXPECT_EQ(parse(renamed).Find("url")->AsString(), "/static/uploadedImages/" + stored);
  EXPECT_EQ(parse(renamed).Find("used_in")->AsNumber(), 4);
  // A name containing a dot is refused, and the attempt is still recorded as the failed event
  // below.
  EXPECT_EQ(answer(s.Do("PATCH", "/v1/media/" + std::to_string(used), admin, R"({"filename":"a.b"})")),
            "400 Enter a filename.\n");
  EXPECT_EQ(answer(s.Do("GET", "/v1/media/0", admin)), "404 Image not found\n");
  // One event for each of the two PATCH requests. The reads, and the lookup that found nothing,
  // record none.
  EXPECT_EQ(s.Events("media"), (std::vector<std::string>{"media.rename success", "media.rename failed"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MediaLibrary, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
