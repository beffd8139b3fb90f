/*
 * Exercises the schedule side of ArticleRepository against a database: queueing due versions,
 * publishing them, recording failures, and swapping or clearing a schedule. Fixture helpers create
 * a version and give it a pending schedule through SwapSchedule; some tests then change columns
 * with plain SQL to reach states the helpers don't produce. The conditional writes return a bool
 * that tells whether the stored schedule still matched what the caller expected, and the tests
 * check both that answer and the row read back. The last test lets two threads with their own
 * connections compete for the same queue.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
using platform::timeutil::Time;
using testsupport::ExpectError;

// Times of one fixed day, so tests compare by hour and minute alone: at(9, 5) is 09:05.
Time at(int hour, int minute = 0) { return Time::FromCivil(2025, 3, 10, hour, minute); }

class ArticleScheduleTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // The base SetUp may skip the test, and the lines below need the database, so they must not
    // run then.
    if (IsSkipped()) return;
    // The tests compare whole result lists and row counts, so rows left by an earlier test would
    // break them.
    database().ClearContent();
    store = std::make_unique<ArticleRepository>(db());
    site = testsupport::InsertSite(db(), "schedules");
    scheduler = testsupport::InsertUser(db(), "planner", "Planner");
  }

  uint32_t make(const std::string& slug) {
    testsupport::VersionSpec v;
    v.slug = slug;
    v.siteID = site;
    return testsupport::CreateVersion(*store, v).ID;
  }

  // Leaves Failure and RanAt unset, which is what makes the schedule pending; ScheduledAt is 01:00
  // for each of them.
  article::Schedule pending(Time publishAt, uint32_t apiKey = 0) {
    article::Schedule s;
    s.PublishAt = publishAt;
    s.ScheduledBy.ID = scheduler;
    s.ScheduledAt = at(1);
    s.APIKeyID = apiKey;
    return s;
  }

  // A version with a pending schedule for publishAt.
  uint32_t scheduled(const std::string& slug, Time publishAt, uint32_t apiKey = 0) {
    uint32_t id = make(slug);
    // std::nullopt states that no schedule is stored yet, which holds for a version just made.
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(store->SwapSchedule(ctx(), id, std::nullopt, pending(publishAt, apiKey)));
    return id;
  }

  // Keeps the order of the items, so comparing the result also checks the sorting.
  static std::vector<uint32_t> ids(const std::vector<article::Article>& items) {
    std::vector<uint32_t> out;
    for (const auto& a : items) out.push_back(a.ID);
    return out;
  }

  std::unique_ptr<ArticleRepository> store;
  uint32_t site = 0, scheduler = 0;
};

TEST_P(ArticleScheduleTest, TheDueQueueWalksPublicationTimeAndIdAfterTheCursor) {
  // a, b and c share 09:00 so that only the id can order them; d is created after them but is due
  // at 08:00, so it must come first.
  uint32_t a = scheduled("a", at(9));
  uint32_t b = scheduled("b", at(9));
  uint32_t c = scheduled("c", at(9));
  uint32_t d = scheduled("d", at(8));
  uint32_t later = scheduled("later", at(12));
  uint32_t online = scheduled("online", at(8));
  // Set by SQL so that the version is online while its schedule still looks pending.
  db().Exec("UPDATE articles SET is_online = ? WHERE id = ?", {true, online});
  uint32_t failed = scheduled("failed", at(8));
  ASSERT_TRUE(store->FailDue(ctx(), failed, at(8), {"missed", at(8, 1)}));
  // A reason without a failure time is no failure: still pending.
  uint32_t halfFailed = scheduled("half", at(7));
  db().Exec("UPDATE articles SET schedule_failure_reason = ? WHERE id = ?", {"missed", halfFailed});
  uint32_t deleted = scheduled("deleted", at(7));
  store->Delete(ctx(), deleted);
  (void)later;

  // Due by 10:00 are half (07:00), d (08:00) and a, b, c (09:00). later is due at 12:00, and the
  // online, failed and deleted versions are left out although their times have passed.
  auto all = store->FindDueSchedules(ctx(), {}, at(10), 100);
  EXPECT_EQ(ids(all), (std::vector<uint32_t>{halfFailed, d, a, b, c}));
  ASSERT_TRUE(all.front().Schedule.has_value());
  EXPECT_EQ(all.front().Schedule->ScheduledBy.Name, "Planner");
  EXPECT_TRUE(all.front().Authors.empty());

  // The cursor is exclusive and compares time first, then id: after (09:00, b) neither a nor b
  // returns, only c.
  EXPECT_EQ(ids(store->FindDueSchedules(ctx(), {at(9), b}, at(10), 100)), (std::vector<uint32_t>{c}));
  // half at 07:00 lies before the cursor (08:00, d), and the limit of 2 cuts off c.
  EXPECT_EQ(ids(store->FindDueSchedules(ctx(), {at(8), d}, at(10), 2)), (std::vector<uint32_t>{a, b}));
  // The upper bound is inclusive: d, due exactly at 08:00, is returned.
  EXPECT_EQ(ids(store->FindDueSchedules(ctx(), {}, at(8), 100)), (std::vector<uint32_t>{halfFailed, d}));
}

TEST_P(ArticleScheduleTest, PublishDueOnceKeepingTheFirstPublicationAndTheScheduleRecord) {
  uint32_t fresh = scheduled("fresh", at(9));
  uint32_t again = scheduled("again", at(9));
  // Gives the version an earlier publication at 02:00, which the scheduled one at 10:00 must not
  // overwrite.
  db().Exec("UPDATE articles SET published_at = ? WHERE id = ?", {at(2), again});

  // The first time is the publication time the caller read and is compared with the row; the
  // second is the moment of publishing.
  EXPECT_TRUE(store->PublishDue(ctx(), fresh, at(9), at(10)));
  EXPECT_FALSE(store->PublishDue(ctx(), fresh, at(9), at(11))) << "already taken";
  // The stored time is 09:00, so expecting 08:00 changes nothing, and the next call with the right
  // time still succeeds.
  EXPECT_FALSE(store->PublishDue(ctx(), again, at(8), at(10))) << "the publication time moved";
  EXPECT_TRUE(store->PublishDue(ctx(), again, at(9), at(10)));

  auto f = store->Get(ctx(), fresh);
  EXPECT_TRUE(f.IsOnline);
  EXPECT_EQ(f.PublishedAt, std::optional<Time>(at(10)));
  EXPECT_EQ(f.UpdatedAt, at(10));
  // Publishing keeps the schedule as a record and adds the run time to it.
  ASSERT_TRUE(f.Schedule.has_value());
  EXPECT_EQ(f.Schedule->RanAt, std::optional<Time>(at(10)));
  EXPECT_EQ(f.Schedule->PublishAt, at(9));
  EXPECT_EQ(f.Schedule->ScheduledBy.ID, scheduler);
  EXPECT_EQ(store->Get(ctx(), again).PublishedAt, std::optional<Time>(at(2)));
  // The bound of 23:00 is well past 09:00, so the versions are absent because of their state and
  // not their time.
  EXPECT_TRUE(store->FindDueSchedules(ctx(), {}, at(23), 100).empty());
  // A swap is refused once the schedule ran.
  EXPECT_FALSE(store->SwapSchedule(ctx(), fresh, at(9), pending(at(20))));
}

TEST_P(ArticleScheduleTest, SwapScheduleComparesTheExpectedTime) {
  uint32_t plain = make("plain");
  uint32_t set = scheduled("set", at(9));
  uint32_t failed = scheduled("failed", at(9));
  ASSERT_TRUE(store->FailDue(ctx(), failed, at(9), {"missed", at(9, 5)}));
  uint32_t published = scheduled("published", at(9));
  db().Exec("UPDATE articles SET is_online = ? WHERE id = ?", {true, published});
  // The cases run in order on shared rows. The refusals come first because they must leave the
  // rows as they were: set still has to hold 09:00 when "the expected time" is tried, and plain
  // must still be unscheduled for its second case.
  struct Case {
    std::string name;
    uint32_t id;
    std::optional<Time> expected;
    bool want;
  } cases[] = {
      {"expected a schedule, none stored", plain, at(9), false},
      {"no schedule expected, one stored", set, std::nullopt, false},
      {"another time expected", set, at(8), false},
      {"published version", published, at(9), false},
      {"unscheduled version", plain, std::nullopt, true},
      {"the expected time", set, at(9), true},
      {"a failed schedule", failed, at(9), true},
  };
  for (const auto& c : cases) {
    // Each attempt offers 15:00 and API key 3, values no row held before, so a successful swap
    // shows in the row read below.
    EXPECT_EQ(store->SwapSchedule(ctx(), c.id, c.expected, pending(at(15), 3)), c.want) << c.name;
  }
  auto f = store->Get(ctx(), failed);
  ASSERT_TRUE(f.Schedule.has_value());
  EXPECT_EQ(f.Schedule->PublishAt, at(15));
  EXPECT_FALSE(f.Schedule->Failure.has_value()) << "the swap cleared the failure";
  EXPECT_EQ(f.Schedule->APIKeyID, 3u);
}

TEST_P(ArticleScheduleTest, ClearAndPublishFailedCompareTheSeenSchedule) {
  uint32_t id = scheduled("seen", at(9));
  article::Schedule seen = *store->Get(ctx(), id).Schedule;
  article::Schedule otherReason = seen;
  // Differs from the stored schedule only by a failure, which is enough for the clear to be
  // refused.
  otherReason.Failure = article::ScheduleFailure{"slug_taken", at(9)};
  EXPECT_FALSE(store->ClearScheduleIf(ctx(), id, otherReason));
  // Here the seen schedule does equal the stored one; the refusal comes from its not having
  // failed.
  EXPECT_FALSE(store->PublishFailedIf(ctx(), id, seen, at(10))) << "a pending schedule is not failed";

  ASSERT_TRUE(store->FailDue(ctx(), id, at(9), {"language_disabled", at(9, 1)}));
  // Read again after FailDue, because the comparison needs the stored failure reason and time.
  article::Schedule failed = *store->Get(ctx(), id).Schedule;
  ASSERT_TRUE(failed.Failure.has_value());
  EXPECT_FALSE(store->ClearScheduleIf(ctx(), id, seen)) << "the failure changed what was seen";
  EXPECT_TRUE(store->PublishFailedIf(ctx(), id, failed, at(10)));
  auto published = store->Get(ctx(), id);
  EXPECT_TRUE(published.IsOnline);
  // Unlike PublishDue, this way of publishing removes the schedule, so the repeat below finds
  // nothing that matches.
  EXPECT_FALSE(published.Schedule.has_value());
  EXPECT_EQ(published.PublishedAt, std::optional<Time>(at(10)));
  EXPECT_FALSE(store->PublishFailedIf(ctx(), id, failed, at(11)));

  // Clearing does not care about the online state; a ran schedule is seen
  // with its run time.
  uint32_t ran = scheduled("ran", at(9));
  ASSERT_TRUE(store->PublishDue(ctx(), ran, at(9), at(9, 30)));
  article::Schedule ranSeen = *store->Get(ctx(), ran).Schedule;
  article::Schedule notRan = ranSeen;
  notRan.RanAt.reset();
  EXPECT_FALSE(store->ClearScheduleIf(ctx(), ran, notRan));
  EXPECT_TRUE(store->ClearScheduleIf(ctx(), ran, ranSeen));
  auto cleared = store->Get(ctx(), ran);
  EXPECT_FALSE(cleared.Schedule.has_value());
  EXPECT_TRUE(cleared.IsOnline);
}

TEST_P(ArticleScheduleTest, PendingSchedulesOfAPIKeys) {
  // An empty key list selects no schedules, rather than dropping the restriction.
  EXPECT_TRUE(store->FindPendingSchedulesByAPIKeys(ctx(), {}).empty());
  uint32_t late = scheduled("late", at(11), 7);
  uint32_t early = scheduled("early", at(8), 8);
  uint32_t online = scheduled("online", at(9), 7);
  db().Exec("UPDATE articles SET is_online = ? WHERE id = ?", {true, online});
  uint32_t failed = scheduled("failed", at(8), 7);
  ASSERT_TRUE(store->FailDue(ctx(), failed, at(8), {"missed", at(8)}));
  scheduled("other-key", at(8), 9);
  scheduled("no-key", at(8));
  auto found = store->FindPendingSchedulesByAPIKeys(ctx(), {7, 8});
  // Sorted by publication time across both keys: 08:00, 09:00, 11:00. The online version still
  // counts here, unlike in the due queue, while the failed one does not; key 9 and the version
  // without a key were not asked for.
  EXPECT_EQ(ids(found), (std::vector<uint32_t>{early, online, late}));
  EXPECT_EQ(found.front().Schedule->ScheduledBy.Name, "Planner");
}

TEST_P(ArticleScheduleTest, OnlineSwitchAndUnconditionalScheduleWrites) {
  uint32_t id = make("switch");
  auto on = store->UpdateIsOnline(ctx(), id, true, at(10));
  EXPECT_TRUE(on.IsOnline);
  EXPECT_EQ(on.PublishedAt, std::optional<Time>(at(10)));
  EXPECT_EQ(on.UpdatedAt, at(10));
  // Going offline keeps the first publication time of 10:00, and so does going online again at
  // 12:00; only UpdatedAt follows each switch.
  auto off = store->UpdateIsOnline(ctx(), id, false, at(11));
  EXPECT_FALSE(off.IsOnline);
  EXPECT_EQ(off.PublishedAt, std::optional<Time>(at(10)));
  EXPECT_EQ(off.UpdatedAt, at(11));
  EXPECT_EQ(store->UpdateIsOnline(ctx(), id, true, at(12)).PublishedAt, std::optional<Time>(at(10)));
  // Switching the online state is not an edit, so the edit revision stays the same.
  EXPECT_EQ(off.EditRevision, on.EditRevision);

  // Takes no expected schedule and returns the version as stored, with the scheduler's name filled
  // in.
  auto withSchedule = store->SetSchedule(ctx(), id, pending(at(13)));
  ASSERT_TRUE(withSchedule.Schedule.has_value());
  EXPECT_EQ(withSchedule.Schedule->PublishAt, at(13));
  EXPECT_EQ(withSchedule.Schedule->ScheduledBy.Name, "Planner");
  EXPECT_FALSE(store->ClearSchedule(ctx(), id).Schedule.has_value());

  store->Delete(ctx(), id);
  ExpectError([&] { store->UpdateIsOnline(ctx(), id, true, at(14)); }, article::ErrArticleNotFound);
  ExpectError([&] { store->SetSchedule(ctx(), id, pending(at(13))); }, article::ErrArticleNotFound);
}

TEST_P(ArticleScheduleTest, RacingRunnersPublishEachVersionOnce) {
  constexpr int kVersions = 12;
  // i % 3 spreads the twelve versions over 09:00, 09:01 and 09:02, four each. An undisturbed first
  // batch of five thus ends inside the 09:01 group, and the next one depends on the id part of the
  // cursor.
  for (int i = 0; i < kVersions; ++i) scheduled("due-" + std::to_string(i), at(9, i % 3));
  sql::DB pools[] = {database().Open(), database().Open()};
  std::mutex mu;
  std::map<uint32_t, int> published;
  std::vector<std::string> failures;
  // Holds both threads until each has its repository, so that their passes overlap.
  std::latch start(2);
  auto runner = [&](int i) {
    ArticleRepository own(pools[i]);
    start.arrive_and_wait();
    article::DueCursor cursor;
    for (;;) {
      std::vector<article::Article> batch;
      try {
        batch = own.FindDueSchedules(ctx(), cursor, at(10), 5);
      } catch (const errors::Error& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.Text());
        return;
      }
      for (const auto& a : batch) {
        try {
          // False means the other runner took the version first, which is the normal outcome of
          // the race and is not counted. The minute i differs per runner.
          if (own.PublishDue(ctx(), a.ID, a.Schedule->PublishAt, at(10, i))) {
            // Both threads write to published and failures, so each access inside the runner takes
            // mu.
            std::lock_guard lock(mu);
            ++published[a.ID];
          }
        } catch (const errors::Error& e) {
          std::lock_guard lock(mu);
          failures.push_back(e.Text());
        }
      }
      // A short batch is the end of the queue. After a full one the cursor moves past the last row
      // read, whether or not it was published, so the loop cannot read the same rows forever.
      if (batch.size() < 5) return;
      cursor = {batch.back().Schedule->PublishAt, batch.back().ID};
    }
  };
  std::thread a(runner, 0), b(runner, 1);
  a.join();
  b.join();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // A version missed by one runner's pass (a busy database) is picked up by
  // the other or by the next pass; none is published twice.
  for (const auto& [id, n] : published) EXPECT_EQ(n, 1) << "version " << id;
  auto rest = store->FindDueSchedules(ctx(), {}, at(10), 100);
  // Each of the twelve versions is either published by a runner or still due; none may be lost
  // between the two.
  EXPECT_EQ(published.size() + rest.size(), static_cast<size_t>(kVersions));
  auto online = (*db().QueryRow("SELECT COUNT(*) FROM articles WHERE is_online = ?", {true}))[0].As<int64_t>();
  EXPECT_EQ(online, static_cast<int64_t>(published.size()));
}

KESTRUNE_STORE_TEST_DIALECTS(ArticleScheduleTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
