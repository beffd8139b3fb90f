// The schedule routes of one version and the schedule route of a story,
// over loopback HTTP through the server's own routes and wiring on a fresh
// SQLite database: the answers to malformed requests, the 409 JSON body of
// a schedule that changed since it was read, the state table's refusals
// and the per-version results of a story request.
#include <gtest/gtest.h>

#include "api/container.h"
#include "api/repositories.h"
#include "api/router.h"
#include "api/testsupport/container.h"
#include "api/usecases.h"
#include "platform/json/json.h"
#include "testsupport/http_client.h"

namespace kestrune::api {
namespace {

namespace article = domain::article;
namespace httptest = platform::http::testing;
namespace json = platform::json;
using platform::timeutil::Time;

// Spelt out here and not taken from the handlers, so that a changed wording fails the tests.
constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.";
constexpr std::string_view kBadID =
    "The server expects the ID to be in the format of an unsigned 32-bit integer (uint32).";
constexpr std::string_view kBadFormat = "The format must be one of: markdown, html, json.";

// The validator's message for one field: "PatchSchedule", "PublishAt" and "required" give "Key:
// 'PatchSchedule.PublishAt' Error:Field validation for 'PublishAt' failed on the 'required' tag".
std::string tagFailure(std::string_view record, std::string_view field, std::string_view tag) {
  return "Key: '" + std::string(record) + "." + std::string(field) + "' Error:Field validation for '" +
         std::string(field) + "' failed on the '" + std::string(tag) + "' tag";
}

// A running server with its own database, made anew by each test. The order of the members
// matters: they are initialised from top to bottom, and settings, connection, repos and useCases
// each read members declared above them.
struct Served {
  kestrune::testsupport::TempDir dir;
  infrastructure::config::Settings settings = testsupport::TestSettings(dir);
  infrastructure::persistence::database::Connection connection = openDatabase(settings);
  Repositories repos = getRepositories(connection, settings);
  std::shared_ptr<UseCases> useCases = getUseCases(repos, settings);
  std::unique_ptr<httptest::TestServer> server;
  platform::context::Context ctx = platform::context::Background();
  uint32_t site = 0;

  Served() {
    server = std::make_unique<httptest::TestServer>(InitRoutes(*useCases, settings).Handler());
    site = repos.SiteRepo->GetDefault(ctx).ID;
    domain::localization::Row en;
    en.Tag = "en";
    en.IsDefault = en.Enabled = en.Confirmed = true;
    // Copied from en, so French is enabled and confirmed too; the default flag must be taken back,
    // which leaves English as the one default.
    domain::localization::Row fr = en;
    fr.Tag = "fr";
    fr.IsDefault = false;
    repos.LocalizationRepo->Replace(ctx, site, {en, fr});
  }
  ~Served() {
    // The server goes before the connection is closed, as its routes work on that database.
    server.reset();
    connection.Close();
  }

  // A verified user of a new role with those grants, as a session header.
  std::pair<uint32_t, std::string> Person(const std::string& name, std::vector<domain::role::Grant> grants) {
    domain::role::Role r;
    r.Name = name + " role";
    r.Grants = std::move(grants);
    domain::user::User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Password = "not a login";
    u.IsVerified = true;
    // The role is stored first because the user needs its ID.
    u.RoleID = repos.RoleRepo->Create(ctx, r).ID;
    // Replaced by the stored user: the token below needs the ID and the token version it carries.
    u = repos.UserRepo->Create(ctx, u);
    std::string token = useCases->Token->Encode(pkg::authtoken::Claims{
        {"user_id", static_cast<double>(u.ID)}, {"token_version", static_cast<double>(u.TokenVersion)}});
    // Ends with a line break, so that Do can append a further header line to it.
    return {u.ID, "Cookie: jwt=" + token + "\r\n"};
  }

  // Stores a version straight through the repository, past the routes and their permission checks.
  // With storyID 0 it gets a story of its own, whose ID is read from the returned article; passing
  // that ID on adds another language to the same story.
  article::Article Version(const std::string& slug, uint32_t createdBy, uint32_t storyID = 0, std::string lang = "en") {
    article::Article a;
    a.Title = "Title " + slug;
    a.Slug = slug;
    a.Lang = std::move(lang);
    a.SiteID = site;
    a.StoryID = storyID;
    a.CreatedBy = createdBy;
    a.Body = "<p>body</p>";
    return repos.ArticleRepo->Create(ctx, a);
  }

  httptest::Response Do(std::string_view method, std::string_view target, std::string headers = {},
                        std::string_view body = {}) {
    // The "no body" case therefore goes out without a content type as well.
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(server->Port(), method, target, headers, body);
  }
};

json::Value parsed(const httptest::Response& r) { return json::Parse(r.Body); }

// Walks one version through its states: no schedule, set, moved, cancelled, given up, retried and
// online. The steps build on each other, so a new one must leave the state that the next expects.
// A second version covers the schedule that the run has already carried out.
TEST(ScheduleRoutes, AnswersAsTheStateTableSays) {
  Served s;
  auto [ownerID, owner] = s.Person("olga", {{"content.read", "all"}, {"content.publish", "all"}});
  auto [readerID, reader] = s.Person("rita", {{"content.read", "all"}, {"content.update", "all"}});
  article::Article v = s.Version("planned", ownerID);
  const std::string path = "/v1/article/" + std::to_string(v.ID) + "/schedule";

  // The body is compared whole, which is why the plain text answers end in a line break.
  struct Case {
    std::string name, method, target, headers, body;
    int status;
    std::string want;  // the whole body
  };
  // Requests that must be turned away and leave the version without a schedule, since the steps
  // after the loop start from there. The reader may update but not publish, so the 403 shows that
  // the update grant does not cover schedules. The last row is refused because no schedule has
  // failed yet.
  const std::vector<Case> refused = {
      {"anonymous", "PATCH", path, "", R"({"publish_at":"2099-01-01T09:00"})", 401,
       "You must be logged in to access this resource.\n"},
      {"no publish permission", "DELETE", path, reader, "", 403, "missing_permission\n"},
      {"bad id", "PATCH", "/v1/article/x/schedule", owner, R"({"publish_at":"2099-01-01T09:00"})", 400,
       std::string(kBadID) + "\n"},
      {"bad format", "PATCH", path + "?format=xml", owner, R"({"publish_at":"2099-01-01T09:00"})", 400,
       std::string(kBadFormat) + "\n"},
      {"a number", "PATCH", path, owner, R"({"publish_at":20990101})", 400, std::string(kBadBody) + "\n"},
      {"no body", "PATCH", path, owner, "", 400, std::string(kBadBody) + "\n"},
      {"a seen time that is no time", "PATCH", path, owner, R"({"publish_at":"2099-01-01T09:00","if_publish_at":5})",
       400, std::string(kBadBody) + "\n"},
      {"without publish_at", "PATCH", path, owner, R"({})", 400,
       tagFailure("PatchSchedule", "PublishAt", "required") + "\n"},
      {"publish_at null", "PATCH", path, owner, R"({"publish_at":null})", 400,
       tagFailure("PatchSchedule", "PublishAt", "required") + "\n"},
      {"an unreadable time", "PATCH", path, owner, R"({"publish_at":"next week"})", 400,
       tagFailure("PatchSchedule", "PublishAt", "publishat") + "\n"},
      {"in the past", "PATCH", path, owner, R"({"publish_at":"2001-01-01T09:00:00Z"})", 422, "schedule_in_past\n"},
      {"no failed schedule", "POST", path + "/retry", owner, "", 409, "schedule_not_failed\n"},
  };
  for (const auto& c : refused) {
    auto r = s.Do(c.method, c.target, c.headers, c.body);
    // A failed expectation does not end the loop, so the name of the case is printed to tell which
    // one it was.
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    EXPECT_EQ(r.Body, c.want) << c.name;
  }
  // The plain body only says that a permission is missing; the header names which.
  EXPECT_EQ(s.Do("DELETE", path, reader).Header.Get("X-Missing-Permission"), "content.publish");

  // Set, then moved with the instant last seen given with an offset.
  auto set = s.Do("PATCH", path + "?format=html", owner, R"({"publish_at":"2099-01-01T09:00"})");
  // Ends the test on failure, because the lines below follow pointers into the parsed answer.
  ASSERT_EQ(set.Status, 200) << set.Body;
  // Copied out, as the parsed document is gone at the end of this statement.
  json::Value schedule = *parsed(set).Find("schedule");
  // The time was sent as "2099-01-01T09:00", without seconds or a zone, and comes back as UTC.
  EXPECT_EQ(schedule.Find("publish_at")->AsString(), "2099-01-01T09:00:00Z");
  EXPECT_EQ(schedule.Find("scheduled_by")->Find("id")->AsNumber(), ownerID);
  EXPECT_TRUE(schedule.Find("failure")->IsNull());
  // Asked for as html, the body comes back as it was stored.
  EXPECT_EQ(parsed(set).Find("body")->AsString(), "<p>body</p>");
  auto moved = s.Do("PATCH", path, owner,
                    R"({"publish_at":"2099-01-02T09:00:00Z","if_publish_at":"2099-01-01T10:00:00+01:00"})");
  // 10:00 at +01:00 is 09:00 UTC, the instant stored by the step before. The check has to compare
  // instants, since the two texts differ.
  ASSERT_EQ(moved.Status, 200) << moved.Body;

  // A stale instant: 409 with the schedule as it stands.
  auto stale =
      s.Do("PATCH", path, owner, R"({"publish_at":"2099-01-03T09:00:00Z","if_publish_at":"2099-01-01T09:00:00Z"})");
  // The move above put the schedule on 2 January, so a caller who still names 1 January is
  // refused.
  EXPECT_EQ(stale.Status, 409);
  EXPECT_EQ(stale.Header.Get("Content-Type"), "application/json");
  json::Value conflict = parsed(stale);
  EXPECT_EQ(conflict.Find("error")->AsString(), "schedule_changed");
  // The schedule in force, 2 January, and not the 3 January that was asked for: the refused
  // request changed nothing.
  EXPECT_EQ(conflict.Find("schedule")->Find("publish_at")->AsString(), "2099-01-02T09:00:00Z");

  // Cancelled: 204 without a body, twice, the format never read.
  auto cancelled = s.Do("DELETE", path + "?format=xml", owner);
  EXPECT_EQ(cancelled.Status, 204);
  EXPECT_EQ(cancelled.Body, "");
  // Nothing is left to cancel, and the answer is the same.
  EXPECT_EQ(s.Do("DELETE", path, owner).Status, 204);
  // A caller who saw a schedule that is gone learns there is none.
  auto gone =
      s.Do("PATCH", path, owner, R"({"publish_at":"2099-01-03T09:00:00Z","if_publish_at":"2099-01-02T09:00:00Z"})");
  EXPECT_EQ(gone.Status, 409);
  // The whole text is compared, which pins the key as present with null and not left out.
  EXPECT_EQ(gone.Body, R"({"error":"schedule_changed","schedule":null})");

  // Given up by the run, then retried: online at once.
  ASSERT_EQ(s.Do("PATCH", path, owner, R"({"publish_at":"2099-01-03T09:00:00Z","if_publish_at":null})").Status, 200);
  // Plays the publishing run. The null in the request before it says that the caller saw no
  // schedule, which is true after the cancel, so 3 January at 09:00 is set. The same instant is
  // passed here as the due time, with a failure dated a day later.
  ASSERT_TRUE(s.repos.ArticleRepo->FailDue(s.ctx, v.ID, Time::FromCivil(2099, 1, 3, 9, 0),
                                           {"missed", Time::FromCivil(2099, 1, 4)}));
  auto retried = s.Do("POST", path + "/retry?format=markdown", owner);
  ASSERT_EQ(retried.Status, 200) << retried.Body;
  // The schedule lies in 2099, so being online now comes from the retry and not from the date.
  EXPECT_TRUE(parsed(retried).Find("is_online")->AsBool()) << retried.Body;
  EXPECT_TRUE(parsed(retried).Find("schedule")->IsNull());
  // Asked for as markdown, the stored "<p>body</p>" loses its tags; the retry route reads the
  // format as the PATCH route does.
  EXPECT_EQ(parsed(retried).Find("body")->AsString(), "body");
  // Sent without "if_publish_at", so the refusal comes from the version being online. It is also a
  // 409, but with a plain text body and not the JSON of a changed schedule.
  auto online = s.Do("PATCH", path, owner, R"({"publish_at":"2099-01-05T09:00:00Z"})");
  EXPECT_EQ(online.Status, 409);
  EXPECT_EQ(online.Body, "already_published\n");

  // Published by the run: the cancel comes too late.
  article::Article ran = s.Version("ran", ownerID);
  // A fresh version, because the first one is already online and can't be scheduled any more.
  const std::string ranPath = "/v1/article/" + std::to_string(ran.ID) + "/schedule";
  ASSERT_EQ(s.Do("PATCH", ranPath, owner, R"({"publish_at":"2099-01-01T09:00:00Z"})").Status, 200);
  // The due time equals the instant just scheduled; the second time is one minute later.
  ASSERT_TRUE(s.repos.ArticleRepo->PublishDue(s.ctx, ran.ID, Time::FromCivil(2099, 1, 1, 9, 0),
                                              Time::FromCivil(2099, 1, 1, 9, 1)));
  auto late = s.Do("DELETE", ranPath, owner);
  // Unlike the repeated cancel above, which got 204: here the schedule is gone because it was
  // carried out, and the caller has to learn that the version is online.
  EXPECT_EQ(late.Status, 409);
  EXPECT_EQ(late.Body, "schedule_fired\n");
}

// Refusals of the request as a whole come first, then requests that are accepted and answered
// version by version. Three callers send the same body, so the differences between the results
// come from their grants alone.
TEST(StoryScheduleRoute, OneResultPerVersionEvenWhenAllFail) {
  Served s;
  // Both versions belong to this user. The next one holds the same grants for own articles only,
  // and the third may read everything but publish only what is hers.
  auto [ownerID, owner] = s.Person("olga", {{"content.read", "all"}, {"content.publish", "all"}});
  auto [ownID, own] = s.Person("oscar", {{"content.read", "own"}, {"content.publish", "own"}});
  auto [partID, partial] = s.Person("pia", {{"content.read", "all"}, {"content.publish", "own"}});
  article::Article en = s.Version("story-en", ownerID);
  // Online already, so this version can't be scheduled, while the French one below stays offline
  // and can.
  s.repos.ArticleRepo->UpdateIsOnline(s.ctx, en.ID, true, Time::FromCivil(2026, 1, 1));
  article::Article other = s.Version("story-two", ownerID, en.StoryID, "fr");
  const std::string path = "/v1/story/" + std::to_string(en.StoryID) + "/schedule";

  std::string many = "[";
  // Builds "[1,2,...,51]", with a comma before every number but the first. The numbers are
  // distinct and above 0, so only the rule on the count can refuse the list.
  for (int i = 1; i <= 51; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  many += "]";
  struct Case {
    std::string name, target, headers, body;
    int status;
    std::string want;
  };
  // Any fault here refuses the whole request, so no results are listed. A rule broken by a single
  // entry names its position, as in "Versions[0]", while count and repetition are reported for the
  // list itself. The last row names an existing version under a story it does not belong to.
  const std::vector<Case> refused = {
      {"bad story id", "/v1/story/-1/schedule", owner, R"({"publish_at":"2099-01-01T09:00","versions":[1]})", 400,
       std::string(kBadID) + "\n"},
      {"a number", path, owner, R"({"publish_at":1,"versions":[1]})", 400, std::string(kBadBody) + "\n"},
      {"51 versions", path, owner, R"({"publish_at":"2099-01-01T09:00","versions":)" + many + "}", 400,
       tagFailure("scheduleStoryRequest", "Versions", "max") + "\n"},
      {"a repeated id", path, owner, R"({"publish_at":"2099-01-01T09:00","versions":[3,3]})", 400,
       tagFailure("scheduleStoryRequest", "Versions", "unique") + "\n"},
      {"id 0", path, owner, R"({"publish_at":"2099-01-01T09:00","versions":[0]})", 400,
       tagFailure("scheduleStoryRequest", "Versions[0]", "min") + "\n"},
      {"no versions", path, owner, R"({"publish_at":"2099-01-01T09:00"})", 400,
       tagFailure("scheduleStoryRequest", "Versions", "required") + "\n"},
      {"in the past", path, owner, R"({"publish_at":"2001-01-01T09:00","versions":[)" + std::to_string(en.ID) + "]}",
       422, "schedule_in_past\n"},
      {"not of the story", "/v1/story/999999/schedule", owner,
       R"({"publish_at":"2099-01-01T09:00","versions":[)" + std::to_string(en.ID) + "]}", 404, "Article not found\n"},
  };
  for (const auto& c : refused) {
    auto r = s.Do("POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    EXPECT_EQ(r.Body, c.want) << c.name;
  }

  // The French version is named first although it was created second, so that the order of the
  // results can be checked.
  const std::string body = R"({"publish_at":"2099-01-01T09:00","versions":[)" + std::to_string(other.ID) + "," +
                           std::to_string(en.ID) + "]}";
  struct Want {
    std::string name;
    std::string headers;
    // In the order of the request: the offline French version, then the online English one.
    std::vector<std::string> statuses;  // "status/error" per version
  };
  // The second caller owns neither version. The offline one is hidden from him and reported as not
  // found, while the online one is visible and only the permission is missing. The third caller
  // may read both, so both lack only the permission.
  const std::vector<Want> wants = {
      {"the offline one scheduled, the online one not", owner, {"scheduled/", "failed/already_published"}},
      {"an unreadable version is not found", own, {"failed/not_found", "failed/missing_permission"}},
      {"another's versions are not the caller's to publish",
       partial,
       {"failed/missing_permission", "failed/missing_permission"}},
  };
  for (const auto& w : wants) {
    auto r = s.Do("POST", path, w.headers, body);
    // The status is 200 even when no version was scheduled; the failures stand in the results.
    ASSERT_EQ(r.Status, 200) << w.name << ": " << r.Body;
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
    // Kept in a variable, because the loop below runs over an array inside it.
    json::Value got = parsed(r);
    EXPECT_EQ(got.Find("story_id")->AsNumber(), en.StoryID);
    EXPECT_EQ(got.Find("publish_at")->AsString(), "2099-01-01T09:00:00Z");
    std::vector<std::string> statuses, langs;
    for (const auto& item : got.Find("results")->AsArray()) {
      const json::Value* err = item.Find("error");
      // A null error becomes an empty text, so a scheduled version reads "scheduled/".
      statuses.push_back(item.Find("status")->AsString() + "/" + (err->IsNull() ? "" : err->AsString()));
      langs.push_back(item.Find("lang")->AsString());
    }
    // The order of the request, neither sorted by language nor by ID.
    EXPECT_EQ(langs, (std::vector<std::string>{"fr", "en"}));
    EXPECT_EQ(statuses, w.statuses) << w.name;
    EXPECT_EQ(got.Find("results")->AsArray()[0].Find("article_id")->AsNumber(), other.ID);
  }
  // Read from the repository and not from an answer: the first caller's schedule was stored, and
  // the two refused requests after it did not remove it.
  EXPECT_TRUE(s.repos.ArticleRepo->Get(s.ctx, other.ID).Schedule);
  (void)ownID;
  (void)partID;
}

}  // namespace
}  // namespace kestrune::api
