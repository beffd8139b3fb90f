// The scheduled publishing run on a migrated database: which due versions it
// publishes, which it gives up and with what code, and what it records.
#include "internal/infrastructure/useCases/ArticleSchedulerUseCase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/auditing/testsupport/events.h"
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "internal/infrastructure/useCases/testsupport/articles.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace article = domain::article;
namespace role = domain::role;
namespace repos = persistence::repositories;
namespace rt = persistence::repositories::testsupport;
using platform::timeutil::Time;
using testsupport::LanguageRow;
using namespace std::chrono_literals;

const Time kNow = Time::FromCivil(2026, 3, 29, 12, 0);

class ArticleSchedulerTest : public rt::StoreTest {
 protected:
  void SetUp() override {
    rt::StoreTest::SetUp();
    // A skip in the base SetUp returns only from that function; without this check the rest would
    // run on a fixture that was not set up.
    if (IsSkipped()) return;
    articles = repos::NewArticleListingRepository(db());
    languages = repos::NewLocalizationRepository(db());
    roles = repos::NewRoleRepository(db());
    keys = repos::NewAPIKeyRepository(db());
    recorder = std::make_shared<auditing::testsupport::CollectingRecorder>();
    site = rt::InsertSite(db(), "news");
    // There is no row for German, which the disabled language case relies on.
    languages->Replace(ctx(), site, {LanguageRow("en", true), LanguageRow("fr", false)});
    writer = userWith("planner", {{"content.read", "all"}, {"content.publish", "all"}});
    author = rt::InsertUser(db(), "author");
    run = std::make_shared<ArticleSchedulerUseCase>(articles, repos::NewUserRepository(db()), roles, languages,
                                                    recorder, keys);
  }

  uint32_t userWith(const std::string& name, std::vector<role::Grant> grants) {
    role::Role r;
    r.Name = name + " role";
    r.Grants = std::move(grants);
    uint32_t roleID = roles->Create(ctx(), r).ID;
    uint32_t id = rt::InsertUser(db(), name, "The " + name);
    // InsertUser gives the user no role, so the link is set directly once the role has its id.
    db().Exec("UPDATE users SET role_id = ? WHERE id = ?", {roleID, id});
    return id;
  }

  // An offline version by author scheduled by `by` for publishAt.
  uint32_t scheduled(const std::string& slug, Time publishAt, uint32_t by, uint32_t apiKey = 0,
                     const std::string& lang = "en") {
    rt::VersionSpec v;
    // Callers choose a different slug each time, since a slug already taken would itself be a
    // reason to fail.
    v.slug = v.title = slug;
    v.siteID = site;
    v.lang = lang;
    // The creator is never the one who schedules, so a publish right limited to own versions does
    // not cover these.
    v.createdBy = author;
    uint32_t id = rt::CreateVersion(*articles, v).ID;
    article::Schedule s;
    s.PublishAt = publishAt;
    s.ScheduledBy.ID = by;
    s.ScheduledAt = publishAt.Add(-48h);
    s.APIKeyID = apiKey;
    // Expects no schedule to be present before the swap. A refused swap is reported here instead
    // of surfacing later as a version that was not published.
    EXPECT_TRUE(articles->SwapSchedule(ctx(), id, std::nullopt, s));
    return id;
  }

  std::shared_ptr<repos::ArticleListingRepository> articles;
  std::shared_ptr<repos::LocalizationRepository> languages;
  std::shared_ptr<repos::RoleRepository> roles;
  std::shared_ptr<repos::APIKeyRepository> keys;
  std::shared_ptr<auditing::testsupport::CollectingRecorder> recorder;
  std::shared_ptr<ArticleSchedulerUseCase> run;
  uint32_t site = 0, writer = 0, author = 0;
};

// Each row of the table is one version with at most one thing wrong, so the stored reason shows
// which rule stopped it. All rows go through a single run, which also shows that a failed version
// does not hold up the others.
TEST_P(ArticleSchedulerTest, EachDueVersionIsPublishedOrFailedWithItsReason) {
  uint32_t ownOnly = userWith("own", {{"content.read", "all"}, {"content.publish", "own"}});
  uint32_t noPublish = userWith("reader", {{"content.read", "all"}});
  uint32_t roleless = rt::InsertUser(db(), "roleless");
  domain::apikey::APIKey key;
  // The key belongs to the writer with full rights, so the revocation alone can cause the refusal.
  key.UserID = writer;
  key.Name = "robot";
  key.Prefix = "ktrn_abcdefg";
  key.HashedKey = std::string(64, 'a');
  key.CreatedAt = kNow.Add(-72h);
  uint32_t revokedKey = keys->Create(ctx(), key).ID;
  keys->Revoke(ctx(), revokedKey, kNow.Add(-1h));
  struct Case {
    std::string slug;
    Time due;
    uint32_t by;
    uint32_t apiKey;
    std::string lang;
    std::string reason;  // empty: published
  };
  // The first two rows lie on either side of the 24 hour limit, one nanosecond apart. The rows
  // about rights and language are due a minute ago, so age plays no part in them. No user or key
  // has the id 999999.
  const std::vector<Case> cases = {
      {"exactly-a-day", kNow.Add(-24h), writer, 0, "en", ""},
      {"a-day-and-a-bit", kNow.Add(-24h - 1ns), writer, 0, "en", "missed"},
      {"on-time", kNow, writer, 0, "en", ""},
      {"revoked-key", kNow.Add(-1min), writer, revokedKey, "en", "scheduler_permission_lost"},
      {"deleted-key", kNow.Add(-1min), writer, 999999, "en", "scheduler_permission_lost"},
      {"own-scope", kNow.Add(-1min), ownOnly, 0, "en", "scheduler_permission_lost"},
      {"no-publish", kNow.Add(-1min), noPublish, 0, "en", "scheduler_permission_lost"},
      {"no-role", kNow.Add(-1min), roleless, 0, "en", "scheduler_permission_lost"},
      {"gone-user", kNow.Add(-1min), 999999, 0, "en", "scheduler_permission_lost"},
      {"de-off", kNow.Add(-1min), writer, 0, "de", "language_disabled"},
  };
  std::map<uint32_t, const Case*> byID;
  // The map points into cases, which is const and outlives it, so the pointers stay valid.
  for (const Case& c : cases) byID[scheduled(c.slug, c.due, c.by, c.apiKey, c.lang)] = &c;
  // Due one second after the run's time. It is left out of byID, so an event recorded for it would
  // make the lookup below throw.
  uint32_t future = scheduled("tomorrow", kNow.Add(1s), writer);

  auto result = run->Tick(ctx(), kNow);
  EXPECT_EQ(result.Published, 2);
  EXPECT_EQ(result.Failed, 8);
  for (const auto& [id, c] : byID) {
    article::Article stored = articles->Get(ctx(), id);
    // The schedule stays on the version after either outcome: marked as run once published, or
    // carrying the failure with its reason.
    ASSERT_TRUE(stored.Schedule) << c->slug;
    EXPECT_EQ(stored.IsOnline, c->reason.empty()) << c->slug;
    EXPECT_EQ(stored.Schedule->Ran(), c->reason.empty()) << c->slug;
    EXPECT_EQ(stored.Schedule->Failure ? stored.Schedule->Failure->Reason : "", c->reason) << c->slug;
  }
  EXPECT_TRUE(articles->Get(ctx(), future).Schedule->Pending());

  ASSERT_EQ(recorder->Events().size(), 10u);
  for (const auto& e : recorder->Events()) {
    const Case& c = *byID.at(static_cast<uint32_t>(std::stoul(e.Target.ID)));
    EXPECT_EQ(e.Action, "article.publish");
    EXPECT_EQ(e.Actor.Type, "system");
    EXPECT_EQ(e.Actor.Name, "Scheduler");
    EXPECT_EQ(e.Source, "system");
    EXPECT_EQ(e.Outcome, c.reason.empty() ? "success" : "failed") << c.slug;
    EXPECT_EQ(e.FailureReason.value_or(""), c.reason) << c.slug;
    EXPECT_EQ(e.Params.at("trigger").AsString(), "schedule");
  }

  // Nothing is due any more: a second run does nothing.
  auto again = run->Tick(ctx(), kNow);
  // A stored failure is final: the eight versions are not tried again, although what stopped them
  // still holds.
  EXPECT_EQ(again.Total(), 0);
  EXPECT_EQ(recorder->Events().size(), 10u);
}

TEST_P(ArticleSchedulerTest, LatenessIsCountedInWholeMinutesPastFive) {
  uint32_t fiveLate = scheduled("five", kNow.Add(-5min), writer);
  // 7 min 59 s are 479 seconds, which hold 7 whole minutes; rounding would give 8.
  uint32_t almostEight = scheduled("almost-eight", kNow.Add(-7min - 59s), writer);
  run->Tick(ctx(), kNow);
  ASSERT_EQ(recorder->Events().size(), 2u);
  for (const auto& e : recorder->Events()) {
    if (e.Target.ID == std::to_string(fiveLate)) {
      EXPECT_FALSE(e.Params.contains("late_minutes"));
      EXPECT_EQ(e.Params.at("due_at").AsString(), "2026-03-29T11:55:00Z");
      // The event compares the version as it was read with a copy that is online, so the online
      // flag is the one difference.
      ASSERT_EQ(e.Changes.size(), 1u);
      EXPECT_EQ(e.Changes[0].Field, "online");
    } else {
      EXPECT_EQ(e.Target.ID, std::to_string(almostEight));
      EXPECT_EQ(e.Params.at("late_minutes").AsNumber(), 7);
    }
  }
}

TEST_P(ArticleSchedulerTest, ManyDueVersionsAreWorkedThroughInBatches) {
  // The remainder spreads the versions over seven publish instants, 0 to 6 seconds before kNow.
  // Oldest first, the groups hold 35, 35 and 36 versions, reaching 70 and then 106, so the first
  // batch of 100 ends inside a group. The id half of the cursor is needed there: the instant alone
  // would skip or repeat versions.
  for (int i = 0; i < 250; ++i) scheduled("v" + std::to_string(i), kNow.Add(-std::chrono::seconds(i % 7)), writer);
  auto result = run->Tick(ctx(), kNow);
  EXPECT_EQ(result.Published, 250);
  EXPECT_EQ(result.Failed, 0);
}

// Two runs at once, as two server processes on one database would do: the
// conditional writes let each due version be published by one of them only.
TEST_P(ArticleSchedulerTest, TwoRunsAtOncePublishEachVersionOnce) {
  // Sixty versions fit into one batch, so both runs can read the same list before either has
  // published any of it.
  for (int i = 0; i < 60; ++i) scheduled("twice" + std::to_string(i), kNow.Add(-1min), writer);
  auto other = std::make_shared<ArticleSchedulerUseCase>(articles, repos::NewUserRepository(db()), roles, languages,
                                                         recorder, keys);
  article::ScheduleRunResult first, second;
  // Both threads arrive before either goes on, which makes an overlap of the two runs likely.
  std::latch start(2);
  std::thread t([&] {
    start.arrive_and_wait();
    second = other->Tick(ctx(), kNow);
  });
  start.arrive_and_wait();
  first = run->Tick(ctx(), kNow);
  t.join();
  // How the versions are divided is left open and only the sum is fixed. The run that comes second
  // for a version gets false from PublishDue, counts nothing and records nothing, so the failures
  // stay at zero and the events at 60.
  EXPECT_EQ(first.Published + second.Published, 60);
  EXPECT_EQ(first.Failed + second.Failed, 0);
  EXPECT_EQ(recorder->Events().size(), 60u);
}

// The queue of the run, held at its first publication until the test lets
// it go on.
class HeldQueue final : public article::ScheduleQueue {
 public:
  explicit HeldQueue(std::shared_ptr<article::ScheduleQueue> queue) : queue_(std::move(queue)) {}
  bool SlugTaken(const platform::context::Context& ctx, uint32_t siteID, const std::string& lang,
                 const std::string& slug, uint32_t ignoreID) override {
    return queue_->SlugTaken(ctx, siteID, lang, slug, ignoreID);
  }
  bool FailDue(const platform::context::Context& ctx, uint32_t id, Time publishAt,
               const article::ScheduleFailure& failure) override {
    return queue_->FailDue(ctx, id, publishAt, failure);
  }
  std::vector<article::Article> FindDueSchedules(const platform::context::Context& ctx, const article::DueCursor& after,
                                                 Time now, int64_t limit) override {
    return queue_->FindDueSchedules(ctx, after, now, limit);
  }
  bool PublishDue(const platform::context::Context& ctx, uint32_t id, Time publishAt, Time now) override {
    // The exchange lets exactly one call in to wait; later publications pass straight through.
    if (first_.exchange(false)) {
      // Reached when the batch has been read and its first version checked, but before anything is
      // published. The test can thus place the stop inside a batch.
      held.count_down();
      release.wait();
    }
    return queue_->PublishDue(ctx, id, publishAt, now);
  }

  // A latch stays open once it has been counted down, so it does not matter whether the waiting or
  // the counting side gets there first.
  std::latch held{1};
  std::latch release{1};

 private:
  std::shared_ptr<article::ScheduleQueue> queue_;
  std::atomic<bool> first_{true};
};

// The server stops while the runner is in the middle of a batch: that batch
// is finished, each of its versions published once, and the run is logged
// as completed, not failed; the next batch is left for the next start.
TEST_P(ArticleSchedulerTest, AStopInTheMiddleOfABatchLetsTheBatchFinish) {
  // Three more than one batch, so that a second batch would be due and its absence can be seen.
  const int64_t due = ArticleSchedulerUseCase::kBatchSize + 3;
  std::vector<uint32_t> ids;
  for (int64_t i = 0; i < due; ++i) ids.push_back(scheduled("stop" + std::to_string(i), kNow.Add(-1min), writer));
  auto queue = std::make_shared<HeldQueue>(articles);
  auto job = std::make_shared<ArticleSchedulerUseCase>(queue, repos::NewUserRepository(db()), roles, languages,
                                                       recorder, keys);
  // The log function is called while the runner works on its own thread. The lines are read
  // without the lock only after that thread has been joined.
  std::mutex logMu;
  std::vector<std::string> lines;
  auto ticks = std::make_shared<scheduler::TimeChannel>();
  auto startup = std::make_shared<scheduler::TimeChannel>();
  auto runner = scheduler::NewArticleRunner(
      job, [] { return kNow; }, ticks, startup,
      [&](std::string_view line) {
        std::lock_guard lock(logMu);
        lines.emplace_back(line);
      });
  auto [stop, stopServer] = platform::context::WithCancel(ctx());
  std::thread running([&, stop = stop] { runner->Run(stop); });
  // One value on the startup channel sets off the only run, as nothing is sent on ticks.
  startup->Send(kNow);
  // The order is essential: wait until the run is inside its first publication, stop the server,
  // then let the publication go on. A stop before the batch had begun would leave nothing
  // published.
  queue->held.wait();
  stopServer();
  queue->release.count_down();
  running.join();

  const int64_t batch = ArticleSchedulerUseCase::kBatchSize;
  std::map<std::string, int> published;
  for (const auto& e : recorder->Events()) {
    EXPECT_EQ(e.Outcome, "success");
    published[e.Target.ID]++;
  }
  // One hundred different targets with one event each: no version of the batch was lost or
  // published twice.
  EXPECT_EQ(static_cast<int64_t>(published.size()), batch);
  for (const auto& [id, times] : published) EXPECT_EQ(times, 1) << id;
  for (int64_t i = 0; i < due; ++i) {
    article::Article stored = articles->Get(ctx(), ids[i]);
    // The due versions of one publish instant come in id order.
    EXPECT_EQ(stored.IsOnline, i < batch) << i;
    // The versions at positions 100 to 102 are still pending rather than failed, so a later run
    // can pick them up.
    EXPECT_EQ(stored.Schedule->Pending(), i >= batch) << i;
  }
  // Exactly one line, reporting completion: the stop did not reach the statements of the batch, so
  // no error was collected and the counts are logged.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "scheduler: scheduled publishing completed: published=" + std::to_string(batch) + " failed=0"});
}

// TEST_P only defines the tests; they run once parameters are supplied, here the database
// dialects.
KESTRUNE_STORE_TEST_DIALECTS(ArticleSchedulerTest);

}  // namespace
}  // namespace kestrune::infrastructure::useCases
