// The public reads over loopback HTTP on the server's real wiring: an
// anonymous reader gets published versions with their alternates and the
// paged sitemap, never a draft; one client address has 120 public reads per
// minute across the public routes and the sitemap; the SEO check of a draft
// takes only its override keys; start-up computes the SEO summaries left
// stale.
#include <gtest/gtest.h>

#include "api/container.h"
#include "api/pkg/authtoken/authtoken.h"
#include "api/repositories.h"
#include "api/router.h"
#include "api/testsupport/container.h"
#include "api/usecases.h"
#include "internal/domain/localization/localization.h"
#include "platform/json/json.h"
#include "testsupport/http_client.h"

namespace kestrune::api {
namespace {

namespace article = domain::article;
namespace http = platform::http;
namespace json = platform::json;
namespace testing = platform::http::testing;
namespace timeutil = platform::timeutil;
using platform::context::Background;

// Makes a language row for a site. Confirmed is set on every row, so tests vary only the default
// and enabled flags.
domain::localization::Row row(std::string tag, bool isDefault, bool enabled = true) {
  domain::localization::Row r;
  r.Tag = std::move(tag);
  r.IsDefault = isDefault;
  r.Enabled = enabled;
  r.Confirmed = true;
  return r;
}

// The wiring on one database with a site "pub" (default language en, also
// fr), as the routes read it, and the test's own repositories on a second
// connection; the public budget runs on a driven clock.
struct Served {
  // Must stay declared before container, whose initializer reads this member. It is a reference,
  // so the caller's settings have to outlive this object.
  const infrastructure::config::Settings& settings;
  Container container = InitContainer(settings);
  Repositories repositories;
  // Starts at 2026-03-01 10:00 UTC and moves only when a test calls Advance, so the time a test
  // takes to run cannot open a new budget window.
  std::shared_ptr<timeutil::FakeClock> clock =
      std::make_shared<timeutil::FakeClock>(timeutil::Time::FromUnix(1772359200));
  // A pointer, so that the server can be built in the constructor body, after the clock is set,
  // and stopped before the container is closed.
  std::unique_ptr<testing::TestServer> server;
  uint32_t site = 0;

  Served(const infrastructure::config::Settings& settings, infrastructure::persistence::database::Connection& c)
      : settings(settings), repositories(getRepositories(c, settings)) {
    // Set before InitRoutes gets the use cases, so the routes are built with the driven clock
    // already in place.
    container.useCases->PublicReadClock = clock;
    server = std::make_unique<testing::TestServer>(InitRoutes(*container.useCases, settings).Handler());
    domain::site::Site s;
    s.Name = "Public";
    s.Key = "pub";
    s.BaseURL = "https://pub.example.test";
    s.DefaultRobots = "index";
    s.TimeZone = "UTC";
    s.PublicURLPattern = "https://pub.example.test/{lang}/{slug}";
    try {
      // The lookup throws when the key is unknown, and that leads on to the creation below. When
      // the site exists, the return also skips the languages, which were stored with it.
      site = repositories.SiteRepo->GetByKey(Background(), "pub").ID;
      return;  // made by an earlier start on this database
    } catch (const platform::errors::Error&) {
    }
    site = repositories.SiteRepo->Create(Background(), s).ID;
    repositories.LocalizationRepo->Replace(Background(), site, {row("en", true), row("fr", false)});
  }
  ~Served() {
    // The server goes first, since its handler works on the container's use cases; closing the
    // container under a running server could leave a request without them.
    server.reset();
    container.close();
  }

  // Stores one version and returns it as read back. A storyID of 0 starts a new story; passing the
  // StoryID of an earlier version makes this one its translation.
  article::Article version(std::string slug, std::string lang, uint32_t storyID, bool online) {
    article::Article a;
    a.Title = "Title " + slug;
    a.Slug = slug;
    a.SiteID = site;
    a.Lang = std::move(lang);
    a.StoryID = storyID;
    a.Body = "<p>Hello " + slug + ".</p>";
    a.CreatedAt = a.UpdatedAt = timeutil::Time::FromUnix(1767225600);
    article::Article v = repositories.ArticleRepo->Create(Background(), a.Opened());
    // Publishing is a separate step after the creation, so a draft is simply a version for which
    // it is left out.
    if (online)
      repositories.ArticleRepo->UpdateIsOnline(Background(), v.ID, true, timeutil::Time::FromUnix(1767225600));
    // Read again because v was returned before the publishing step; tests compare the stored ID,
    // StoryID and UpdatedAt with the answers.
    return repositories.ArticleRepo->Get(Background(), v.ID);
  }

  // Without headers the request carries no session or key, so it is an anonymous read.
  testing::Response get(const std::string& target, const std::string& headers = {}) {
    return testing::Do(server->Port(), "GET", target, headers);
  }
};

json::Value parse(const testing::Response& r) { return json::Parse(r.Body); }

// Keeps the order of the list. The value must be an array whose objects all have "lang", as Find
// gives a null pointer for a missing key.
std::vector<std::string> langsOf(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& a : list.AsArray()) out.push_back(a.Find("lang")->AsString());
  return out;
}

TEST(PublicReads, AnonymousReadersGetPublishedVersionsAlternatesAndTheSitemap) {
  kestrune::testsupport::TempDir dir;
  auto settings = testsupport::TestSettings(dir);
  auto connection = openDatabase(settings);
  {
    // The inner block ends the server and its repositories before the connection they work on is
    // closed.
    Served s(settings, connection);
    article::Article en = s.version("hello", "en", 0, true);
    // Shares the story of en, which makes the two versions alternates of each other. The draft
    // below gets a story of its own.
    article::Article fr = s.version("bonjour", "fr", en.StoryID, true);
    s.version("draft", "en", 0, false);

    // Two things are tolerated here: the language in capitals still finds "en", and a bearer key
    // that is not valid leaves the reader anonymous instead of being refused.
    auto lookup =
        s.get("/v1/public/site/pub/lang/EN/article/hello?format=html", "Authorization: Bearer ktrn_not_a_key\r\n");
    ASSERT_EQ(lookup.Status, 200) << lookup.Body;
    auto body = parse(lookup);
    EXPECT_EQ(body.Find("id")->AsNumber(), en.ID);
    EXPECT_EQ(body.Find("body")->AsString(), "<p>Hello hello.</p>");
    EXPECT_EQ(body.Find("is_online")->AsBool(), true);
    EXPECT_EQ(json::Marshal(*body.Find("capabilities")), R"(["read"])");
    // Empty although a French version exists: public readers find it under alternates instead.
    EXPECT_EQ(json::Marshal(*body.Find("translations")), "[]");
    // The alternates close the answer, keys in record order.
    EXPECT_TRUE(lookup.Body.ends_with(R"("source":null,"alternates":[{"id":)" + std::to_string(fr.ID) +
                                      R"(,"lang":"fr","story_id":)" + std::to_string(en.StoryID) +
                                      R"(,"slug":"bonjour","url":"https://pub.example.test/fr/bonjour"}]})"))
        << lookup.Body;
    for (const char* key : {"created_by", "schedule", "partial_view", "requested_lang"}) {
      // The keys must be missing altogether; a key with the value null would still be found and
      // fail here.
      EXPECT_EQ(body.Find(key), nullptr) << key;
    }

    // The site has no "de", so fallback=default answers with the default language, en.
    // requested_lang and fallback tell the reader that this is not what was asked for.
    auto story = parse(s.get("/v1/public/site/pub/story/" + std::to_string(en.StoryID) + "?lang=de&fallback=default"));
    EXPECT_EQ(story.Find("id")->AsNumber(), en.ID);
    EXPECT_EQ(story.Find("requested_lang")->AsString(), "de");
    EXPECT_EQ(story.Find("fallback")->AsBool(), true);
    // The version being shown is not listed among its own alternates.
    EXPECT_EQ(langsOf(*story.Find("alternates")), std::vector<std::string>{"fr"});

    struct Case {
      std::string target;
      int status;
      std::string body;
    };
    const std::string sid = std::to_string(en.StoryID);
    // Several rows are near twins of requests that succeed: lang=de without a fallback is a 404,
    // and size=10 is refused while size=25 is accepted further down. The draft is answered as not
    // found, not as forbidden.
    const std::vector<Case> refusals = {
        {"/v1/public/site/pub/lang/en/article/draft", 404, "article_not_found\n"},
        {"/v1/public/site/pub/lang/pt_BR/article/hello", 400, "invalid_language\n"},
        {"/v1/public/site/nowhere/lang/en/article/hello", 404, "site_not_found\n"},
        {"/v1/public/site/pub/lang/en/article/hello?format=pdf", 400,
         "The format must be one of: markdown, html, json.\n"},
        {"/v1/public/site/pub/story/" + sid + "?lang=de", 404, "language_not_available\n"},
        {"/v1/public/site/pub/story/0?lang=en", 404, "language_not_available\n"},
        {"/v1/public/site/pub/story/" + sid + "?fallback=", 400,
         "The request cannot be processed due to a mismatch in the format of the body.\n"},
        {"/v1/public/site/pub/story/abc", 400,
         "The server expects the ID to be in the format of an unsigned 32-bit integer (uint32).\n"},
        {"/v1/site/pub/sitemap?size=10", 400,
         "The request cannot be processed due to a mismatch in the format of the body.\n"},
        {"/v1/site/pub/sitemap?page=0", 400,
         "The request cannot be processed due to a mismatch in the format of the body.\n"},
        {"/v1/site/nowhere/sitemap", 404, "site_not_found\n"},
    };
    for (const auto& c : refusals) {
      auto r = s.get(c.target);
      EXPECT_EQ(r.Status, c.status) << c.target;
      EXPECT_EQ(r.Body, c.body) << c.target;
    }

    auto sitemap = s.get("/v1/site/pub/sitemap");
    ASSERT_EQ(sitemap.Status, 200) << sitemap.Body;
    // Counts the two published versions; the draft is left out.
    EXPECT_EQ(sitemap.Header.Get("X-Total-Count"), "2");
    // The times are taken from the stored versions, so the test does not depend on what the
    // repository saved as the update time.
    EXPECT_EQ(sitemap.Body, R"([{"url":"https://pub.example.test/en/hello","modified_at":")" +
                                timeutil::FormatRFC3339(en.UpdatedAt) +
                                R"(","noindex":false,"lang":"en"},{"url":"https://pub.example.test/fr/bonjour",)"
                                R"("modified_at":")" +
                                timeutil::FormatRFC3339(fr.UpdatedAt) + R"(","noindex":false,"lang":"fr"}])");
    // Both entries fit on a first page of 25, so page 2 is an empty list and not an error, while
    // the header still gives the full total.
    auto beyond = s.get("/v1/site/pub/sitemap?page=2&size=25");
    EXPECT_EQ(beyond.Body, "[]");
    EXPECT_EQ(beyond.Header.Get("X-Total-Count"), "2");

    // The SEO metadata of a published version is open to anyone; the check
    // of a draft needs an account.
    auto seo = s.get("/v1/article/" + std::to_string(en.ID) + "/seo");
    ASSERT_EQ(seo.Status, 200) << seo.Body;
    EXPECT_EQ(parse(seo).Find("canonical_url")->AsString(), "https://pub.example.test/en/hello");
    // Refused even though this version is published and its metadata was just read without an
    // account.
    EXPECT_EQ(
        testing::Do(s.server->Port(), "POST", "/v1/article/" + std::to_string(en.ID) + "/seo/check", "", "{}").Status,
        401);
  }
  connection.Close();
}

TEST(SEOCheckRoute, TakesOnlyTheOverrideKeysAndSavesNothing) {
  kestrune::testsupport::TempDir dir;
  auto settings = testsupport::TestSettings(dir);
  auto connection = openDatabase(settings);
  {
    Served s(settings, connection);
    article::Article en = s.version("hello", "en", 0, false);
    // Holds the slug "taken" in the same site and language, so that a check of that slug meets a
    // conflict.
    s.version("taken", "en", 0, true);
    domain::user::User u;
    u.Username = "owner";
    u.Email = "owner@example.com";
    // Not used to sign in: the session cookie is built directly from the token encoder below.
    u.Password = "not a login";
    u.IsVerified = true;
    u.RoleID = s.repositories.RoleRepo->GetByName(Background(), "Admin").ID;
    // The stored user replaces the local one because its ID and TokenVersion go into the claims.
    u = s.repositories.UserRepo->Create(Background(), u);
    const std::string cookie =
        "Cookie: jwt=" +
        s.container.useCases->Token->Encode(pkg::authtoken::Claims{
            {"user_id", static_cast<double>(u.ID)}, {"token_version", static_cast<double>(u.TokenVersion)}}) +
        "\r\n";
    // Posts a body as the signed-in owner, always to the same draft, so each case stands for one
    // set of overrides on unchanged data.
    auto check = [&](std::string_view body) {
      return testing::Do(s.server->Port(), "POST", "/v1/article/" + std::to_string(en.ID) + "/seo/check",
                         cookie + "Content-Type: application/json\r\n", body);
    };
    const std::string bad = "The request cannot be processed due to a mismatch in the format of the body.\n";
    struct Case {
      std::string body;
      int status;
      std::string answer;  // whole body, or a part of it
    };
    // The empty body checks the draft as stored, so its own slug counts as available. A title of
    // 61 characters is one over the limit of 60. null is accepted for cover_image_id but not for
    // slug or noindex, and keys are matched by case, so "Slug" is unknown. With the four listed
    // codes dismissed no suggestion remains and the status becomes ready.
    const std::vector<Case> cases = {
        {"{}", 200, R"("slug":{"available":true,"suggestion":null})"},
        {R"({"slug":"taken"})", 200, R"("slug":{"available":false,"suggestion":"taken-2"})"},
        {R"({"cover_image_id":null,"seo_dismissed":["cover_none","no_au","short","desc_short"]})", 200,
         R"({"status":"ready","suggestions":[],)"},
        {R"({"seo_title":")" + std::string(61, 't') + R"("})", 200,
         R"({"code":"title_long","field":"seo_title","params":{"length":61,"max":60}})"},
        {R"({"unknown":1})", 400, bad},
        {R"({"Slug":"x"})", 400, bad},
        {R"({"slug":null})", 400, bad},
        {R"({"noindex":null})", 400, bad},
        {R"({"noindex":"yes"})", 400, bad},
        {R"({"cover_image_id":-1})", 400, bad},
        {"null", 400, bad},
        {"[]", 400, bad},
        {R"({"slug":"Not A Slug"})", 400, "invalid_slug\n"},
        {R"({"seo_dismissed":["nonsense"]})", 400, ""},
    };
    for (const auto& c : cases) {
      auto r = check(c.body);
      EXPECT_EQ(r.Status, c.status) << c.body << " " << r.Body;
      // The answers are searched as parts of the body. An empty one is found at position 0 of any
      // text, so the last case checks the status alone.
      EXPECT_NE(r.Body.find(c.answer), std::string::npos) << c.body << " " << r.Body;
    }
    // The cases above sent other slugs, among them "taken" with a 200, yet the stored one is
    // unchanged.
    EXPECT_EQ(s.repositories.ArticleRepo->Get(Background(), en.ID).Slug, "hello");
    // Without a session the check is refused.
    EXPECT_EQ(testing::Do(s.server->Port(), "POST", "/v1/article/" + std::to_string(en.ID) + "/seo/check",
                          "Content-Type: application/json\r\n", "{}")
                  .Status,
              401);
  }
  connection.Close();
}

TEST(PublicReads, OneAddressHas120PublicReadsPerMinute) {
  kestrune::testsupport::TempDir dir;
  auto settings = testsupport::TestSettings(dir);
  auto connection = openDatabase(settings);
  {
    Served s(settings, connection);
    s.version("hello", "en", 0, true);
    // The article reads, the sitemap and a path with no route share one
    // budget; the clock stands still, so all 120 fall in one window.
    const std::string targets[] = {"/v1/public/site/pub/lang/en/article/hello", "/v1/site/pub/sitemap",
                                   "/v1/public/nothing"};
    // The three targets take turns, 40 requests each. The path with no route cannot succeed, so
    // the loop only rules out 429.
    for (int i = 0; i < 120; ++i) {
      auto r = s.get(targets[i % 3]);
      ASSERT_NE(r.Status, 429) << "request " << i + 1;
    }
    // This is request 121, the first one over the budget.
    auto refused = s.get(targets[0]);
    EXPECT_EQ(refused.Status, 429);
    EXPECT_EQ(refused.Body, "Too many requests. Please try again later.\n");
    // The clock has not moved since the first request, so the whole minute is still to wait.
    EXPECT_EQ(refused.Header.Get("Retry-After"), "60");
    // Other routes do not spend it.
    EXPECT_EQ(s.get("/healthz").Status, 200);
    // Exactly the announced wait; the same address can then read again.
    s.clock->Advance(std::chrono::seconds(60));
    EXPECT_EQ(s.get(targets[0]).Status, 200);
  }
  connection.Close();
}

TEST(PublicReads, StartUpComputesTheSummariesLeftStale) {
  kestrune::testsupport::TempDir dir;
  auto settings = testsupport::TestSettings(dir);
  // Declared outside both blocks because it links them: the version is made under the first start
  // and read under the second.
  uint32_t id = 0;
  {
    // The first connection is opened and closed inside this block, so the second start opens the
    // database afresh.
    auto connection = openDatabase(settings);
    {
      Served s(settings, connection);
      // Stored through the repository after the first start had finished, so nothing has computed
      // its summary and it stays stale.
      id = s.version("hello", "en", 0, false).ID;
      EXPECT_TRUE(s.repositories.ArticleRepo->Get(Background(), id).SEO.Stale());
    }
    connection.Close();
  }
  auto connection = openDatabase(settings);
  {
    // A second start on the same settings finds the same database. Its constructor meets the
    // existing "pub" site and returns early, adding no data.
    Served again(settings, connection);
    // Read at once, with no wait and no request sent, so the summary has to be computed by the
    // time the start-up returns.
    EXPECT_EQ(again.repositories.ArticleRepo->Get(Background(), id).SEO.Status, "suggestions");
  }
  connection.Close();
}

}  // namespace
}  // namespace kestrune::api
