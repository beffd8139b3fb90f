/*
 * Drives a Tracker over a migrated SQLite database and a manual clock, so each test decides when
 * time passes. Hits and rejections go into the tracker, a flush turns what is pending into one
 * batch, and RecordingUsage hands that batch to the real store before it keeps a copy. The
 * assertions look at both ends: the kept batches show how the data was grouped, the store shows
 * what later queries make of it. The last test runs the tracker's loop on a second thread and
 * therefore has to wait for batches instead of flushing by hand.
 */
#include "internal/infrastructure/usage/tracker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/variant_repository.h"
#include "internal/infrastructure/scheduler/testsupport/timers.h"

namespace kestrune::infrastructure::usage {
namespace {

namespace repos = persistence::repositories;
namespace errors = platform::errors;
using platform::context::Context;
using scheduler::testsupport::ManualTimers;

const Context ctx;
// One minute before midnight UTC, so that small advances of the clock can cross into the next day.
const timeutil::Time t0 = timeutil::Time::FromCivil(2026, 3, 10, 23, 59, 0);

// The real store underneath; the batches it was handed are kept so a test
// can tell one write from many, and the next write can be made to fail.
class RecordingUsage final : public image::VariantUsageRepository {
 public:
  explicit RecordingUsage(std::shared_ptr<image::VariantUsageRepository> store) : store_(std::move(store)) {}
  void Record(const Context& c, const image::VariantUsageBatch& batch) override {
    std::unique_lock lock(mu_);
    // The flag is cleared before the throw, so one write fails and the next goes through. The
    // failed batch reaches neither the store nor batches.
    if (failNext) {
      failNext = false;
      throw errors::New("database is away");
    }
    store_->Record(c, batch);
    batches.push_back(batch);
    changed_.notify_all();
  }
  int RejectedSince(const Context& c, timeutil::Time t) override { return store_->RejectedSince(c, t); }

  // Blocks until n batches have been stored in total, not n further ones. There is no timeout: a
  // write that never comes hangs the test.
  void waitForBatches(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return batches.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return batches.size();
  }

  std::vector<image::VariantUsageBatch> batches;
  bool failNext = false;

 private:
  std::shared_ptr<image::VariantUsageRepository> store_;
  std::mutex mu_;
  std::condition_variable changed_;
};

class TrackerTest : public ::testing::Test {
 protected:
  repos::testsupport::MigratedDatabase database{platform::sql::Dialect::kSQLite};
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>(t0);
  std::shared_ptr<repos::VariantFileRepository> files = std::make_shared<repos::VariantFileRepository>(database.db());
  std::shared_ptr<RecordingUsage> usage =
      std::make_shared<RecordingUsage>(std::make_shared<repos::VariantUsageRepository>(database.db()));
  // Declared last because members are initialised in order and the tracker is built from usage and
  // timers.
  Tracker tracker{usage, timers};

  image::VariantFile cached(const std::string& variant, const std::string& source) {
    return files->Save(ctx, image::VariantFile{0, variant, source, variant + "-" + source, "image/webp", 10, "fp"});
  }
  // Whether the file counts as unused for a cut-off at t: its reference time
  // (last request, else creation) lies before t.
  bool unusedAt(const std::string& variant, timeutil::Time t) {
    return files->UnusedTotals(ctx, image::UnusedFilter{{variant}, t}).Files > 0;
  }
};

TEST_F(TrackerTest, RepeatedHitsCollapseIntoOneUpdateWithTheLatestTime) {
  cached("thumb", "a.png");
  for (int i = 0; i < 1000; ++i) {
    tracker.RecordHit("thumb", "a.png");
    // The first 500 hits carry t0 and the other 500 carry t0 + 10 s, all for the same pair.
    if (i == 499) timers->Advance(std::chrono::seconds(10));
  }
  tracker.Flush(ctx);
  ASSERT_EQ(usage->batches.size(), 1u);
  ASSERT_EQ(usage->batches[0].Hits.size(), 1u);
  EXPECT_EQ(usage->batches[0].Hits[0].At, t0.Add(std::chrono::seconds(10)));
  // The cut-off is exclusive: a file last requested at t0 + 10 s is still in use for that very
  // instant and unused for one a second later.
  EXPECT_FALSE(unusedAt("thumb", t0.Add(std::chrono::seconds(10))));
  EXPECT_TRUE(unusedAt("thumb", t0.Add(std::chrono::seconds(11))));
}

TEST_F(TrackerTest, NothingPendingTouchesNothing) {
  tracker.Flush(ctx);
  // An idle flush makes no write at all, not even one with an empty batch.
  EXPECT_EQ(usage->count(), 0u);
}

TEST_F(TrackerTest, AHitForAPurgedFileChangesNothing) {
  tracker.RecordHit("gone", "a.png");
  tracker.Flush(ctx);
  // The hit is for a pair that has no stored file; writing it must neither throw nor create a row.
  EXPECT_EQ(files->Totals(ctx).count("gone"), 0u);
}

TEST_F(TrackerTest, RejectionsAreCountedPerUTCDayAndOldDaysPruned) {
  timers->Advance(std::chrono::seconds(59));  // 23:59:59
  tracker.RecordRejection();
  timers->Advance(std::chrono::seconds(2));  // 00:00:01 next day
  tracker.RecordRejection();
  tracker.RecordRejection();
  tracker.Flush(ctx);
  ASSERT_EQ(usage->batches.size(), 1u);
  const auto& b = usage->batches[0];
  ASSERT_EQ(b.Rejections.size(), 2u);
  EXPECT_EQ(b.Rejections[0].Count, 1);
  EXPECT_EQ(b.Rejections[1].Count, 2);
  // The current day is 11 March by now, and the limit is the midnight seven days before it: 11 - 7
  // = 4.
  EXPECT_EQ(b.PruneBefore, timeutil::Time::FromCivil(2026, 3, 4, 0, 0, 0));
  // The day that starts at the argument is included: 2 from 11 March on, 1 + 2 = 3 from 10 March
  // on.
  EXPECT_EQ(usage->RejectedSince(ctx, timeutil::Time::FromCivil(2026, 3, 11, 0, 0, 0)), 2);
  EXPECT_EQ(usage->RejectedSince(ctx, timeutil::Time::FromCivil(2026, 3, 10, 0, 0, 0)), 3);
}

TEST_F(TrackerTest, AFailedFlushKeepsItsDataWithoutCountingTwiceOrGoingBack) {
  cached("thumb", "a.png");
  tracker.RecordHit("thumb", "a.png");
  tracker.RecordRejection();
  usage->failNext = true;
  EXPECT_THROW(tracker.Flush(ctx), errors::Error);
  // Recorded meanwhile: a later hit and one more rejection of the same day.
  timers->Advance(std::chrono::seconds(5));
  tracker.RecordHit("thumb", "a.png");
  tracker.RecordRejection();
  tracker.Flush(ctx);
  // The failed write was not kept, so the single batch is the retry. It holds the merged data: the
  // later of the two hit times, and 1 + 1 = 2 rejections under one day.
  ASSERT_EQ(usage->batches.size(), 1u);
  EXPECT_EQ(usage->batches[0].Hits[0].At, t0.Add(std::chrono::seconds(5)));
  ASSERT_EQ(usage->batches[0].Rejections.size(), 1u);
  EXPECT_EQ(usage->batches[0].Rejections[0].Count, 2);
}

TEST_F(TrackerTest, RunFlushesOnTheTickOnTheKeyLimitAndWhenItStops) {
  auto [runCtx, cancel] = platform::context::WithCancel(ctx);
  std::thread runner([&, runCtx = runCtx] { tracker.Run(runCtx); });
  // The ticker exists once Run has started.
  while (timers->Live() == 0) std::this_thread::yield();

  tracker.RecordHit("thumb", "a.png");
  // Advancing the clock fires the ticker, which is why the test waited for it to exist: an earlier
  // advance would have passed without a tick.
  timers->Advance(Tracker::kInterval);
  usage->waitForBatches(1);

  // 500 distinct pairs wake the loop without a tick; the 501st adds no
  // second wake-up.
  for (size_t i = 0; i < Tracker::kKeyLimit + 1; ++i) tracker.RecordHit("thumb", std::to_string(i) + ".png");
  usage->waitForBatches(2);
  // The loop wakes on its own thread, so the 501st pair may or may not have made it into this
  // batch.
  EXPECT_GE(usage->batches[1].Hits.size(), Tracker::kKeyLimit);

  // Left pending on purpose: no tick follows, so the flush Run makes while stopping has to carry
  // it.
  tracker.RecordRejection();
  cancel();
  runner.join();
  size_t n = usage->count();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(usage->batches[n - 1].Rejections.size(), 1u);
  EXPECT_EQ(timers->Live(), 0);
}

}  // namespace
}  // namespace kestrune::infrastructure::usage
