/*
 * Tests two stores whose writes may be repeated or raced without adding rows: the purge settings
 * with their single row and the maintenance markers with one row per name. Each test gets a fresh
 * database for the dialect under test. Values are read back through the repositories, while row
 * counts come from plain SQL. The threaded parts start from a missing row, where an insert without
 * conflict handling would fail.
 */
#include "internal/infrastructure/persistence/repositories/purge_settings_repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"
#include "internal/infrastructure/persistence/repositories/maintenance_marker_repository.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace sqltest = platform::sql::testsupport;
using domain::purge::Settings;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;
const timeutil::Time t0 = timeutil::Time::FromUnix(1'700'000'000);

// Compares field by field, so a failure names the value that differs.
void expectSettings(const Settings& got, const Settings& want) {
  EXPECT_EQ(got.AutoPurgeEnabled, want.AutoPurgeEnabled);
  EXPECT_EQ(got.AutoPurgeIntervalDays, want.AutoPurgeIntervalDays);
  EXPECT_EQ(got.LastPurgeAt, want.LastPurgeAt);
  EXPECT_EQ(got.LastPurgeMerged, want.LastPurgeMerged);
  EXPECT_EQ(got.LastPurgeArticlesUpdated, want.LastPurgeArticlesUpdated);
  EXPECT_EQ(got.EnabledAt, want.EnabledAt);
}

// The database member is declared before the repositories, which makes it outlive them on
// teardown.
class SingleRowStoresTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    purge_.emplace(tdb_->db);
    markers_.emplace(tdb_->db);
  }
  // The table name is joined into the query, since a placeholder can only stand for a value.
  // Callers pass literals.
  int64_t rows(const char* table) {
    return tdb_->db.QueryRow(std::string("SELECT COUNT(*) FROM ") + table)->Values()[0].As<int64_t>();
  }

  std::optional<AccountsTestDatabase> tdb_;
  std::optional<PurgeSettingsRepository> purge_;
  std::optional<MaintenanceMarkerRepository> markers_;
};

TEST_P(SingleRowStoresTest, PurgeSettings) {
  expectSettings(purge_->Get(ctx), Settings{false, 30, std::nullopt, 0, 0, std::nullopt});
  EXPECT_EQ(rows("purge_settings"), 0);  // reading creates nothing

  // The first write comes from a run, not from Save: the row appears with 4 merged and 2 updated,
  // while the switch and interval take the defaults off and 30.
  purge_->SaveLastRun(ctx, t0, 4, 2);
  expectSettings(purge_->Get(ctx), Settings{false, 30, t0, 4, 2, std::nullopt});

  Settings on{true, 7, t0, 4, 2, t0.Add(std::chrono::hours(1))};
  purge_->Save(ctx, on);
  expectSettings(purge_->Get(ctx), on);

  timeutil::Time run = t0.Add(std::chrono::hours(30));
  // Only the run's time and its two counts may change. The interval 7, the switch and the enabled
  // time must remain as saved before.
  purge_->SaveLastRun(ctx, run, 9, 1);
  expectSettings(purge_->Get(ctx), Settings{true, 7, run, 9, 1, on.EnabledAt});

  // Unset times must replace the stored ones with NULL, and the second Save must reuse the row.
  Settings off{false, 14, std::nullopt, 0, 0, std::nullopt};
  purge_->Save(ctx, off);
  expectSettings(purge_->Get(ctx), off);
  EXPECT_EQ(rows("purge_settings"), 1);
}

// Four threads may all find no row to update and go on to create it. None may fail and one row
// must remain; which thread's counts it holds is left open.
TEST_P(SingleRowStoresTest, FirstRunsAtOnceCreateOneRow) {
  std::vector<std::thread> threads;
  std::vector<errors::Error> failures(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { failures[i] = Caught([&] { purge_->SaveLastRun(ctx, t0, i, i); }); });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << f.Text();
  EXPECT_EQ(rows("purge_settings"), 1);
}

TEST_P(SingleRowStoresTest, MaintenanceMarkers) {
  EXPECT_FALSE(markers_->Done(ctx, "stored_image_metadata_cleaned"));
  markers_->MarkDone(ctx, "stored_image_metadata_cleaned", t0);
  // Marking again an hour later succeeds but keeps the first time, as the query below checks.
  markers_->MarkDone(ctx, "stored_image_metadata_cleaned", t0.Add(std::chrono::hours(1)));
  EXPECT_TRUE(markers_->Done(ctx, "stored_image_metadata_cleaned"));
  EXPECT_FALSE(markers_->Done(ctx, "other"));
  EXPECT_EQ(
      tdb_->db.QueryRow("SELECT applied_at FROM migration_markers WHERE name = ?", {"stored_image_metadata_cleaned"})
          ->Values()[0]
          .As<timeutil::Time>(),
      t0);

  std::vector<std::thread> threads;
  std::vector<errors::Error> failures(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] { failures[i] = Caught([&] { markers_->MarkDone(ctx, "race", t0); }); });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << f.Text();
  // One row for the name marked above and one for "race". Asking Done about "other" has added
  // none.
  EXPECT_EQ(rows("migration_markers"), 2);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SingleRowStoresTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
