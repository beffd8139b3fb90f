/*
 * Drives the activity routes over HTTP with events recorded under a clock the tests set. Log
 * supplies an owner, who sees the whole log, and a writer, who sees only the own events, each with
 * a session. A test usually records events, asks a route and compares the returned actions or
 * rows, newest first. The exported file is read back by a separate CSV parser, so the quoting is
 * not judged by the code that wrote it.
 */
#include "api/handlers/activity/activity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "api/handlers/testsupport/admin.h"
#include "api/pkg/response/response.h"
#include "testsupport/testsupport.h"

namespace kestrune::api::handlers::activity {
namespace {

namespace audit = domain::audit;
namespace user = domain::user;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
using testsupport::AdminServer;
using testsupport::Body;

// The fixture for these tests. The users are created before their sessions, which need their IDs,
// so the order of the members counts.
struct Log : AdminServer {
  user::User owner = User("olive", true, "Owner");
  user::User writer = User("wes", true, "Writer");
  std::string ownerSession = SessionFor(owner.ID);
  std::string writerSession = SessionFor(writer.ID);

  // Empties the log after the members above are set up, so that the counts in the tests cover only
  // what they record themselves.
  Log() { database.Clear({"audit_events"}); }

  // Records one event at the clock's present time through the same recorder the server uses. The
  // optional arguments default to a successful event without target or security mark.
  void Record(std::string action, std::string_view category, audit::Actor actor, audit::Target target = {},
              std::string outcome = "success", bool security = false) {
    audit::Event e = audit::NewEvent(std::move(action), category);
    e.Actor = std::move(actor);
    e.Target = std::move(target);
    e.Outcome = std::move(outcome);
    // Only failed events carry a reason; the list test looks for this text.
    if (e.Outcome == audit::OutcomeFailed) e.FailureReason = "refused";
    e.Security = security;
    recorder->Record(ctx, std::move(e));
  }
  audit::Actor Of(const user::User& u) { return audit::Actor{"user", u.ID, u.Username}; }

  // Fetches the list and returns the actions in the order given. The query is appended after the
  // slash and must bring its own question mark.
  std::vector<std::string> Actions(const std::string& query, const std::string& session) {
    auto resp = Do("GET", "/v1/activity/" + query, session);
    EXPECT_EQ(resp.Status, 200) << query << ": " << resp.Body;
    std::vector<std::string> out;
    // An error body is not JSON, so it is not parsed; the expectation above has already marked the
    // failure.
    if (resp.Status != 200) return out;
    json::Value body = Body(resp);
    for (const auto& item : body.Find("items")->AsArray()) out.push_back(item.Find("action")->AsString());
    return out;
  }
};

// Parsed by Python's csv module, apart from the code under test.
std::vector<std::vector<std::string>> parseCSV(const std::string& body) {
  kestrune::testsupport::TempDir dir;
  std::string path = dir.File("activity.csv");
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before Python opens it. Binary mode keeps the line ends as they were sent.
  std::ofstream(path, std::ios::binary) << body;
  // newline="" leaves line breaks to the csv module, which a quoted cell containing one needs. The
  // rows come back as JSON, which keeps such breaks apart from the row ends.
  std::string cmd =
      "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
      "newline=\"\")))))' " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A zero status means that Python ran and parsed the file.
  EXPECT_EQ(pclose(p), 0) << out;
  std::vector<std::vector<std::string>> rows;
  json::Value parsed = json::Parse(out);
  for (const auto& row : parsed.AsArray()) {
    std::vector<std::string> cells;
    for (const auto& c : row.AsArray()) cells.push_back(c.AsString());
    rows.push_back(std::move(cells));
  }
  return rows;
}

TEST(ActivityRoutes, ListsFiltersAndPages) {
  Log s;
  // Five events at three moments. The login and the webhook share one moment, and the later
  // recorded one must still be listed first.
  s.clock->Set(timeutil::Time::FromCivil(2024, 3, 10, 8, 0, 0));
  // There is no article 999, so this target must be listed with exists false.
  s.Record("article.create", "articles", s.Of(s.owner), audit::NewTarget("article", "999", "Gone article"));
  s.clock->Set(timeutil::Time::FromCivil(2024, 3, 10, 9, 0, 0));
  s.Record("auth.login", "auth", s.Of(s.writer), {}, "failed", true);
  s.Record("webhook.create", "webhooks", s.Of(s.owner), audit::NewTarget("webhook", "4", "Deploy hook"));
  s.clock->Set(timeutil::Time::FromCivil(2024, 3, 12, 9, 0, 0));
  s.Record("entry.edit", "content", audit::SystemActor(), audit::NewTarget("entry", "12", "Price 50% off"));
  s.Record("user.edit", "users", s.Of(s.owner), audit::NewTarget("user", std::to_string(s.writer.ID), "wes"));

  struct Case {
    std::string query;
    std::vector<std::string> actions;
  };
  // Some cases fix finer rules. "50%25" decodes to "50%" and finds only "Price 50% off", so the
  // percent sign is no wildcard. DEPLOY matches without regard to case. With range=7d the from and
  // to of 2030 are ignored. Page 2 of five events at size 5 is empty and no error.
  for (const Case& c : std::vector<Case>{
           {"", {"user.edit", "entry.edit", "webhook.create", "auth.login", "article.create"}},
           {"?category=webhooks", {"webhook.create"}},
           {"?category=content", {"entry.edit"}},
           {"?outcome=failed", {"auth.login"}},
           {"?outcome=all&security=true", {"auth.login"}},
           {"?q=50%25", {"entry.edit"}},
           {"?q=DEPLOY", {"webhook.create"}},
           {"?actor=system", {"entry.edit"}},
           {"?actor=user:" + std::to_string(s.writer.ID), {"auth.login"}},
           {"?range=custom&from=2024-03-10&to=2024-03-10", {"webhook.create", "auth.login", "article.create"}},
           {"?range=7d&from=2030-01-01&to=2030-01-02",
            {"user.edit", "entry.edit", "webhook.create", "auth.login", "article.create"}},
           {"?range=today", {"user.edit", "entry.edit"}},
           {"?size=5&page=2", {}},
       }) {
    EXPECT_EQ(s.Actions(c.query, s.ownerSession), c.actions) << c.query;
  }

  // Asked without the slash before the query, which must reach the same route.
  auto resp = s.Do("GET", "/v1/activity?size=5", s.ownerSession);
  ASSERT_EQ(resp.Status, 200) << resp.Body;
  EXPECT_EQ(resp.Header.Get("Cache-Control"), "no-store");
  json::Value body = Body(resp);
  EXPECT_EQ(body.Find("total")->AsNumber(), 5);
  EXPECT_EQ(body.Find("page")->AsNumber(), 1);
  EXPECT_EQ(body.Find("size")->AsNumber(), 5);
  const auto& items = body.Find("items")->AsArray();
  auto target = [&](size_t i) { return json::Marshal(*items[i].Find("target")); };
  EXPECT_EQ(target(0), R"({"exists":true,"id":")" + std::to_string(s.writer.ID) + R"(","name":"wes","type":"user"})");
  // No entry 12 or webhook 4 was created here, yet both count as existing, unlike the article
  // below.
  EXPECT_EQ(target(1), R"({"exists":true,"id":"12","name":"Price 50% off","type":"entry"})");
  EXPECT_EQ(target(2), R"({"exists":true,"id":"4","name":"Deploy hook","type":"webhook"})");
  // The login was recorded without a target.
  EXPECT_EQ(target(3), "null");
  EXPECT_EQ(target(4), R"({"exists":false,"id":"999","name":"Gone article","type":"article"})");
  // Empty params and changes keep their JSON types, an object and an array.
  EXPECT_EQ(json::Marshal(*items[3].Find("params")), "{}");
  EXPECT_EQ(json::Marshal(*items[3].Find("changes")), "[]");
  EXPECT_EQ(items[3].Find("failure_reason")->AsString(), "refused");
  EXPECT_EQ(items[3].Find("ip")->AsString(), "192.0.2.7");
  EXPECT_EQ(items[3].Find("created_at")->AsString(), "2024-03-10T09:00:00Z");
  EXPECT_EQ(json::Marshal(*items[1].Find("actor")), R"({"id":null,"name":"System","type":"system"})");
}

TEST(ActivityRoutes, RefusesQueriesOutsideTheVocabulary) {
  Log s;
  // Each query breaks one rule. "page=" is present but empty and so not a number; 4294967296 is
  // one more than 32 bits can hold; 2024-02-30 has the right form but is no day; 201 letters
  // exceed the limit of 200 by one.
  for (const std::string& query : std::vector<std::string>{
           "?size=10",
           "?page=0",
           "?page=",
           "?page=x",
           "?security=false",
           "?outcome=ok",
           "?category=nope",
           "?actor=user:x",
           "?actor=user:4294967296",
           "?range=week",
           "?range=custom&from=2024-3-10&to=2024-03-10",
           "?range=custom&to=2024-03-10",
           "?range=custom&from=2024-03-11&to=2024-03-10",
           "?range=custom&from=2024-02-30&to=2024-03-10",
           "?q=" + std::string(201, 'a'),
       }) {
    auto resp = s.Do("GET", "/v1/activity/" + query, s.ownerSession);
    EXPECT_EQ(resp.Status, 400) << query;
    // http::Error ends the body with a line break, hence the added one.
    EXPECT_EQ(resp.Body, std::string(pkg::response::BadBody) + "\n") << query;
  }
  // The summary reads its filter by the same rules.
  EXPECT_EQ(s.Do("GET", "/v1/activity/summary?outcome=ok", s.ownerSession).Status, 400);
}

TEST(ActivityRoutes, AViewerWithOwnScopeSeesOnlyTheOwnEvents) {
  Log s;
  // One event each by the writer, the owner and the system; the writer may see just the first.
  s.Record("article.create", "articles", s.Of(s.writer));
  s.Record("user.edit", "users", s.Of(s.owner));
  s.Record("entry.edit", "content", audit::SystemActor());

  EXPECT_EQ(s.Actions("", s.writerSession), std::vector<std::string>{"article.create"});
  EXPECT_EQ(s.Actions("?actor=user:" + std::to_string(s.writer.ID), s.writerSession),
            std::vector<std::string>{"article.create"});
  // Asking outright for someone else's events is refused with 403 and not answered with an empty
  // list, even though the plain list leaves them out silently.
  for (const std::string& query :
       std::vector<std::string>{"?actor=system", "?actor=user:" + std::to_string(s.owner.ID)}) {
    auto resp = s.Do("GET", "/v1/activity/" + query, s.writerSession);
    EXPECT_EQ(resp.Status, 403) << query;
    EXPECT_EQ(resp.Header.Get("X-Missing-Permission"), "activity.view") << query;
  }
  // Own scope is enough for the list but not for the summary.
  auto summary = s.Do("GET", "/v1/activity/summary", s.writerSession);
  EXPECT_EQ(summary.Status, 403);
  EXPECT_EQ(summary.Header.Get("X-Missing-Permission"), "activity.view");
  auto exported = s.Do("GET", "/v1/activity/export", s.writerSession);
  EXPECT_EQ(exported.Status, 403);
  // The writer also lacks full scope on activity.view, but the export permission is checked first
  // and is the one named.
  EXPECT_EQ(exported.Header.Get("X-Missing-Permission"), "activity.export");

  // The key belongs to the owner, who may see everything, and is still refused because the route
  // wants a session.
  auto keyed = s.Do("GET", "/v1/activity/", s.KeyOf(s.owner.ID));
  EXPECT_EQ(keyed.Status, 403);
  EXPECT_EQ(keyed.Body, std::string(pkg::response::SessionRequired) + "\n");
  // Without a session even an unknown path gives 401 and not 404, so the chain runs before the
  // path is looked up.
  EXPECT_EQ(s.Do("GET", "/v1/activity/nowhere").Status, 401);
}

TEST(ActivityRoutes, SummaryCountsTheRangeAndThePeriodBefore) {
  Log s;
  // Today's range just after midnight: the window is the 10 minutes since.
  s.clock->Set(timeutil::Time::FromCivil(2024, 3, 10, 23, 55, 0));
  s.Record("article.create", "articles", s.Of(s.owner));
  s.clock->Set(timeutil::Time::FromCivil(2024, 3, 11, 0, 5, 0));
  s.Record("auth.login", "auth", s.Of(s.writer), {}, "failed", true);
  s.Record("article.edit", "articles", s.Of(s.owner));
  // The moment of the request: today's window now runs from 00:00 to 00:10 and holds the two
  // events of 00:05.
  s.clock->Set(timeutil::Time::FromCivil(2024, 3, 11, 0, 10, 0));

  auto resp = s.Do("GET", "/v1/activity/summary?range=today", s.ownerSession);
  ASSERT_EQ(resp.Status, 200) << resp.Body;
  EXPECT_EQ(resp.Header.Get("Cache-Control"), "no-store");
  json::Value b = Body(resp);
  EXPECT_EQ(b.Find("total")->AsNumber(), 2);
  EXPECT_EQ(b.Find("previous_total")->AsNumber(), 1);
  EXPECT_EQ(b.Find("failed")->AsNumber(), 1);
  EXPECT_EQ(b.Find("security")->AsNumber(), 1);
  // Wes by the failed login and Olive by the edit: two users, no key.
  EXPECT_EQ(json::Marshal(*b.Find("active_people")), R"({"api_keys":0,"users":2})");
  // The series has seven points although the window is ten minutes long.
  EXPECT_EQ(b.Find("series")->Find("total")->AsArray().size(), 7u);
}

TEST(ActivityRoutes, ExportIsACSVThatReadsBackIntoTheListedRows) {
  Log s;
  // Set with 0.4 seconds on purpose; the file must show whole seconds.
  s.clock->Set(timeutil::Time::FromCivil(2024, 3, 10, 8, 0, 0, 400000000));
  // Cells that a spreadsheet would take for a formula, here starting with =, - or @, must come
  // back with an apostrophe in front. A leading blank before plain text is kept as it is. Commas,
  // quotes and line breaks have to survive the quoting.
  s.Record("article.create", "articles", audit::Actor{"user", s.owner.ID, "=HYPERLINK(\"x\")"},
           audit::NewTarget("article", "1", "Comma, \"quotes\"\nand a line"));
  s.Record("site.edit", "sites", audit::Actor{"user", s.owner.ID, " leading blank"},
           audit::NewTarget("site", "2", "-2+3"));
  s.Record("entry.edit", "content", audit::SystemActor(), audit::NewTarget("entry", "3", "@home"), "failed");

  auto resp = s.Do("GET", "/v1/activity/export?range=all", s.ownerSession);
  ASSERT_EQ(resp.Status, 200) << resp.Body;
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(resp.Header.Get("Content-Disposition"), "attachment; filename=\"activity.csv\"");
  EXPECT_EQ(resp.Header.Get("Cache-Control"), "no-store");
  using Rows = std::vector<std::vector<std::string>>;
  // The three events share one moment, so the rows stand in reverse order of recording, below the
  // header row.
  EXPECT_EQ(parseCSV(resp.Body),
            (Rows{
                {"when", "actor", "action", "target", "outcome", "source", "ip"},
                {"2024-03-10T08:00:00Z", "System", "entry.edit", "'@home", "failed", "web", "192.0.2.7"},
                {"2024-03-10T08:00:00Z", " leading blank", "site.edit", "'-2+3", "success", "web", "192.0.2.7"},
                {"2024-03-10T08:00:00Z", "'=HYPERLINK(\"x\")", "article.create", "Comma, \"quotes\"\nand a line",
                 "success", "web", "192.0.2.7"},
            }));

  // No event has this category, which gives a file of just the header line and still status 200.
  auto none = s.Do("GET", "/v1/activity/export?category=roles", s.ownerSession);
  ASSERT_EQ(none.Status, 200);
  EXPECT_EQ(none.Body, "when,actor,action,target,outcome,source,ip\n");
}

TEST(ActivityRoutes, ExportReadsEveryPageOfALargeLog) {
  Log s;
  // Past two pages of 500, in the store directly (the recorder's
  // path is the other tests').
  const int n = 1203;
  // One transaction for the whole batch, so the rows are committed together and not one by one.
  s.database.db().Transaction([&](const platform::sql::DB& tx) {
    infrastructure::persistence::repositories::AuditEventRepository events(tx);
    for (int i = 0; i < n; i++) {
      audit::Event e = audit::NewEvent("article.edit", "articles");
      // Each event gets its own actor name, n0 to n1202, which is what identifies the rows below.
      e.Actor = audit::Actor{"user", s.owner.ID, "n" + std::to_string(i)};
      // Set by hand, as the recorder that fills in the origin is bypassed here.
      e.Source = "web";
      e.CreatedAt = timeutil::Time::FromCivil(2024, 5, 1, 8, 0, i);
      events.Append(s.ctx, e);
    }
  });
  auto resp = s.Do("GET", "/v1/activity/export", s.ownerSession);
  ASSERT_EQ(resp.Status, 200);
  auto rows = parseCSV(resp.Body);
  // The 1203 events and the header row make 1204. Read in pages of 500, that is two full pages and
  // one of 203.
  ASSERT_EQ(rows.size(), static_cast<size_t>(n + 1));
  // The row count alone would miss one event read twice and another skipped at a page border; the
  // set of distinct names shows it. Row 0 is the header.
  std::set<std::string> actors;
  for (size_t i = 1; i < rows.size(); i++) actors.insert(rows[i][1]);
  EXPECT_EQ(actors.size(), static_cast<size_t>(n)) << "no row twice, none left out";
  EXPECT_EQ(rows[1][1], "n" + std::to_string(n - 1)) << "newest first";
}

}  // namespace
}  // namespace kestrune::api::handlers::activity
