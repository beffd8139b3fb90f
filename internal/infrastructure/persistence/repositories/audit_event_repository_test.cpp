/*
 * Checks the audit event repository against real rows: storing and reading back, filtering and
 * paging, the window summary, the size estimate, the batched deletions and the anonymising. Tests
 * describe an event as EventData, eventOf turns it into a domain event, and Append hands back the
 * ids that later expectations compare with. The TEST_P cases run once per dialect named by the
 * macro at the end. The bucket test needs no database, and the test of a failing batch opens a
 * SQLite database of its own because it installs a trigger.
 */
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/infrastructure/persistence/repositories/batch_delete.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace audit = domain::audit;
namespace errors = platform::errors;
using platform::timeutil::Duration;
using platform::timeutil::Time;
using namespace std::chrono_literals;

// Every event time is an offset from this fixed midnight, so no expectation depends on the clock.
const Time kDay0 = Time::FromCivil(2026, 5, 1);

// The parts add up: day(6, 23, 59) is one minute before day(7), which makes it the last minute of
// a window that ends there.
Time day(int d, int hour = 0, int minute = 0) { return kDay0.Add(24h * d + 1h * hour + 1min * minute); }

// The defaults describe a successful article update by user 1, so a test names just the fields it
// depends on. Designated initialisers must follow the declaration order, so moving a field here
// breaks the callers that name it.
struct EventData {
  Time at;
  std::string actorType = "user";
  std::optional<uint32_t> actorID = 1;
  std::string actorName = "Ann";
  std::string targetType = "article";
  std::string targetID = "10";
  std::string targetName = "Title";
  std::string category = "articles";
  std::string outcome = "success";
  bool security = false;
  std::string action = "article.update";
};

audit::Event eventOf(const EventData& s) {
  audit::Event e;
  e.CreatedAt = s.at;
  e.Action = s.action;
  e.Category = s.category;
  e.Actor = audit::Actor{s.actorType, s.actorID, s.actorName};
  e.Target = audit::Target{s.targetType, s.targetID, s.targetName};
  e.Outcome = s.outcome;
  // Failed events alone carry a reason. Its 10 bytes are part of the sum in the size test, so a
  // new wording changes that total.
  if (s.outcome == "failed") e.FailureReason = "It failed.";
  e.Security = s.security;
  e.Source = "web";
  return e;
}

// Gives the dialect-parameterised tests a quick way to fill the table; db() and ctx() come from
// the base fixture.
class AuditEventStoreTest : public testsupport::StoreTest {
 protected:
  // Appends the events in one transaction; answers their ids in order.
  std::vector<uint64_t> appendAll(const std::vector<EventData>& events) {
    std::vector<uint64_t> ids;
    // The repository is built on the transaction handle, so all the inserts commit together. The
    // deletion test stores 1,302 events this way without a commit for each.
    db().Transaction([&](const sql::DB& tx) {
      AuditEventRepository repo(tx);
      for (const auto& s : events) ids.push_back(repo.Append(ctx(), eventOf(s)).ID);
    });
    return ids;
  }
};

TEST_P(AuditEventStoreTest, AppendStoresEmptyParamsAndChangesAsEmptyJSONAndReadsEventsBack) {
  AuditEventRepository repo(db());
  audit::Event plain = eventOf({.at = day(0)});
  // A day later than the plain event, so the newest-first list below puts it at index 0.
  audit::Event full = eventOf({.at = day(1), .outcome = "failed", .security = true});
  full.IP = "192.0.2.7";
  full.UserAgent = "agent/1";
  full.Params = {{"count", platform::json::Value(3)}, {"name", platform::json::Value("x")}};
  // One change has both texts; the other has neither, just a negative number. Together they show
  // that absent values and the sign survive the round trip through JSON.
  full.Changes = {audit::TextChange("title", "Old", "New"),
                  audit::Change{"body", std::string(audit::ChangeBody), std::nullopt, std::nullopt, -12}};

  audit::Event storedPlain = repo.Append(ctx(), plain);
  audit::Event storedFull = repo.Append(ctx(), full);
  EXPECT_GT(storedPlain.ID, 0u);
  // Ids grow with the order of insertion, which the list relies on to order events of equal time.
  EXPECT_GT(storedFull.ID, storedPlain.ID);

  // Reads the raw columns, because an event that was read back shows just empty containers and
  // could not tell which text was stored.
  auto row = db().QueryRow("SELECT params, changes FROM audit_events WHERE id = ?", {storedPlain.ID});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].As<std::string>(), "{}");
  EXPECT_EQ((*row)[1].As<std::string>(), "[]");

  auto page = repo.List(ctx(), audit::Filter{});
  ASSERT_EQ(page.Items.size(), 2u);
  const audit::Event& readFull = page.Items[0];
  EXPECT_EQ(readFull.ID, storedFull.ID);
  EXPECT_EQ(readFull.CreatedAt, full.CreatedAt);
  EXPECT_EQ(readFull.Actor, full.Actor);
  EXPECT_EQ(readFull.Target, full.Target);
  EXPECT_EQ(readFull.FailureReason, full.FailureReason);
  EXPECT_TRUE(readFull.Security);
  EXPECT_EQ(readFull.IP, full.IP);
  EXPECT_EQ(readFull.UserAgent, full.UserAgent);
  EXPECT_EQ(readFull.Params, full.Params);
  EXPECT_EQ(readFull.Changes, full.Changes);
  EXPECT_TRUE(page.Items[1].Params.empty());
  EXPECT_TRUE(page.Items[1].Changes.empty());
  // An address that was never set has to come back as absent, not as an empty text.
  EXPECT_FALSE(page.Items[1].IP);
}

TEST_P(AuditEventStoreTest, ListFiltersOrdersNewestFirstAndPages) {
  // ids[i] is the i-th event below.
  auto ids = appendAll({
      {.at = day(1)},                                                                                               // 0
      {.at = day(2), .actorID = 2, .actorName = "Bob 50%_off!"},                                                    // 1
      {.at = day(2), .actorType = "api_key", .actorID = 9, .actorName = "Deploy key"},                              // 2
      {.at = day(3), .targetType = "user", .targetID = "2", .targetName = "BOB 50%_OFF!"},                          // 3
      {.at = day(4), .actorType = "system", .actorID = std::nullopt, .actorName = "System", .category = "system"},  // 4
      {.at = day(5), .outcome = "failed", .security = true, .action = "auth.login_failed"},                         // 5
      {.at = day(6), .actorName = "Bob 50 off"},                                                                    // 6
  });
  ASSERT_EQ(ids.size(), 7u);
  // Turns positions in the list above into stored ids, keeping the order given, so a case states
  // both which events match and how they are sorted.
  auto expect = [&](std::vector<int> order) {
    std::vector<uint64_t> out;
    for (int i : order) out.push_back(ids[i]);
    return out;
  };

  struct Case {
    std::string name;
    audit::Filter filter;
    std::vector<uint64_t> want;
    // Counts all matches of the filter, not the items of the page: the second page holds 3 events
    // and still reports 7.
    int64_t total;
  };
  audit::Filter security;
  security.Security = true;
  audit::Filter noSecurity;
  // An explicit false acts like an unset filter; it does not select the events without the flag.
  noSecurity.Security = false;
  audit::Filter user1;
  // Type and id must both match: events 0, 3, 5 and 6. Event 1 is a user with id 2, and event 2 is
  // an API key.
  user1.Actor = audit::ActorRef{"user", 1};
  audit::Filter anyUser;
  anyUser.Actor = audit::ActorRef{"user", std::nullopt};
  audit::Filter target;
  target.Target = audit::TargetRef{"user", "2"};
  audit::Filter category;
  category.Category = "system";
  audit::Filter failed;
  failed.Outcome = "failed";
  audit::Filter window;
  // Events 1 and 2 lie exactly on the start and are included, event 3 lies inside, and event 4
  // lies exactly on the end and is left out.
  window.From = day(2);
  window.To = day(4);
  audit::Filter literal;
  // The percent sign and the underscore are wildcards in SQL LIKE and must match as plain
  // characters here. Event 1 matches by its actor name and event 3 by its target name, both
  // regardless of case; event 6, "Bob 50 off", stays out.
  literal.Query = "50%_OFF!";
  audit::Filter lower;
  lower.Query = "deploy";
  audit::Filter pageTwo;
  // Seven matches in pages of three: 6, 5, 4, then 3, 2, 1, then 0.
  pageTwo.Page = 2;
  pageTwo.Size = 3;
  audit::Filter pageZero;
  pageZero.Page = 0;
  pageZero.Size = 2;
  audit::Filter beyond;
  // Page 9 would start at position 24 of 7, so it has no items, but the total is still reported.
  beyond.Page = 9;
  beyond.Size = 3;

  // Events 1 and 2 share the time day(2); the higher id comes first, hence 2 before 1 in each
  // expected order that holds both.
  const std::vector<Case> cases = {
      {"all, equal times by id", audit::Filter{}, expect({6, 5, 4, 3, 2, 1, 0}), 7},
      {"security only", security, expect({5}), 1},
      {"security false restricts nothing", noSecurity, expect({6, 5, 4, 3, 2, 1, 0}), 7},
      {"actor with id", user1, expect({6, 5, 3, 0}), 4},
      {"actor type only", anyUser, expect({6, 5, 3, 1, 0}), 5},
      {"target", target, expect({3}), 1},
      {"category", category, expect({4}), 1},
      {"outcome", failed, expect({5}), 1},
      {"from inclusive, to exclusive", window, expect({3, 2, 1}), 3},
      {"literal wildcards in actor or target name, any case", literal, expect({3, 1}), 2},
      {"lower-case query", lower, expect({2}), 1},
      {"second page", pageTwo, expect({3, 2, 1}), 7},
      {"page 0 is the first", pageZero, expect({6, 5}), 7},
      {"beyond the end", beyond, {}, 7},
  };
  AuditEventRepository repo(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = repo.List(ctx(), c.filter);
    std::vector<uint64_t> got;
    for (const auto& e : page.Items) got.push_back(e.ID);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page.Total, c.total);
  }
}

TEST(SeriesBuckets, SplitsTheWindowIntoSevenWholeNanosecondSteps) {
  const Time from = Time::FromCivil(2026, 1, 1);
  // Seven days divide evenly: the step is 24 hours, and each bucket starts where the one before it
  // ends.
  auto week = seriesBuckets(from, from.Add(24h * 7));
  ASSERT_EQ(week.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(week[i].first, from.Add(24h * i));
    EXPECT_EQ(week[i].second, from.Add(24h * (i + 1)));
  }
  // 10 ns / 7 gives a step of 1 ns. Six buckets of 1 ns cover 0 to 6, and the last one takes the
  // rest, 6 to 10, so no part of the window is lost to rounding.
  auto tiny = seriesBuckets(from, from.Add(Duration(10)));
  ASSERT_EQ(tiny.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tiny[i].second.Sub(tiny[i].first), Duration(1));
  EXPECT_EQ(tiny[6].first, from.Add(Duration(6)));
  EXPECT_EQ(tiny[6].second, from.Add(Duration(10)));
  // An empty window, one of 6 ns (6 / 7 is 0) and a reversed one have no positive step, so they
  // yield no buckets.
  EXPECT_TRUE(seriesBuckets(from, from).empty());
  EXPECT_TRUE(seriesBuckets(from, from.Add(Duration(6))).empty());
  EXPECT_TRUE(seriesBuckets(from.Add(1h), from).empty());
}

TEST_P(AuditEventStoreTest, SummaryCountsTheWindowThePreviousOneAndSevenBuckets) {
  // The window is days 7 to 14; the previous one days 0 to 7.
  appendAll({
      {.at = day(0)},                                                   // previous window, at its start
      {.at = day(6, 23, 59)},                                           // previous window
      {.at = day(7)},                                                   // bucket 0, at the window's start
      {.at = day(7, 5), .outcome = "failed"},                           // bucket 0
      {.at = day(8, 1), .actorID = 2},                                  // bucket 1
      {.at = day(8, 2), .actorType = "api_key", .actorID = 9},          // bucket 1
      {.at = day(8, 3), .actorType = "api_key", .actorID = 9},          // bucket 1, same key
      {.at = day(10), .security = true},                                // bucket 3
      {.at = day(12), .actorType = "system", .actorID = std::nullopt},  // bucket 5, no actor id
      {.at = day(13, 23), .outcome = "failed", .security = true},       // bucket 6
      {.at = day(14)},                                                  // at the window's end: outside
  });
  // Eleven events are stored: two fall in the previous window, eight in the window, and the one at
  // day(14) in neither, because the end is exclusive.
  AuditEventRepository repo(db());
  auto s = repo.Summary(ctx(), audit::SummaryQuery{day(7), day(14)});
  EXPECT_EQ(s.Total, 8);
  EXPECT_EQ(s.PreviousTotal, 2);
  EXPECT_EQ(s.Failed, 2);
  EXPECT_EQ(s.Security, 2);
  // Distinct actors, not events: users 1 and 2, and key 9 once although it acted twice. The system
  // event has no actor id and counts as nobody.
  EXPECT_EQ(s.ActivePeople.Users, 2);
  EXPECT_EQ(s.ActivePeople.APIKeys, 1);
  // The buckets add up to the window's total: 2 + 3 + 0 + 1 + 0 + 1 + 1 = 8.
  EXPECT_EQ(s.Series.Total, (std::vector<int64_t>{2, 3, 0, 1, 0, 1, 1}));
  EXPECT_EQ(s.Series.Failed, (std::vector<int64_t>{1, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(s.Series.Security, (std::vector<int64_t>{0, 0, 0, 1, 0, 0, 1}));
  // User 1 acts in buckets 0, 3 and 6 and counts once in each; bucket 1 has
  // user 2 and key 9.
  EXPECT_EQ(s.Series.Active, (std::vector<int64_t>{1, 2, 0, 1, 0, 0, 1}));

  // A reversed window has no buckets, yet the series still carry seven zeros, so a reader can
  // count on their length.
  auto empty = repo.Summary(ctx(), audit::SummaryQuery{day(14), day(7)});
  EXPECT_EQ(empty.Series.Total, std::vector<int64_t>(7, 0));
  EXPECT_EQ(empty.Series.Active, std::vector<int64_t>(7, 0));
  EXPECT_EQ(empty.Total, 0);
}

TEST_P(AuditEventStoreTest, SizeEstimateIsSixtyFourBytesPerEventPlusTheMeasuredTexts) {
  AuditEventRepository repo(db());
  // An empty table has to answer a plain 0.
  EXPECT_EQ(repo.SizeBytes(ctx()), 0);

  // The two umlauts take two bytes each in UTF-8, so the name has 5 characters but 7 bytes.
  // Counting characters would make the sum below 2 too small.
  audit::Event a = eventOf({.at = day(1), .actorName = "Zoë Ü", .targetName = "Titel", .action = "article.create"});
  // Measured: action "article.create" 14, actor_name "Zoë Ü" 7 bytes,
  // target_type "article" 7, target_id "10" 2, target_name "Titel" 5,
  // params "{}" 2, changes "[]" 2; failure_reason, ip, user_agent NULL.
  repo.Append(ctx(), a);
  // 103 bytes. The category, outcome and source texts are not measured, so they do not appear in
  // the sum.
  EXPECT_EQ(repo.SizeBytes(ctx()), 64 + 14 + 7 + 7 + 2 + 5 + 2 + 2);

  // Empty target texts add nothing, while the three columns that were NULL in the first event are
  // now filled, so each measured column counts at least once.
  audit::Event b = eventOf({.at = day(2),
                            .actorName = "Al",
                            .targetType = "",
                            .targetID = "",
                            .targetName = "",
                            .outcome = "failed",
                            .action = "auth.login"});
  b.IP = "203.0.113.9";
  b.UserAgent = "curl";
  b.Params = {{"k", platform::json::Value("v")}};
  // action 10, actor_name 2, target texts 0, params {"k":"v"} 9, changes 2,
  // failure_reason "It failed." 10, ip 11, user_agent 4.
  repo.Append(ctx(), b);
  // The first event's 103 plus 112 for this one, 215 in all.
  EXPECT_EQ(repo.SizeBytes(ctx()), 64 + 14 + 7 + 7 + 2 + 5 + 2 + 2 + 64 + 10 + 2 + 9 + 2 + 10 + 11 + 4);
}

TEST_P(AuditEventStoreTest, DeleteOldestRemovesInBatchesOnlyEventsBeforeTheCutoff) {
  std::vector<EventData> events;
  // One second apart, the last at 1,299 s, under 22 minutes into the day and so well before the
  // cut-off at day(1). Distinct times make "oldest" unambiguous.
  for (int i = 0; i < 1300; ++i) events.push_back({.at = day(0).Add(1s * i)});
  // Younger than the cut-off, or exactly at it: never touched.
  events.push_back({.at = day(1)});
  events.push_back({.at = day(2)});
  auto ids = appendAll(events);
  AuditEventRepository repo(db());

  // A limit of zero or less deletes nothing.
  EXPECT_EQ(repo.DeleteOldest(ctx(), 0, day(1)), 0);
  EXPECT_EQ(repo.DeleteOldest(ctx(), -5, day(1)), 0);
  // More than the 500 rows of one batch, so the deletion must go on through several batches and
  // stop exactly at the limit.
  EXPECT_EQ(repo.DeleteOldest(ctx(), 1200, day(1)), 1200);
  // The oldest 1,200 went, oldest first.
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM audit_events"), 102);
  // The smallest id left is that of event 1200, so events 0 to 1199 are the ones that went.
  EXPECT_EQ(queryInt(db(), "SELECT MIN(id) FROM audit_events"), static_cast<int64_t>(ids[1200]));
  // The limit allows 1,200, but just 100 events before the cut-off are left; the two later ones
  // must survive.
  EXPECT_EQ(repo.DeleteOldest(ctx(), 1200, day(1)), 100);
  EXPECT_EQ(repo.DeleteOldest(ctx(), 1200, day(1)), 0);
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM audit_events"), 2);

  // The cut-off is exclusive: the event at day(1) goes, the one exactly at day(2) stays.
  EXPECT_EQ(repo.DeleteOlderThan(ctx(), day(2)), 1);
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM audit_events"), 1);
}

// A batch refused by the database ends the deletion; what the earlier
// batches removed stays removed and is reported with the error.
TEST(AuditEventBatches, AFailingBatchReportsTheRowsOfTheEarlierBatches) {
  // The trigger below uses SQLite's RAISE, so this test runs on that dialect alone.
  testsupport::MigratedDatabase database(sql::Dialect::kSQLite);
  const sql::DB& db = database.db();
  std::vector<uint64_t> ids;
  db.Transaction([&](const sql::DB& tx) {
    AuditEventRepository repo(tx);
    for (int i = 0; i < 1100; ++i) {
      EventData s{.at = day(0).Add(1s * i)};
      // With batches of 500, event 700 falls in the second one, which covers events 500 to 999.
      if (i == 700) s.action = "stop.here";
      ids.push_back(repo.Append(platform::context::Background(), eventOf(s)).ID);
    }
  });
  // RAISE(ABORT) undoes the whole DELETE statement, so rows of the same batch that were already
  // removed before event 700 come back.
  db.Exec(
      "CREATE TRIGGER refuse_stop BEFORE DELETE ON audit_events WHEN OLD.action = 'stop.here' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  AuditEventRepository repo(db);
  try {
    repo.DeleteOldest(platform::context::Background(), 1100, day(1));
    FAIL() << "expected the second batch to fail";
  } catch (const errors::Error& e) {
    // The partial result is looked up inside the thrown error, whose text must still name the
    // database's own reason.
    const auto* partial = errors::As<PartialDeletionError>(e);
    ASSERT_NE(partial, nullptr) << e.Text();
    EXPECT_EQ(partial->Deleted, 500);
    EXPECT_NE(e.Text().find("refused"), std::string::npos);
  }
  // The first batch is gone, the second rolled back, the third never tried.
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM audit_events"), 600);
  // 1,100 less the first batch of 500 leaves 600, starting with event 500.
  EXPECT_EQ(queryInt(db, "SELECT MIN(id) FROM audit_events"), static_cast<int64_t>(ids[500]));
}

TEST_P(AuditEventStoreTest, AnonymiseUserRewritesTheUsersEventsOnly) {
  // Done by user 5: the actor name, the address, the agent, the params and the changes must all be
  // cleared.
  audit::Event own = eventOf({.at = day(1), .actorID = 5, .actorName = "Eve"});
  own.IP = "198.51.100.1";
  own.UserAgent = "ua";
  own.Params = {{"a", platform::json::Value(1)}};
  own.Changes = {audit::TextChange("name", "x", "y")};
  // Done by user 1 to user 5: the target name and the params must go, while the actor stays Ann.
  audit::Event aboutEve =
      eventOf({.at = day(2), .actorID = 1, .targetType = "user", .targetID = "5", .targetName = "Eve"});
  aboutEve.Params = {{"b", platform::json::Value(2)}};
  audit::Event ownProfile = eventOf({.at = day(3),
                                     .actorID = 5,
                                     .actorName = "Eve",
                                     .targetType = "author",
                                     .targetID = "40",
                                     .targetName = "Eve Writer",
                                     .action = "author.update"});
  // The same profile as above but changed by user 1. It keeps the profile's name, since that name
  // is replaced just in the user's own events.
  audit::Event othersChangeOfProfile = eventOf({.at = day(4),
                                                .actorID = 1,
                                                .targetType = "author",
                                                .targetID = "40",
                                                .targetName = "Eve Writer",
                                                .action = "author.update"});
  // Has no link to user 5 or author 40, so it must come back unchanged.
  audit::Event someoneElse = eventOf({.at = day(5), .actorID = 6, .actorName = "Sam"});
  someoneElse.IP = "198.51.100.2";
  someoneElse.Params = {{"c", platform::json::Value(3)}};

  AuditEventRepository repo(db());
  std::vector<uint64_t> ids;
  for (const auto& e : {own, aboutEve, ownProfile, othersChangeOfProfile, someoneElse}) {
    ids.push_back(repo.Append(ctx(), e).ID);
  }
  repo.AnonymiseUser(ctx(), 5, 40u, "Deleted user");

  std::map<uint64_t, audit::Event> byID;
  // Binding to a member of the returned page keeps the whole temporary page alive for the loop.
  for (auto& e : repo.List(ctx(), audit::Filter{}).Items) byID[e.ID] = e;
  const audit::Event& a = byID[ids[0]];
  EXPECT_EQ(a.Actor.Name, "Deleted user");
  EXPECT_FALSE(a.IP);
  EXPECT_FALSE(a.UserAgent);
  EXPECT_TRUE(a.Params.empty());
  EXPECT_TRUE(a.Changes.empty());
  // What happened and when it happened must outlast the anonymising; just the personal details go.
  EXPECT_EQ(a.Action, own.Action);
  EXPECT_EQ(a.CreatedAt, own.CreatedAt);

  const audit::Event& b = byID[ids[1]];
  EXPECT_EQ(b.Target.Name, "Deleted user");
  EXPECT_EQ(b.Actor.Name, "Ann");
  EXPECT_TRUE(b.Params.empty());

  EXPECT_EQ(byID[ids[2]].Target.Name, "Deleted user");
  EXPECT_EQ(byID[ids[3]].Target.Name, "Eve Writer");
  EXPECT_EQ(byID[ids[4]].Actor.Name, "Sam");
  EXPECT_EQ(byID[ids[4]].IP, someoneElse.IP);
  EXPECT_EQ(byID[ids[4]].Params, someoneElse.Params);

  // Without an author profile the author events keep their names.
  repo.AnonymiseUser(ctx(), 1, std::nullopt, "Gone");
  // Loads the events again into the same map, so the references a and b above now show the new
  // state as well.
  for (auto& e : repo.List(ctx(), audit::Filter{}).Items) byID[e.ID] = e;
  // User 1 was the actor here, so the name changes now, although the first call for user 5 left
  // this event alone.
  EXPECT_EQ(byID[ids[3]].Actor.Name, "Gone");
  EXPECT_EQ(byID[ids[3]].Target.Name, "Eve Writer");
}

// Without this instantiation the TEST_P cases above would have no parameters to run with.
KESTRUNE_STORE_TEST_DIALECTS(AuditEventStoreTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
