// Sites and their languages through the server process, on each database:
// the owner of a fresh installation creates, edits, defaults and deletes
// sites (one default site at all times, articles moved on deletion, SEO
// summaries stale only when the description changes), runs the one-time
// language setup and replaces a site's languages against the revision it
// read. On PostgreSQL and MariaDB two setups meet: the one that finds the
// other's site lock is refused at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "internal/domain/audit/audit.h"
#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "platform/sql/testsupport/scratch.h"
#include "platform/text/text.h"
#include "tests/testsupport/server_env.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace sql = platform::sql;
namespace audit = domain::audit;
namespace repos = infrastructure::persistence::repositories;
using infrastructure::mailer::testsupport::MailServer;
using sql::Dialect;
using testsupport::FreePort;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

// The limit belongs to a server process and so covers all the requests of one test together, not
// each request.
constexpr std::chrono::seconds kLimit{120};
// The answer to a body that cannot be decoded: a wrong type, or a required field that is absent,
// null or empty. Comparisons include the final newline.
constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";

// Starts from the common server settings for this mail server and port, then points the data
// directory into the test's own directory and the database settings at the scratch database, so
// that tests running side by side share no state.
Env serverEnv(const testsupport::TempDir& dir, const sql::testsupport::ScratchDatabase& db, const MailServer& mail,
              int port) {
  Env env = tests::testsupport::ServerEnv(mail, port, dir);
  env["DATA_DIR"] = dir.File("data");
  tests::testsupport::UseDatabase(env, db);
  return env;
}

std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

// The server on a scratch database with a verified owner signed in.
struct Server {
  // Members are destroyed in reverse order: the process and the connection go before the scratch
  // database they use, and the directory goes last.
  testsupport::TempDir dir;
  sql::testsupport::ScratchDatabase scratch;
  // Chosen before the process starts, because the port is part of its environment and the requests
  // below need to know it.
  int port = FreePort();
  std::unique_ptr<Process> proc;
  // Opened once the server is listening, so the tests' own reads and writes find the schema
  // already prepared.
  sql::DB db;
  // A complete header line with its line end, ready to be passed as headers. It stays empty when
  // the start or the registration failed.
  std::string session;

  // A constructor cannot hand a failure back to the test. It records one and returns early,
  // leaving session empty, which is why the tests assert a session before doing anything else.
  Server(Dialect d, const MailServer& mail) : scratch(d) {
    ProcessOptions o;
    o.env = serverEnv(dir, scratch, mail, port);
    o.cwd = dir.path();
    o.timeout = kLimit;
    proc = std::make_unique<Process>(KESTRUNE_BINARY, o);
    if (!proc->WaitForStderr("listening on")) {
      ADD_FAILURE() << proc->Stderr();
      return;
    }
    db = scratch.Open();
    signInOwner(mail);
  }

  // Runs on every way out of a test, including a failed assertion, so each test also checks that
  // the server ends with status 0 on SIGTERM.
  ~Server() {
    proc->Signal(SIGTERM);
    auto result = proc->Wait();
    EXPECT_EQ(result.status, 0) << result.err;
    db.Close();
  }

  // Registers, takes the session cookie from the answer, reads the code out of the mailed link and
  // confirms it. The function returns void because the ASSERT macros need that.
  void signInOwner(const MailServer& mail) {
    // The mail server may hold messages of other tests, so a random address makes sure that the
    // message found is this one's.
    std::string address = "owner-" + platform::random::Hex(6) + "@example.com";
    auto reg = Do("POST", "/v1/auth/register", "",
                  jsonOf({{"username", "ada"}, {"password", "correct horse battery"}, {"email", address}}));
    ASSERT_EQ(reg.Status, 200) << reg.Body;
    for (const auto& line : reg.Header.Values("Set-Cookie")) {
      // Keeps the name and value and drops the attributes: "jwt=abc; Path=/" becomes "Cookie:
      // jwt=abc". Without a semicolon find gives npos and the whole line is kept.
      if (line.starts_with("jwt=")) session = "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
    }
    auto got = mail.For(address);
    ASSERT_TRUE(got) << "no mail for " << address;
    std::string body = infrastructure::mailer::testsupport::MessageBody(got->message);
    std::string link = "/register/validate?c=";
    size_t at = body.find(link);
    ASSERT_NE(at, std::string::npos) << body;
    // The code is the 36 characters after "c="; whatever follows it in the message is left out.
    std::string code = body.substr(at + link.size(), 36);
    // The session from the registration is used here and stays in use after the verification;
    // there is no separate login.
    ASSERT_EQ(Do("POST", "/v1/auth/verify", session, jsonOf({{"code", code}})).Status, 200);
  }

  // headers is a copy, so the content type can be added to it. Each header line passed in must end
  // with "\r\n", or the added one would run into it. A request without a body gets no content
  // type.
  httptest::Response Do(std::string_view method, std::string_view target, std::string headers = {},
                        std::string_view body = {}) {
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(port, method, target, headers, body);
  }
  httptest::Response Owner(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Do(method, target, session, body);
  }

  // A verified account of the role, signed in over HTTP; its session header.
  std::string SignIn(const std::string& username, std::string_view roleName) {
    platform::context::Context ctx = platform::context::Background();
    repos::RoleRepository roles(db);
    repos::UserRepository users(db);
    domain::user::User u;
    u.Username = username;
    u.Email = username + "@example.com";
    // The account is written straight to the database, already verified, which avoids a second
    // round of mail. The password must be hashed here because the login route below checks it
    // against the stored hash.
    u.Password = infrastructure::hashing::BcryptHasher().Hash(ctx, "a long enough password");
    u.IsVerified = true;
    u.RoleID = roles.GetByName(ctx, roleName).ID;
    users.Create(ctx, u);
    auto in =
        Do("POST", "/v1/auth/login", "", jsonOf({{"identifier", username}, {"password", "a long enough password"}}));
    EXPECT_EQ(in.Status, 200) << in.Body;
    for (const auto& line : in.Header.Values("Set-Cookie")) {
      if (line.starts_with("jwt=")) return "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
    }
    // Without a cookie the caller gets no header at all, so its requests would go out as those of
    // a visitor who is not signed in.
    return "";
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
  json::Value CreateSite(json::Object fields) {
    auto resp = Owner("POST", "/v1/site/", jsonOf(std::move(fields)));
    EXPECT_EQ(resp.Status, 201) << resp.Body;
    return json::Parse(resp.Body);
  }

  // The activity log, oldest first.
  std::vector<audit::Event> Events() {
    // The log is read straight from the database, so reading it needs no permission and adds no
    // request. The list comes newest first and is turned round; a single page is read, so the
    // tests rely on their events fitting in it.
    repos::AuditEventRepository events(db);
    auto page = events.List(platform::context::Background(), audit::Filter{});
    return {page.Items.rbegin(), page.Items.rend()};
  }
};

// For objects that carry an id: the result of Find is dereferenced at once.
uint32_t idOf(const json::Value& v) { return static_cast<uint32_t>(v.Find("id")->AsNumber()); }

// path("/v1/site/", 7, "/default") gives "/v1/site/7/default"; rest may also be a query such as
// "?reassign_to=3".
std::string path(std::string_view prefix, uint32_t id, std::string_view rest = {}) {
  return std::string(prefix) + std::to_string(id) + std::string(rest);
}

// Versions made straight in the store: the article routes are not what is
// under test here.
struct Articles {
  repos::ArticleRepository store;
  explicit Articles(const sql::DB& db) : store(db) {}

  // An empty lang is the state of a version made before its site's language setup, which the setup
  // tests depend on.
  uint32_t Make(uint32_t site, std::string slug, std::string lang = "") {
    repos::testsupport::VersionSpec v;
    v.slug = std::move(slug);
    v.siteID = site;
    v.lang = std::move(lang);
    return repos::testsupport::CreateVersion(store, v).ID;
  }
  // Stores a current summary for each version, as the SEO refresh would.
  void Summarise(const std::vector<uint32_t>& ids) {
    std::vector<domain::article::SEORecord> records;
    // The record carries the SEOVersion read just now, which is what makes the summary current. A
    // later change that affects summaries then shows up as stale.
    for (uint32_t id : ids) records.push_back({id, store.Get(ctx, id).SEOVersion, {"ready", 0}});
    store.StoreSEO(ctx, records);
  }
  // Reads the article again each time, so the answer includes what the server has written since.
  bool Stale(uint32_t id) { return store.Get(ctx, id).SEO.Stale(); }
  domain::article::Article Get(uint32_t id) { return store.Get(ctx, id); }
  // Also of a version in the trash.
  std::string Lang(const sql::DB& db, uint32_t id) {
    // Asks the table itself, which still holds trashed rows. "(none)" means no such row and
    // differs from "", a row without a language.
    auto row = db.QueryRow("SELECT lang FROM articles WHERE id = ?", {id});
    return row ? (*row)[0].As<std::string>() : "(none)";
  }

  platform::context::Context ctx = platform::context::Background();
};

// Turns events into "action outcome target" lines, in the order given. The prefix chooses the
// family: "site.lang" takes both language_setup and languages_edit. An event without a target name
// leaves a space at the end, as in "site.language_setup failed ".
std::vector<std::string> outcomes(const std::vector<audit::Event>& events, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.Action.starts_with(prefix)) out.push_back(e.Action + " " + e.Outcome + " " + e.Target.Name);
  }
  return out;
}

class SitesFlow : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    // A missing mail server skips the test here, before any body runs, so the bodies may use *mail
    // directly.
    mail = MailServer::FromEnv();
    if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  }
  std::optional<MailServer> mail;
};

// One long story on one server: later steps use the sites, names and articles left by earlier
// ones. The log compared near the end covers all of them, so a request added in the middle may
// need an added event there.
TEST_P(SitesFlow, SitesAreCreatedEditedDefaultedAndDeleted) {
  Server s(GetParam(), *mail);
  ASSERT_FALSE(s.session.empty());
  Articles articles(s.db);

  auto list = s.Owner("GET", "/v1/site");
  ASSERT_EQ(list.Status, 200) << list.Body;
  EXPECT_EQ(list.Header.Get("X-Total-Count"), "1");
  uint32_t seeded = idOf(json::Parse(list.Body).AsArray().at(0));

  // Stopped by field validation, so it leaves no event: the log at the end begins with the
  // successful creation of Journal.
  auto noURL = s.Owner("POST", "/v1/site/", jsonOf({{"name", "Journal"}, {"key", "journal"}}));
  EXPECT_EQ(noURL.Status, 400);
  EXPECT_EQ(noURL.Body, "Key: 'PostSite.BaseURL' Error:Field validation for 'BaseURL' failed on the 'required' tag\n");

  // The scheme and host are stored in lower case. The fields that were not sent take the defaults
  // checked below.
  json::Value journal =
      s.CreateSite({{"name", "Journal"}, {"key", "journal"}, {"base_url", "HTTPS://Journal.Example.COM"}});
  uint32_t j = idOf(journal);
  EXPECT_EQ(journal.Find("base_url")->AsString(), "https://journal.example.com");
  EXPECT_EQ(journal.Find("title_template")->AsString(), "%title% | %site%");
  EXPECT_EQ(journal.Find("default_robots")->AsString(), "index");
  EXPECT_EQ(journal.Find("time_zone")->AsString(), "UTC");
  EXPECT_TRUE(journal.Find("public_url_pattern")->IsNull());
  EXPECT_FALSE(journal.Find("is_default")->AsBool());

  // The failed event carries the name that was asked for, "Again", since no site came of the
  // request.
  auto taken =
      s.Owner("POST", "/v1/site/", jsonOf({{"name", "Again"}, {"key", "journal"}, {"base_url", "https://a.example"}}));
  EXPECT_EQ(taken.Status, 409);
  EXPECT_EQ(taken.Body, "site_key_taken\n");

  // Each refused edit changes nothing and answers from the site error table.
  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  };
  // Fourteen edits, ten failed events: one is stopped by the validator, two cannot be decoded and
  // the unknown image is not recorded. A null time zone is refused as an invalid value, while a
  // null is_default further down counts as not sent.
  const std::vector<Refusal> refusals = {
      {R"({"is_default":false})", 400, "use_set_default\n"},
      {R"({"key":"other"})", 400, "key_immutable\n"},
      {R"({"key":"Upper"})", 400,
       "Key: 'PatchSite.Key' Error:Field validation for 'Key' failed on the 'sitekey' tag\n"},
      {R"({"base_url":"https://journal.example.com/blog"})", 400, "invalid_site_url\n"},
      {R"({"base_url":"http://journal.example.com"})", 400, "invalid_site_url\n"},
      {R"({"title_template":"no placeholder"})", 400, "invalid_title_template\n"},
      {R"({"public_url_pattern":"ftp://journal.example.com/{slug}"})", 422, "invalid_scheme\n"},
      {R"({"public_url_pattern":"https://journal.example.com/{lang}"})", 422, "missing_slug\n"},
      {R"({"time_zone":"Mars/Olympus_Mons"})", 422, "invalid_time_zone\n"},
      {R"({"time_zone":null})", 422, "invalid_time_zone\n"},
      {R"({"default_social_image_id":"7"})", 400, std::string(kBadBody)},
      {R"({"default_social_image_id":1.5})", 400, std::string(kBadBody)},
      {R"({"default_social_image_id":4242})", 400, "image_not_found\n"},
      {R"({"locale":"not a locale"})", 400, "invalid_locale\n"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    auto resp = s.Owner("PATCH", path("/v1/site/", j), r.body);
    EXPECT_EQ(resp.Status, r.status);
    EXPECT_EQ(resp.Body, r.answer);
  }
  EXPECT_EQ(s.Owner("PATCH", "/v1/site/abc", "{}").Status, 400);
  // 4294967296 is 2^32, one more than a 32-bit id can hold, so it is a malformed id like "abc". 0
  // can be read as a number but belongs to no site. None of the three adds an event.
  EXPECT_EQ(s.Owner("PATCH", "/v1/site/4294967296", "{}").Status, 400);
  EXPECT_EQ(s.Owner("PATCH", "/v1/site/0", "{}").Body, "site_not_found\n");

  // Edits that change nothing answer the site as stored.
  for (const char* body : {"{}", R"({"key":"journal","name":"Journal","is_default":null})"}) {
    auto same = s.Owner("PATCH", path("/v1/site/", j), body);
    EXPECT_EQ(same.Status, 200) << body << same.Body;
    // Compares the whole site, so a field changed on the way would show. Sending the current key
    // is allowed although the key cannot be changed, and no event is written.
    EXPECT_EQ(json::Parse(same.Body), journal) << body;
  }

  // The summaries read the description, not the zone, the name or the address.
  uint32_t a1 = articles.Make(j, "first", "en"), a2 = articles.Make(j, "second", "en");
  // A version on another site is the control: a change of the journal must not touch its summary.
  uint32_t elsewhere = articles.Make(seeded, "elsewhere", "en");
  articles.Summarise({a1, a2, elsewhere});
  // Changes five fields at once, but not the description. The spaces around the pattern are
  // trimmed, and plain http is accepted for localhost although it was refused for
  // journal.example.com above.
  auto zoned = s.Owner("PATCH", path("/v1/site/", j),
                       R"({"time_zone":"Europe/Paris","name":"The Journal","base_url":"http://localhost:8080",)"
                       R"("locale":"fr-FR","public_url_pattern":" https://journal.example.com/{lang}/{slug} "})");
  ASSERT_EQ(zoned.Status, 200) << zoned.Body;
  json::Value z = json::Parse(zoned.Body);
  EXPECT_EQ(z.Find("time_zone")->AsString(), "Europe/Paris");
  EXPECT_EQ(z.Find("public_url_pattern")->AsString(), "https://journal.example.com/{lang}/{slug}");
  EXPECT_EQ(z.Find("article_count")->AsNumber(), 2);
  EXPECT_FALSE(articles.Stale(a1) || articles.Stale(a2));
  // Here null clears the locale, which is an optional field.
  auto described = s.Owner("PATCH", path("/v1/site/", j), R"({"default_description":"News of the day","locale":null})");
  ASSERT_EQ(described.Status, 200) << described.Body;
  EXPECT_TRUE(json::Parse(described.Body).Find("locale")->IsNull());
  EXPECT_TRUE(articles.Stale(a1) && articles.Stale(a2));
  EXPECT_FALSE(articles.Stale(elsewhere));

  // One default at all times: the flag moves, and the default cannot go.
  auto made = s.Owner("PATCH", path("/v1/site/", j, "/default"));
  ASSERT_EQ(made.Status, 200) << made.Body;
  EXPECT_TRUE(json::Parse(made.Body).Find("is_default")->AsBool());
  // Making the default site the default again succeeds and changes nothing: the log holds one
  // set_default event for the two requests.
  EXPECT_EQ(s.Owner("PATCH", path("/v1/site/", j, "/default")).Status, 200);
  auto sites = json::Parse(s.Owner("GET", "/v1/site/").Body).AsArray();
  ASSERT_EQ(sites.size(), 2u);
  // The new default heads the list although it was created after the seeded site.
  EXPECT_EQ(idOf(sites[0]), j);
  EXPECT_FALSE(sites[1].Find("is_default")->AsBool());
  auto defaultGone = s.Owner("DELETE", path("/v1/site/", j));
  EXPECT_EQ(defaultGone.Status, 403);
  EXPECT_EQ(defaultGone.Body, "default_site\n");

  // Deletion with articles needs a valid destination; the trash does not count.
  json::Value archive =
      s.CreateSite({{"name", "Archive"}, {"key", "archive"}, {"base_url", "https://archive.example"}});
  uint32_t ar = idOf(archive);
  uint32_t kept = articles.Make(ar, "kept"), trashed = articles.Make(ar, "trashed");
  // Moves the version to the trash, so "kept" is the one that counts against the deletion.
  articles.store.Delete(articles.ctx, trashed);
  // Absent and empty differ: no parameter means that no destination was named, while
  // "reassign_to=" names an invalid one. The site itself is no valid destination either. The six
  // refusals leave five failed events in the log.
  const std::vector<std::pair<std::string, std::string>> badDestinations = {
      {"", "site_has_articles\n"},
      {"?reassign_to=x", "invalid_reassign\n"},
      {"?reassign_to=", "invalid_reassign\n"},
      {"?reassign_to=0", "invalid_reassign\n"},
      {"?reassign_to=" + std::to_string(ar), "invalid_reassign\n"},
      {"?reassign_to=999999", "site_not_found\n"},
  };
  for (const auto& [query, answer] : badDestinations) {
    auto resp = s.Owner("DELETE", path("/v1/site/", ar, query));
    EXPECT_EQ(resp.Body, answer) << query;
  }
  EXPECT_EQ(s.Owner("DELETE", path("/v1/site/", ar, "?reassign_to=" + std::to_string(seeded))).Status, 204);
  // The article moved to the destination instead of going with its site.
  EXPECT_EQ(articles.Get(kept).SiteID, seeded);
  json::Value empty = s.CreateSite({{"name", "Empty"}, {"key", "empty"}, {"base_url", "https://empty.example"}});
  // A site without articles needs no destination, so even an unreadable one is ignored.
  EXPECT_EQ(s.Owner("DELETE", path("/v1/site/", idOf(empty), "?reassign_to=x")).Status, 204);

  // The search ignores case: "JOURN" finds The Journal, and the total counts the matches, not all
  // sites.
  auto listed = s.Owner("GET", "/v1/site/?q=JOURN&size=5");
  EXPECT_EQ(listed.Header.Get("X-Total-Count"), "1");
  EXPECT_EQ(s.Owner("GET", "/v1/site/?size=0").Status, 400);
  EXPECT_EQ(s.Owner("GET", "/v1/site/?page=x").Status, 400);

  auto events = s.Events();
  EXPECT_EQ(outcomes(events, "site."),
            (std::vector<std::string>{
                "site.create success Journal", "site.create failed Again",
                // The refusals after the site was read; the undecodable bodies
                // and the validator's refusal never reach the use case, and a
                // missing image is one of the quiet failures.
                "site.edit failed Journal", "site.edit failed Journal", "site.edit failed Journal",
                "site.edit failed Journal", "site.edit failed Journal", "site.edit failed Journal",
                "site.edit failed Journal", "site.edit failed Journal", "site.edit failed Journal",
                "site.edit failed Journal", "site.edit success The Journal", "site.edit success The Journal",
                "site.set_default success The Journal", "site.delete failed The Journal", "site.create success Archive",
                "site.delete failed Archive", "site.delete failed Archive", "site.delete failed Archive",
                "site.delete failed Archive", "site.delete failed Archive", "site.delete success Archive",
                "site.create success Empty", "site.delete success Empty"}));
  for (const auto& e : events) {
    if (e.Action != "site.edit" || e.Outcome != "success") continue;
    std::vector<std::string> fields;
    // Before and After are both set on these changes, and an empty value shows as empty text: a
    // locale set for the first time reads "locale:  -> fr-FR".
    for (const auto& c : e.Changes) fields.push_back(c.Field + ": " + *c.Before + " -> " + *c.After);
    // Two edits succeeded, and the number of changed fields tells them apart: two for the
    // description edit, five for the earlier one. The fields come in an order of their own; the
    // request named time_zone first, the event names it last.
    if (fields.size() == 2) {
      EXPECT_EQ(fields, (std::vector<std::string>{"locale: fr-FR -> ", "default_description:  -> News of the day"}));
    } else {
      EXPECT_EQ(fields, (std::vector<std::string>{
                            "name: Journal -> The Journal",
                            "base_url: https://journal.example.com -> http://localhost:8080",
                            "locale:  -> fr-FR",
                            "public_url_pattern:  -> https://journal.example.com/{lang}/{slug}",
                            "time_zone: UTC -> Europe/Paris",
                        }));
    }
  }
}

// Follows one site from pending to set up to edited. Each successful edit gives a new revision, so
// the later steps must use the latest one, and the log at the end covers every request before it.
TEST_P(SitesFlow, LanguagesAreSetUpOnceAndThenReplacedAgainstTheirRevision) {
  Server s(GetParam(), *mail);
  ASSERT_FALSE(s.session.empty());
  Articles articles(s.db);
  uint32_t seeded = idOf(json::Parse(s.Owner("GET", "/v1/site/").Body).AsArray().at(0));
  // Neither version has a language yet. The trashed one shows where the setup counts the trash and
  // where it does not.
  uint32_t live = articles.Make(seeded, "live"), trashed = articles.Make(seeded, "trashed");
  articles.store.Delete(articles.ctx, trashed);
  s.CreateSite({{"name", "Belgique"}, {"key", "belgique"}, {"base_url", "https://be.example"}, {"locale", "fr-BE"}});

  // The language routes address a site by its key; "default" is the key of the seeded site.
  auto pendingView = s.Owner("GET", "/v1/site/default/languages");
  ASSERT_EQ(pendingView.Status, 200) << pendingView.Body;
  json::Value pv = json::Parse(pendingView.Body);
  EXPECT_TRUE(pv.Find("needs_setup")->AsBool());
  EXPECT_TRUE(pv.Find("default")->IsNull());
  EXPECT_TRUE(pv.Find("languages")->AsArray().empty());
  EXPECT_FALSE(pv.Find("available")->AsArray().empty());
  EXPECT_EQ(s.Owner("GET", "/v1/site/nowhere/languages").Body, "site_not_found\n");
  // A pending site cannot be edited this way, even with a valid set: its first language has to
  // come from the setup.
  EXPECT_EQ(s.Owner("PUT", "/v1/site/default/languages",
                    R"({"revision":"","default":"en","languages":[{"lang":"en","enabled":true}]})")
                .Body,
            "setup_required\n");

  auto setup = s.Owner("GET", "/v1/language/setup");
  ASSERT_EQ(setup.Status, 200) << setup.Body;
  auto pending = json::Parse(setup.Body).Find("sites")->AsArray();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Find("key")->AsString(), "default");
  // One, because the trashed version is left out of this count; the setup itself assigns a
  // language to both.
  EXPECT_EQ(pending[0].Find("article_count")->AsNumber(), 1);
  EXPECT_TRUE(pending[0].Find("suggestion")->IsNull());
  // The site's locale is fr-BE, and the suggestion falls back to plain fr and says so with
  // "substituted". The default site has no locale and so gets no suggestion.
  EXPECT_EQ(json::Marshal(*pending[1].Find("suggestion")), R"({"lang":"fr","substituted":true})");

  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  };
  // Some bodies have two faults and so fix the order of the checks. default given twice also
  // leaves out belgique, yet the answer is duplicate_site; with "english" added to the same pair
  // the answer is invalid_language, so the tags are checked before the duplicates.
  const std::vector<Refusal> refusals = {
      {"{}", 400, std::string(kBadBody)},
      {R"({"sites":[{"key":"","lang":"en"}]})", 400, std::string(kBadBody)},
      {R"({"sites":[]})", 422, "setup_incomplete\n"},
      {R"({"sites":[{"key":"default","lang":"en"}]})", 422, "setup_incomplete\n"},
      {R"({"sites":[{"key":"default","lang":"en"},{"key":"default","lang":"fr"}]})", 422, "duplicate_site\n"},
      {R"({"sites":[{"key":"default","lang":"english"},{"key":"default","lang":"fr"}]})", 422, "invalid_language\n"},
      {R"({"sites":[{"key":"default","lang":""},{"key":"belgique","lang":"fr"}]})", 422, "invalid_language\n"},
      {R"({"sites":[{"key":"default","lang":"xx"},{"key":"belgique","lang":"fr"}]})", 422, "unsupported_language\n"},
      {R"({"sites":[{"key":"default","lang":"en"},{"key":"belgique","lang":"fr"},{"key":"nowhere","lang":"fr"}]})", 404,
       "site_not_found\n"},
  };
  for (const auto& r : refusals) {
    auto resp = s.Owner("POST", "/v1/language/setup", r.body);
    EXPECT_EQ(resp.Status, r.status) << r.body;
    EXPECT_EQ(resp.Body, r.answer) << r.body;
  }
  // No refused setup wrote anything, not even for the site whose own choice was valid.
  EXPECT_EQ(articles.Get(live).Lang, "");

  // Sent as "EN-us" and stored as "en-US". The answer lists the sites in the order of the pending
  // list, not of the request, and the 2 assigned versions are the live and the trashed one.
  auto applied = s.Owner("POST", "/v1/language/setup",
                         R"({"sites":[{"key":"belgique","lang":"fr"},{"key":"default","lang":"EN-us"}]})");
  ASSERT_EQ(applied.Status, 200) << applied.Body;
  EXPECT_EQ(applied.Body, R"({"assigned":2,"sites":[{"key":"default","lang":"en-US","assigned":2},)"
                          R"({"key":"belgique","lang":"fr","assigned":0}],"skipped":[]})");
  EXPECT_EQ(articles.Get(live).Lang, "en-US");
  // The trash is included, so a version restored later is not left without a language.
  EXPECT_EQ(articles.Lang(s.db, trashed), "en-US");
  // The same empty list was setup_incomplete above; now no site is pending, so it is complete.
  EXPECT_EQ(s.Owner("POST", "/v1/language/setup", R"({"sites":[]})").Body, R"({"assigned":0,"sites":[],"skipped":[]})");
  // Sites that are already set up are reported as skipped, sorted by key, and keep their
  // languages: default stays en-US although "de" was asked for. This adds no event.
  EXPECT_EQ(s.Owner("POST", "/v1/language/setup",
                    R"({"sites":[{"key":"default","lang":"de"},{"key":"belgique","lang":"fr"}]})")
                .Body,
            R"({"assigned":0,"sites":[],"skipped":["belgique","default"]})");
  EXPECT_EQ(json::Parse(s.Owner("GET", "/v1/language/setup").Body).Find("sites")->AsArray().size(), 0u);

  std::string viewBody = s.Owner("GET", "/v1/site/default/languages").Body;
  auto view = json::Parse(viewBody);
  EXPECT_FALSE(view.Find("needs_setup")->AsBool());
  EXPECT_EQ(view.Find("default")->AsString(), "en-US");
  // Searches the raw text, which also fixes the order of the fields and the explicit null. The
  // version count leaves out the trashed version.
  EXPECT_NE(viewBody.find(R"("languages":[{"lang":"en-US","enabled":true,"is_default":true,"version_count":1,)"
                          R"("published_count":0,"social_locale":null,"social_locale_state":"derived"}],)"),
            std::string::npos)
      << viewBody;
  std::string revision = view.Find("revision")->AsString();

  // Puts the values into the body as they are, without escaping, so they must be plain text;
  // languages is a ready JSON array.
  auto put = [&](const std::string& rev, std::string_view dflt, std::string_view languages) {
    return s.Owner("PUT", "/v1/site/default/languages",
                   R"({"revision":")" + rev + R"(","default":")" + std::string(dflt) + R"(","languages":)" +
                       std::string(languages) + "}");
  };
  // The first four lack a required field and leave no event; the other eight each leave a failed
  // one. The revision is compared exactly, so the same one in upper case counts as changed. fr_FR
  // does not fit en-US, and the last edit would drop en-US while a version still uses it.
  const std::vector<Refusal> edits = {
      {R"({"default":"en-US","languages":[]})", 400, std::string(kBadBody)},
      {R"({"revision":null,"default":"en-US","languages":[]})", 400, std::string(kBadBody)},
      {R"({"revision":")" + revision + R"(","default":"en-US"})", 400, std::string(kBadBody)},
      {R"({"revision":")" + revision + R"(","default":"en-US","languages":[{"lang":"en-US"}]})", 400,
       std::string(kBadBody)},
      {R"({"revision":"","default":"en-US","languages":[{"lang":"en-US","enabled":true}]})", 409,
       "languages_changed\n"},
      {R"({"revision":")" + platform::text::ToUpper(revision) +
           R"(","default":"en-US","languages":[{"lang":"en-US","enabled":true}]})",
       409, "languages_changed\n"},
      {R"({"revision":")" + revision + R"(","default":"en-US","languages":[]})", 422, "no_enabled_language\n"},
      {R"({"revision":")" + revision + R"(","default":"en-US","languages":[{"lang":"english","enabled":true}]})", 422,
       "invalid_language\n"},
      {R"({"revision":")" + revision + R"(","default":"xx","languages":[{"lang":"xx","enabled":true}]})", 422,
       "unsupported_language\n"},
      {R"({"revision":")" + revision +
           R"(","default":"en-US","languages":[{"lang":"en-US","enabled":true,"social_locale":"fr_FR"}]})",
       422, "invalid_social_locale\n"},
      {R"({"revision":")" + revision +
           R"(","default":"fr","languages":[{"lang":"en-US","enabled":true},{"lang":"fr","enabled":false}]})",
       422, "default_not_enabled\n"},
      {R"({"revision":")" + revision + R"(","default":"de","languages":[{"lang":"de","enabled":true}]})", 409,
       "language_in_use\n"},
  };
  for (const auto& r : edits) {
    auto resp = s.Owner("PUT", "/v1/site/default/languages", r.body);
    EXPECT_EQ(resp.Status, r.status) << r.body;
    EXPECT_EQ(resp.Body, r.answer) << r.body;
  }

  // Adding a disabled language keeps the default and the summaries.
  articles.Summarise({live});
  auto added = put(revision, "en-US",
                   R"([{"lang":"fr","enabled":false,"social_locale":"fr_be"},{"lang":"en-US","enabled":true}])");
  ASSERT_EQ(added.Status, 200) << added.Body;
  json::Value after = json::Parse(added.Body);
  EXPECT_NE(after.Find("revision")->AsString(), revision);
  EXPECT_EQ(after.Find("languages")->AsArray().size(), 2u);
  EXPECT_FALSE(articles.Stale(live));
  // The edit just made used up this revision. A second writer who read the same state is refused
  // instead of overwriting the first.
  EXPECT_EQ(put(revision, "en-US", R"([{"lang":"en-US","enabled":true}])").Body, "languages_changed\n");
  std::string current = after.Find("revision")->AsString();
  // The same set again, in another order, writes nothing.
  auto again = put(current, "en-US",
                   R"([{"lang":"en-US","enabled":true},{"lang":"fr","enabled":false,"social_locale":"fr_BE"}])");
  ASSERT_EQ(again.Status, 200) << again.Body;
  // The social locale was sent as fr_be and stored as fr_BE, so this set equals the stored one.
  // The revision stays and no event is written.
  EXPECT_EQ(json::Parse(again.Body).Find("revision")->AsString(), current);
  // A new default marks every summary of the site stale.
  auto moved =
      put(current, "fr", R"([{"lang":"en-US","enabled":true},{"lang":"fr","enabled":true,"social_locale":"fr_BE"}])");
  ASSERT_EQ(moved.Status, 200) << moved.Body;
  EXPECT_EQ(json::Parse(moved.Body).Find("default")->AsString(), "fr");
  // The version itself is en-US and was not touched; the change of the site's default alone makes
  // its summary stale.
  EXPECT_TRUE(articles.Stale(live));

  auto events = s.Events();
  EXPECT_EQ(outcomes(events, "site.lang"),
            (std::vector<std::string>{// The site was read before the refusal of a pending site.
                                      "site.languages_edit failed Default",
                                      // Six setups refused after decoding; the unknown key is quiet.
                                      "site.language_setup failed ", "site.language_setup failed ",
                                      "site.language_setup failed ", "site.language_setup failed ",
                                      "site.language_setup failed ", "site.language_setup failed ",
                                      "site.language_setup success Default", "site.language_setup success Belgique",
                                      "site.languages_edit failed Default", "site.languages_edit failed Default",
                                      "site.languages_edit failed Default", "site.languages_edit failed Default",
                                      "site.languages_edit failed Default", "site.languages_edit failed Default",
                                      "site.languages_edit failed Default", "site.languages_edit failed Default",
                                      "site.languages_edit success Default", "site.languages_edit failed Default",
                                      "site.languages_edit success Default"}));
  std::vector<std::string> changes;
  for (const auto& e : events) {
    // Failed events are left out here; their number and order were checked above.
    if (e.Outcome != "success" || !e.Action.starts_with("site.lang")) continue;
    for (const auto& c : e.Changes)
      changes.push_back(e.Target.Name + " " + c.Field + ": " + *c.Before + " -> " + *c.After);
    if (e.Action == "site.language_setup") changes.push_back("assigned " + json::Marshal(e.Params.at("assigned")));
  }
  // In the text of a language set "(off)" marks a disabled language and the brackets hold its
  // social locale. The last edit appears twice because it changed both the default and the set.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "Default default_language:  -> en-US",
                         "assigned 2",
                         "Belgique default_language:  -> fr",
                         "assigned 0",
                         "Default languages: en-US -> en-US, fr (off) [fr_BE]",
                         "Default default_language: en-US -> fr",
                         "Default languages: en-US, fr (off) [fr_BE] -> en-US, fr [fr_BE]",
                     }));
}

// Whether a statement of the server is waiting for a row lock on articles.
// Only this test's database counts: the tests running beside it update
// articles of their own on the same database server.
bool articleUpdateWaits(const sql::DB& db, Dialect d) {
  // PostgreSQL says directly that a statement waits for a lock. The other query finds any running
  // update of articles, which is the waiting one as long as the test holds the row.
  const char* query =
      d == Dialect::kPostgres
          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND wait_event_type = 'Lock' "
            "AND datname = current_database() AND query LIKE 'UPDATE articles%'"
          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
            "AND DB = DATABASE() AND INFO LIKE 'UPDATE articles%'";
  auto row = db.QueryRow(query);
  return row && (*row)[0].As<int64_t>() > 0;
}

// Three parties in a fixed order: the test locks the article, the first setup takes the site's
// lock and then waits for the article, and the second setup meets the site's lock. Waiting for the
// visible block, not for a time, makes the order certain.
TEST_P(SitesFlow, OfTwoSetupsAtOnceTheOneThatMeetsTheOthersLockIsRefusedWithoutWaiting) {
  if (GetParam() == Dialect::kSQLite) GTEST_SKIP() << "SQLite has one writer at a time: a second setup queues";
  Server s(GetParam(), *mail);
  ASSERT_FALSE(s.session.empty());
  Articles articles(s.db);
  uint32_t seeded = idOf(json::Parse(s.Owner("GET", "/v1/site/").Body).AsArray().at(0));
  uint32_t held = articles.Make(seeded, "held");
  const std::string choice = R"({"sites":[{"key":"default","lang":"en"}]})";

  // Declared outside the transaction because the destructor of a future from std::async waits for
  // its task. Inside, a failed assertion would wait for a request that itself waits for the row
  // this transaction holds.
  std::future<httptest::Response> first;
  s.db.Transaction([&](const sql::DB& tx) {
    // The test holds the pending site's article, so the first setup stops
    // once it holds the site's lock and reaches the article.
    ASSERT_TRUE(tx.QueryRow("SELECT id FROM articles WHERE id = ? FOR UPDATE", {held}));
    first = std::async(std::launch::async, [&] { return s.Owner("POST", "/v1/language/setup", choice); });
    // Asks on a connection other than tx. PostgreSQL may keep its activity view fixed within a
    // transaction, and the loop has to see new states.
    while (!articleUpdateWaits(s.db, GetParam())) {
      // A first setup that has already answered was never blocked, and the loop would then run for
      // ever. The message calls get() only when the assertion fails.
      ASSERT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready) << first.get().Body;
      std::this_thread::yield();
    }
    // Sent from the thread that holds the article's lock: if this request waited for the first
    // setup, neither could go on, since the lock is released after this call.
    auto second = s.Owner("POST", "/v1/language/setup", choice);
    EXPECT_EQ(second.Status, 409);
    EXPECT_EQ(second.Body, "setup_in_progress\n");
    // The refusal came while the first setup still waits: the second never
    // waited for the site's lock.
    EXPECT_TRUE(articleUpdateWaits(s.db, GetParam()));
    EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  });
  // An assertion inside the lambda leaves only the lambda, so the test gets here even when the
  // first request was never started.
  ASSERT_TRUE(first.valid());
  // The transaction has ended and released the article, so the first setup can finish now.
  auto won = first.get();
  EXPECT_EQ(won.Status, 200);
  EXPECT_EQ(won.Body, R"({"assigned":1,"sites":[{"key":"default","lang":"en","assigned":1}],"skipped":[]})");
  EXPECT_EQ(articles.Get(held).Lang, "en");
  auto events = s.Events();
  // The refusal comes first because the second request ended while the first was still waiting. It
  // has no target name.
  EXPECT_EQ(outcomes(events, "site.language_setup"),
            (std::vector<std::string>{"site.language_setup failed ", "site.language_setup success Default"}));
  for (const auto& e : events) {
    if (e.Outcome == "failed") {
      EXPECT_EQ(e.FailureReason, "Another change is running on this site. Please try again.");
    }
  }
}

// One table of callers and requests, run in order against one server. Successful rows really
// change the site, so a new row must not depend on its original name.
TEST_P(SitesFlow, ReadsTakeKeysWritesTakeASessionAndTheRightPermission) {
  Server s(GetParam(), *mail);
  ASSERT_FALSE(s.session.empty());
  auto key = s.Owner("POST", "/v1/api-key/", jsonOf({{"name", "reader"}}));
  ASSERT_EQ(key.Status, 201) << key.Body;
  // A key is sent as a bearer token in place of the session cookie, so the table can swap one
  // header for the other.
  std::string bearer = "Authorization: Bearer " + json::Parse(key.Body).Find("key")->AsString() + "\r\n";
  std::string admin = s.SignIn("grace", "Admin");
  std::string writer = s.SignIn("linus", "Writer");
  uint32_t seeded = idOf(json::Parse(s.Owner("GET", "/v1/site/").Body).AsArray().at(0));
  const std::string site = path("/v1/site/", seeded);

  struct Case {
    std::string who, headers, method, target, body;
    int status;
    std::string answer;        // empty: not compared
    std::string missing = {};  // X-Missing-Permission
  };
  // The answer to a key that is valid but used where a session is needed: 403, whereas a visitor
  // without either gets 401.
  const std::string sessionOnly = "This action needs a real session.\n";
  // An unknown route answers 404 even to a visitor who is not signed in. The null time zone gives
  // the Admin 403 but the Owner 422: the permission is settled before the value is looked at. The
  // last name alone is 1,048,576 characters, so the JSON around it takes the body over the limit.
  const std::vector<Case> cases = {
      {"key", bearer, "GET", "/v1/site/", "", 200, ""},
      {"key", bearer, "GET", "/v1/site/default/languages", "", 200, ""},
      {"key", bearer, "POST", "/v1/site/", R"({"name":"K","key":"k1","base_url":"https://k.example"})", 403,
       sessionOnly},
      {"key", bearer, "PATCH", site + "/default", "", 403, sessionOnly},
      {"key", bearer, "GET", "/v1/language/setup", "", 403, sessionOnly},
      {"nobody", "", "GET", "/v1/site/", "", 401, "You must be logged in to access this resource.\n"},
      {"nobody", "", "GET", "/v1/site/default/nothing", "", 404, ""},
      {"writer", writer, "GET", "/v1/site", "", 200, ""},
      {"writer", writer, "GET", "/v1/language/setup", "", 403, "missing_permission\n", "settings.manage_sites"},
      {"writer", writer, "PATCH", site, R"({"name":"W"})", 403, "missing_permission\n", "settings.manage_sites"},
      {"admin", admin, "DELETE", site, "", 403, "missing_permission\n", "settings.delete_site"},
      // The owner check comes before any other check of the edit.
      {"admin", admin, "PATCH", site, R"({"time_zone":"Europe/Paris","base_url":"not a url"})", 403,
       "missing_permission\n", "system.transfer_ownership"},
      {"admin", admin, "PATCH", site, R"({"time_zone":null})", 403, "missing_permission\n",
       "system.transfer_ownership"},
      {"owner", s.session, "PATCH", site, R"({"time_zone":null})", 422, "invalid_time_zone\n"},
      {"admin", admin, "PATCH", site, R"({"name":"Renamed"})", 200, ""},
      {"admin", admin, "GET", "/v1/language/setup", "", 200, ""},
      // JSON bodies are read up to 1 MiB.
      {"owner", s.session, "PATCH", site, R"({"name":")" + std::string(1 << 20, 'x') + R"("})", 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.target + " " + c.body);
    auto resp = s.Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(resp.Status, c.status) << resp.Body;
    if (!c.answer.empty()) {
      EXPECT_EQ(resp.Body, c.answer);
    }
    // Compared on every row: where a case names no permission, the header must be absent or empty.
    EXPECT_EQ(resp.Header.Get("X-Missing-Permission"), c.missing);
  }

  std::vector<std::string> failed;
  for (const auto& e : s.Events()) {
    if (e.Action == "site.edit" && e.Outcome == "failed") failed.push_back(e.Actor.Name + ": " + *e.FailureReason);
  }
  // Two from the Admin's attempts on the time zone and one from the Owner's null. The Writer's
  // refused edit and the oversized body end earlier and are not recorded.
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed.at(0), "grace: Only the Owner can change the time zone.");
  EXPECT_EQ(failed.at(1), "grace: Only the Owner can change the time zone.");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SitesFlow, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
