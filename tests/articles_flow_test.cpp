// Articles end to end through the server process, on each database: the
// owner signs in and creates, translates, edits (with a stale revision
// refused), publishes, unpublishes, moves a story to another site and
// deletes a version and a story; lists, filters and counts follow; an
// anonymous reader never learns of offline versions; every refusal that is
// recorded leaves one failed event with its reason; a page of the list is
// never older than a change made in another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "internal/domain/audit/audit.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/sql/testsupport/scratch.h"
#include "platform/text/text.h"
#include "tests/testsupport/server_env.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace audit = domain::audit;
namespace sql = platform::sql;
namespace repos = infrastructure::persistence::repositories;
using infrastructure::mailer::testsupport::MailServer;
using sql::Dialect;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

constexpr std::chrono::seconds kLimit{180};

std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

struct Server {
  testsupport::TempDir dir;
  int port = 0;  // bound by the server, read from its listening line
  std::unique_ptr<Process> proc;

  Server(const MailServer& mail, const sql::testsupport::ScratchDatabase& db) {
    // The links the tests compare name this address; the port is the one
    // the server binds.
    Env env = tests::testsupport::ServerEnv(mail, port, dir);
    env["PUBLIC_URL"] = "http://localhost:8080";
    env["DATA_DIR"] = dir.File("data");
    tests::testsupport::UseDatabase(env, db);
    ProcessOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.timeout = kLimit;
    proc = std::make_unique<Process>(KESTRUNE_BINARY, o);
    port = testsupport::ListeningPort(*proc);
  }

  httptest::Response Do(std::string_view method, std::string_view target, std::string headers = {},
                        std::string_view body = {}) {
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(port, method, target, headers, body);
  }
};

std::optional<std::string> JwtCookie(const httptest::Response& resp) {
  for (const auto& line : resp.Header.Values("Set-Cookie")) {
    auto parts = platform::text::Split(line, "; ");
    if (!parts.empty() && parts[0].starts_with("jwt=")) return parts[0].substr(4);
  }
  return std::nullopt;
}

uint32_t idOf(const json::Value& v, std::string_view key = "id") {
  return static_cast<uint32_t>(v.Find(key)->AsNumber());
}

std::vector<std::string> stringsOf(const json::Value* v) {
  std::vector<std::string> out;
  for (const auto& e : v->AsArray()) out.push_back(e.AsString());
  return out;
}

domain::localization::Row row(std::string tag, bool isDefault, bool enabled) {
  domain::localization::Row r;
  r.Tag = std::move(tag);
  r.IsDefault = isDefault;
  r.Enabled = enabled;
  r.Confirmed = true;
  return r;
}

class ArticlesFlow : public ::testing::TestWithParam<Dialect> {};

// Registers the owner and verifies the account with the code from its mail;
// the session's cookie header, or "" when a step failed.
std::string signUpOwner(Server& s, const MailServer& mail) {
  std::string address = "owner-" + std::to_string(getpid()) + "-" + std::to_string(s.port) + "@example.com";
  auto reg = s.Do("POST", "/v1/auth/register", "",
                  jsonOf({{"username", "ada"}, {"password", "correct horse battery"}, {"email", address}}));
  EXPECT_EQ(reg.Status, 200) << reg.Body;
  auto cookie = JwtCookie(reg);
  auto got = mail.For(address);
  if (reg.Status != 200 || !cookie || !got) return "";
  std::string session = "Cookie: jwt=" + *cookie + "\r\n";
  std::string body = infrastructure::mailer::testsupport::MessageBody(got->message);
  std::string link = "/register/validate?c=";
  size_t at = body.find(link);
  if (at == std::string::npos) return "";
  std::string code = body.substr(at + link.size(), 36);
  if (s.Do("POST", "/v1/auth/verify", session, jsonOf({{"code", code}})).Status != 200) return "";
  return session;
}

TEST_P(ArticlesFlow, EditorsManageArticlesEndToEnd) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  sql::testsupport::ScratchDatabase scratch(GetParam());
  Server s(*mail, scratch);
  ASSERT_NE(s.port, 0) << s.proc->Stderr();

  std::string session = signUpOwner(s, *mail);
  ASSERT_FALSE(session.empty());

  // The sites and languages (their own routes come later): the default site
  // in en (default), fr and a disabled de; "blog" without fr; "news" with both.
  sql::DB db = scratch.Open();
  auto sites = repos::NewSiteRepository(db);
  auto languages = repos::NewLocalizationRepository(db);
  auto ctx = platform::context::Background();
  uint32_t main = sites->GetDefault(ctx).ID;
  languages->Replace(ctx, main, {row("en", true, true), row("fr", false, true), row("de", false, false)});
  auto makeSite = [&](std::string key, std::vector<domain::localization::Row> rows) {
    domain::site::Site site;
    site.Name = "Site " + key;
    site.Key = key;
    site.BaseURL = "https://" + key + ".example.com";
    site.TimeZone = "UTC";
    site.TitleTemplate = "%title%";
    auto created = sites->Create(ctx, site);
    languages->Replace(ctx, created.ID, rows);
    return created;
  };
  makeSite("blog", {row("en", true, true)});
  auto news = makeSite("news", {row("en", true, true), row("fr", false, true)});

  // Creation: 401 without a session; 201 with the default language and a
  // slug made from the title.
  std::string createBody = jsonOf({{"title", "Déjà vu!"}, {"body", "<h2>Plan</h2><p>the <b>old</b> way</p>"}});
  EXPECT_EQ(s.Do("POST", "/v1/article/", "", createBody).Status, 401);
  auto created = s.Do("POST", "/v1/article/?format=json", session, createBody);
  ASSERT_EQ(created.Status, 201) << created.Body;
  json::Value a = json::Parse(created.Body);
  uint32_t enID = idOf(a);
  uint32_t storyID = idOf(a, "story_id");
  EXPECT_EQ(a.Find("lang")->AsString(), "en");
  EXPECT_EQ(a.Find("slug")->AsString(), "deja-vu");
  EXPECT_EQ(a.Find("revision")->AsNumber(), 1);
  EXPECT_FALSE(a.Find("is_online")->AsBool());
  // The block array is embedded as JSON, keys in their order.
  EXPECT_NE(
      created.Body.find(
          R"("body":[{"type":"heading","level":2,"children":[{"type":"text","text":"Plan","marks":[]}]},)"
          R"({"type":"paragraph","children":[{"type":"text","text":"the ","marks":[]},)"
          R"({"type":"text","text":"old","marks":[{"type":"bold"}]},{"type":"text","text":" way","marks":[]}]}],"body_format":"json")"),
      std::string::npos)
      << created.Body;
  EXPECT_EQ(stringsOf(a.Find("capabilities")),
            (std::vector<std::string>{"read", "edit", "publish", "schedule", "delete", "create_translation"}));
  EXPECT_EQ(stringsOf(a.Find("missing_langs")), (std::vector<std::string>{"fr"}));
  EXPECT_TRUE(a.Find("schedule")->IsNull());
  EXPECT_TRUE(a.Find("authors")->IsArray());
  auto second = s.Do("POST", "/v1/article/", session, createBody);
  ASSERT_EQ(second.Status, 201);
  uint32_t secondID = idOf(json::Parse(second.Body));
  EXPECT_EQ(json::Parse(second.Body).Find("slug")->AsString(), "deja-vu-2");

  // Refused creations.
  auto noSite = s.Do("POST", "/v1/article/", session, jsonOf({{"title", "Nowhere"}, {"site", "nope"}}));
  EXPECT_EQ(noSite.Status, 404);
  EXPECT_EQ(noSite.Body, "site_not_found\n");
  auto disabled = s.Do("POST", "/v1/article/", session, jsonOf({{"title", "Auf Deutsch"}, {"lang", "DE"}}));
  EXPECT_EQ(disabled.Status, 409);
  EXPECT_EQ(disabled.Body, "language_unavailable\n");
  EXPECT_EQ(s.Do("POST", "/v1/article/?format=xml", session, createBody).Body,
            "The format must be one of: markdown, html, json.\n");

  // Translations: a copy into fr, then fr again is taken.
  auto fr = s.Do("POST", "/v1/article/" + std::to_string(enID) + "/translations", session,
                 jsonOf({{"lang", "fr"}, {"title", "Déjà vu en français"}, {"copy", true}}));
  ASSERT_EQ(fr.Status, 201) << fr.Body;
  json::Value frv = json::Parse(fr.Body);
  uint32_t frID = idOf(frv);
  EXPECT_EQ(idOf(frv, "story_id"), storyID);
  EXPECT_EQ(frv.Find("body")->AsString(), "## Plan\n\nthe **old** way");
  EXPECT_EQ(idOf(*frv.Find("source"), "article_id"), enID);
  EXPECT_EQ(frv.Find("translations")->AsArray().size(), 2u);
  auto again = s.Do(
      "POST", "/v1/article/", session,
      jsonOf({{"title", "Encore"}, {"story_id", static_cast<uint64_t>(storyID)}, {"lang", "fr"}, {"copy", false}}));
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(again.Body, "language_exists\n");
  EXPECT_EQ(again.Header.Get("X-Existing-Article-Id"), std::to_string(frID));
  auto noCopy = s.Do("POST", "/v1/article/" + std::to_string(enID) + "/translations", session,
                     jsonOf({{"lang", "fr"}, {"title", "Encore"}}));
  EXPECT_EQ(noCopy.Status, 400);
  EXPECT_EQ(noCopy.Body, "The request cannot be processed due to a mismatch in the format of the body.\n");

  // Editing: a stale revision is refused with the current one; a taken slug
  // offers a free one; an edit that changes nothing records nothing.
  std::string en = "/v1/article/" + std::to_string(enID);
  auto edited = s.Do("PATCH", en, session, jsonOf({{"title", "Déjà vu, again"}, {"if_revision", 1}}));
  ASSERT_EQ(edited.Status, 200) << edited.Body;
  EXPECT_EQ(json::Parse(edited.Body).Find("revision")->AsNumber(), 2);
  auto stale = s.Do("PATCH", en, session, jsonOf({{"title", "Lost update"}, {"if_revision", 1}}));
  EXPECT_EQ(stale.Status, 409);
  EXPECT_EQ(stale.Body, "revision_conflict\n");
  EXPECT_EQ(stale.Header.Get("X-Current-Revision"), "2");
  auto taken = s.Do("PATCH", "/v1/article/" + std::to_string(secondID), session, jsonOf({{"slug", "deja-vu"}}));
  EXPECT_EQ(taken.Status, 409);
  EXPECT_EQ(taken.Body, "slug_taken\n");
  // The version's own slug is free for it.
  EXPECT_EQ(taken.Header.Get("X-Slug-Suggestion"), "deja-vu-2");
  EXPECT_EQ(s.Do("PATCH", en, session, jsonOf({{"if_revision", 2}})).Status, 400);
  EXPECT_EQ(s.Do("PATCH", en, session, R"({"body":null})").Status, 400);
  auto same = s.Do("PATCH", en, session, jsonOf({{"title", "Déjà vu, again"}}));
  EXPECT_EQ(same.Status, 200);
  EXPECT_EQ(json::Parse(same.Body).Find("revision")->AsNumber(), 2);
  auto badSlug = s.Do("PATCH", en, session, jsonOf({{"slug", "Not A Slug"}}));
  EXPECT_EQ(badSlug.Body, "invalid_slug\n");

  // Anonymous readers: offline versions do not exist for them.
  auto hidden = s.Do("GET", en);
  EXPECT_EQ(hidden.Status, 404);
  EXPECT_EQ(hidden.Body, "Article not found\n");
  ASSERT_EQ(s.Do("PATCH", en + "/publish", session).Status, 200);
  auto shown = s.Do("GET", en);
  ASSERT_EQ(shown.Status, 200);
  json::Value pub = json::Parse(shown.Body);
  EXPECT_TRUE(pub.Find("is_online")->AsBool());
  EXPECT_FALSE(pub.Find("published_at")->IsNull());
  for (const char* key :
       {"created_by", "source_unavailable", "missing_langs", "excluded_from_public", "partial_view", "schedule"}) {
    EXPECT_EQ(pub.Find(key), nullptr) << key;
  }
  EXPECT_EQ(stringsOf(pub.Find("capabilities")), (std::vector<std::string>{"read"}));

  // Lists and counts: the anonymous list holds the one online version.
  auto anonList = json::Parse(s.Do("GET", "/v1/article/").Body);
  EXPECT_EQ(anonList.Find("total")->AsNumber(), 1);
  EXPECT_EQ(anonList.Find("counts")->Find("all")->AsNumber(), 1);
  EXPECT_TRUE(anonList.Find("items")->AsArray()[0].Find("schedule")->IsNull());
  auto drafts = json::Parse(s.Do("GET", "/v1/article/?status=draft").Body);
  EXPECT_EQ(drafts.Find("total")->AsNumber(), 0);
  EXPECT_TRUE(drafts.Find("items")->AsArray().empty());
  auto mine = json::Parse(s.Do("GET", "/v1/article/?sort=title:asc&size=5", session).Body);
  EXPECT_EQ(mine.Find("total")->AsNumber(), 3);
  EXPECT_EQ(mine.Find("counts")->Find("online")->AsNumber(), 1);
  EXPECT_EQ(mine.Find("counts")->Find("draft")->AsNumber(), 2);
  EXPECT_EQ(mine.Find("items")->AsArray()[0].Find("title")->AsString(), "Déjà vu en français");
  auto french = json::Parse(s.Do("GET", "/v1/article/?lang=FR", session).Body);
  EXPECT_EQ(french.Find("total")->AsNumber(), 1);
  EXPECT_EQ(french.Find("counts")->Find("all")->AsNumber(), 1);
  EXPECT_EQ(json::Parse(s.Do("GET", "/v1/article/?site=blog", session).Body).Find("total")->AsNumber(), 0);
  for (std::string bad : {"page=0", "size=10", "status=archived", "sort=title", "group=flat", "tab=missing",
                          "lang=english", "author=0"}) {
    auto r = s.Do("GET", "/v1/article/?" + bad, session);
    EXPECT_EQ(r.Status, 400) << bad;
  }
  EXPECT_EQ(s.Do("GET", "/v1/article/?group=story").Status, 400);
  auto stories = json::Parse(s.Do("GET", "/v1/article/?group=story", session).Body);
  EXPECT_EQ(stories.Find("total")->AsNumber(), 2);
  ASSERT_NE(stories.Find("counts")->Find("missing"), nullptr);

  // Moving the story: blog lacks fr; news takes both versions.
  std::string move = "/v1/story/" + std::to_string(storyID) + "/move";
  auto lacking = s.Do("POST", move, session, jsonOf({{"site", "blog"}}));
  EXPECT_EQ(lacking.Status, 422);
  EXPECT_EQ(lacking.Body, "language_not_enabled\n");
  EXPECT_EQ(lacking.Header.Get("X-Missing-Languages"), "fr");
  auto single = s.Do("PATCH", en, session, jsonOf({{"site_id", static_cast<uint64_t>(news.ID)}}));
  EXPECT_EQ(single.Status, 409);
  EXPECT_EQ(single.Body, "story_move_required\n");
  auto moved = s.Do("POST", move, session, jsonOf({{"site", "news"}}));
  ASSERT_EQ(moved.Status, 200) << moved.Body;
  EXPECT_EQ(moved.Body, R"({"story_id":)" + std::to_string(storyID) + R"(,"site":"news","site_id":)" +
                            std::to_string(news.ID) + R"(,"article_ids":[)" + std::to_string(enID) + "," +
                            std::to_string(frID) + "]}");
  EXPECT_EQ(json::Parse(s.Do("GET", "/v1/article/?site=news", session).Body).Find("total")->AsNumber(), 2);

  // Unpublishing, deleting a version and the story.
  auto off = s.Do("PATCH", en + "/unpublish", session);
  ASSERT_EQ(off.Status, 200);
  EXPECT_FALSE(json::Parse(off.Body).Find("is_online")->AsBool());
  EXPECT_EQ(s.Do("DELETE", "/v1/article/" + std::to_string(secondID), session).Status, 204);
  EXPECT_EQ(s.Do("GET", "/v1/article/" + std::to_string(secondID), session).Status, 404);
  EXPECT_EQ(s.Do("DELETE", "/v1/article/abc", session).Body,
            "The server expects the ID to be in the format of an unsigned 32-bit integer (uint32).\n");
  EXPECT_EQ(s.Do("DELETE", "/v1/story/" + std::to_string(storyID), session).Status, 204);
  EXPECT_EQ(s.Do("GET", en, session).Status, 404);
  EXPECT_EQ(json::Parse(s.Do("GET", "/v1/article/", session).Body).Find("total")->AsNumber(), 0);

  s.proc->Signal(SIGTERM);
  auto result = s.proc->Wait();
  EXPECT_EQ(result.status, 0) << result.err;

  auto page = repos::AuditEventRepository(db).List(ctx, audit::Filter{});
  std::vector<std::string> failed, done;
  for (auto it = page.Items.rbegin(); it != page.Items.rend(); ++it) {
    if (it->Category != "articles") continue;
    std::string line = it->Action + " " + it->Target.ID;
    if (it->Outcome == "failed") {
      failed.push_back(it->Action + ": " + it->FailureReason.value_or(""));
    } else {
      done.push_back(line);
    }
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "article.create: That site does not exist.",
                        "article.create: That language cannot be used for this article.",
                        "article.create: A version in that language already exists.",
                        "article.edit: The article was changed by someone else since it was opened.",
                        "article.edit: That slug is already used by another article on this site.",
                        "article.edit: A language of the article is not enabled on the site.",
                        "article.edit: The article has other versions, so the whole story must be moved.",
                    }));
  std::string e = std::to_string(enID), f = std::to_string(frID), two = std::to_string(secondID);
  EXPECT_EQ(done, (std::vector<std::string>{"article.create " + e, "article.create " + two, "article.create " + f,
                                            "article.edit " + e, "article.publish " + e, "article.edit " + e,
                                            "article.edit " + f, "article.unpublish " + e, "article.delete " + two,
                                            "article.delete " + e, "article.delete " + f}));
  db.Close();
}

// A page of the list or one version asked for again is never older than the
// data, whoever changed it: another server process on the same database, a
// writer with no server at all (also of the caller's grants), or a sign-out
// in another process, after which the same cookie only gets what anyone
// gets.
TEST_P(ArticlesFlow, ListsAndVersionsFollowEveryChangeMadeElsewhere) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  sql::testsupport::ScratchDatabase scratch(GetParam());
  Server a(*mail, scratch);
  ASSERT_NE(a.port, 0) << a.proc->Stderr();
  std::string session = signUpOwner(a, *mail);
  ASSERT_FALSE(session.empty());
  Server b(*mail, scratch);
  ASSERT_NE(b.port, 0) << b.proc->Stderr();
  // The default site in en, so that its online versions have a public address.
  sql::DB db = scratch.Open();
  auto ctx = platform::context::Background();
  repos::NewLocalizationRepository(db)->Replace(ctx, repos::NewSiteRepository(db)->GetDefault(ctx).ID,
                                                {row("en", true, true)});

  auto create = [&](std::string title) {
    auto r = a.Do("POST", "/v1/article/", session, jsonOf({{"title", title}, {"body", "<p>text</p>"}}));
    EXPECT_EQ(r.Status, 201) << r.Body;
    return std::to_string(idOf(json::Parse(r.Body)));
  };
  const std::string online = create("Online piece"), draft = create("Draft piece");
  ASSERT_EQ(a.Do("PATCH", "/v1/article/" + online + "/publish", session).Status, 200);

  const std::string page = "/v1/article/?page=1&size=25";
  auto titles = [&](std::string headers) {
    auto r = a.Do("GET", page, headers);
    EXPECT_EQ(r.Status, 200) << r.Body;
    std::vector<std::string> out;
    const json::Value answer = json::Parse(r.Body);
    for (const auto& item : answer.Find("items")->AsArray()) out.push_back(item.Find("title")->AsString());
    std::sort(out.begin(), out.end());
    return out;
  };
  // One version: its title and what the caller may do with it, or the
  // status of a failed answer.
  auto version = [&](const std::string& id, std::string headers) {
    auto r = a.Do("GET", "/v1/article/" + id, headers);
    if (r.Status != 200) return std::to_string(r.Status);
    const json::Value answer = json::Parse(r.Body);
    std::string out = answer.Find("title")->AsString();
    for (const auto& c : answer.Find("capabilities")->AsArray()) out += " " + c.AsString();
    return out;
  };
  using Titles = std::vector<std::string>;
  const Titles everything{"Draft piece", "Online piece"};
  // Asked twice by each, in both orders: the owner's page is not anyone's.
  EXPECT_EQ(titles(session), everything);
  EXPECT_EQ(titles(session), everything);
  EXPECT_EQ(titles(""), Titles{"Online piece"});
  EXPECT_EQ(titles(""), Titles{"Online piece"});
  EXPECT_EQ(titles(session), everything);
  // And the public read of the online piece.
  const json::Value shown = json::Parse(a.Do("GET", "/v1/article/" + online, session).Body);
  const std::string address = "/v1/public/site/default/lang/" + shown.Find("lang")->AsString() + "/article/" +
                              shown.Find("slug")->AsString() + "?format=html";
  auto publicTitle = [&] {
    auto r = a.Do("GET", address, "");
    return r.Status == 200 ? json::Parse(r.Body).Find("title")->AsString() : std::to_string(r.Status);
  };
  const std::string owned = "Online piece read edit publish schedule delete create_translation";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(publicTitle(), "Online piece");
    EXPECT_EQ(version(online, session), owned);
    EXPECT_EQ(version(online, ""), "Online piece read");
    EXPECT_EQ(version(draft, ""), "404");
    EXPECT_EQ(version(draft, session), "Draft piece read edit publish schedule delete create_translation");
  }

  // The other process renames the draft and takes the online piece down.
  auto renamed = b.Do("PATCH", "/v1/article/" + draft, session, jsonOf({{"title", "Renamed draft"}}));
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  ASSERT_EQ(b.Do("PATCH", "/v1/article/" + online + "/unpublish", session).Status, 200);
  EXPECT_EQ(titles(session), (Titles{"Online piece", "Renamed draft"}));
  EXPECT_EQ(titles(""), Titles{});
  EXPECT_EQ(version(draft, session), "Renamed draft read edit publish schedule delete create_translation");
  EXPECT_EQ(version(online, ""), "404");
  EXPECT_EQ(publicTitle(), "404");

  // A writer with no server.
  db.Exec("UPDATE articles SET title = ? WHERE id = ?", {std::string("Changed by hand"), std::stoi(online)});
  EXPECT_EQ(titles(session), (Titles{"Changed by hand", "Renamed draft"}));
  EXPECT_EQ(version(online, session).substr(0, 16), "Changed by hand ");

  // Published again in the other process; then its site's key is changed
  // by hand, and back: the public read at the old address follows both.
  ASSERT_EQ(b.Do("PATCH", "/v1/article/" + online + "/publish", session).Status, 200);
  EXPECT_EQ(publicTitle(), "Changed by hand");
  db.Exec("UPDATE sites SET site_key = ? WHERE site_key = ?", {std::string("moved"), std::string("default")});
  EXPECT_EQ(publicTitle(), "404");
  db.Exec("UPDATE sites SET site_key = ? WHERE site_key = ?", {std::string("default"), std::string("moved")});
  EXPECT_EQ(publicTitle(), "Changed by hand");
  ASSERT_EQ(b.Do("PATCH", "/v1/article/" + online + "/unpublish", session).Status, 200);

  // A grant taken by hand: the next answer no longer offers what it allowed.
  db.Exec("DELETE FROM role_permissions WHERE permission_key = ?", {std::string("content.publish")});
  EXPECT_EQ(version(draft, session), "Renamed draft read edit delete create_translation");

  // The account moved to the Writer role by hand: its own draft no longer
  // offers to delete it.
  db.Exec("UPDATE users SET role_id = (SELECT id FROM roles WHERE name = ?)", {std::string("Writer")});
  EXPECT_EQ(version(draft, session), "Renamed draft read edit create_translation");
  // A password reset elsewhere moves the account's token version: the
  // cookie signed before it shows what anyone sees.
  db.Exec("UPDATE users SET token_version = token_version + 1");
  EXPECT_EQ(titles(session), Titles{});
  EXPECT_EQ(version(draft, session), "404");
  db.Exec("UPDATE users SET token_version = token_version - 1");
  EXPECT_EQ(version(draft, session), "Renamed draft read edit create_translation");

  // Signed out in the other process: the cookie no longer shows the drafts.
  ASSERT_EQ(b.Do("POST", "/v1/auth/logout", session).Status, 200);
  EXPECT_EQ(titles(session), Titles{});
  EXPECT_EQ(version(draft, session), "404");
  db.Close();
}

INSTANTIATE_TEST_SUITE_P(Dialects, ArticlesFlow,
                         ::testing::Values(Dialect::kSQLite, Dialect::kMySQL, Dialect::kPostgres),
                         [](const auto& info) { return std::string(sql::DialectName(info.param)); });

}  // namespace
}  // namespace kestrune
