/*
 * Runs Prepare against a real test database in each configured dialect and checks both the
 * returned outcome and what is left in the tables. Each test first builds the state a start could
 * meet (nothing, a version row from a newer build, a users table without a version row) and then
 * calls Prepare, mostly through Run. Tables such as users and roles serve as evidence: where they
 * are still missing afterwards, the migration did not run. A fake clock makes the written times
 * predictable.
 */
#include "internal/infrastructure/persistence/database/schema_version.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/models/ddl.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::CountRows;
using testing::TestDatabase;

std::vector<std::string> AllTableNames() {
  std::vector<std::string> names;
  for (const auto& t : models::Tables()) names.push_back(t.name);
  return names;
}

class Prepare_ : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    // A skip in SetUp also keeps the test body from running, so db() is not reached while t_ is
    // null.
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
  }
  const sql::DB& db() { return t_->db(); }

  // Without an argument the backup only counts its calls in backups_. A test that passes its own
  // function replaces that counter, so backups_ then stays 0 whatever happens.
  SchemaOutcome Run(const BackupFunc& backup = nullptr) {
    BackupFunc b = backup ? backup : [this]() -> std::string {
      ++backups_;
      return "/backups/kestrune-test.db";
    };
    return Prepare(db(), "https://example.org", "v1.2.3", b, clock_);
  }

  // The name has to be one that models::FindTable knows, because its result is dereferenced
  // directly.
  void CreateTable(const std::string& name) {
    for (const auto& s : models::CreateTableStatements(db().dialect(), *models::FindTable(name))) db().Exec(s);
  }

  std::unique_ptr<TestDatabase> t_;
  // The 42 ms fraction lets the comparisons by UnixMilli notice a written_at that was cut to whole
  // seconds.
  FakeClock clock_{Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000)};
  int backups_ = 0;
};

TEST_P(Prepare_, FreshDatabase) {
  const SchemaOutcome outcome = Run();
  EXPECT_EQ(outcome.From, 0u);
  EXPECT_EQ(outcome.To, 1u);
  EXPECT_TRUE(outcome.Migrated);
  EXPECT_FALSE(outcome.NewerCompatible);
  EXPECT_EQ(outcome.BackupPath, "");
  // A fresh database has nothing to save, so neither a path nor a call may show up.
  EXPECT_EQ(backups_, 0);

  for (const auto& name : AllTableNames()) EXPECT_TRUE(TableExists(db(), name)) << name;
  auto row = db().QueryRow("SELECT id, version, compatible_from, written_by, written_at FROM schema_versions");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].As<int64_t>(), 1);
  EXPECT_EQ((*row)[1].As<int64_t>(), 1);
  EXPECT_EQ((*row)[2].As<int64_t>(), 1);
  EXPECT_EQ((*row)[3].As<std::string>(), "v1.2.3");
  EXPECT_EQ((*row)[4].As<Time>().UnixMilli(), clock_.Now().UnixMilli());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM schema_versions"), 1);

  // Every one-shot step that can run on a fresh database has left its marker.
  for (const auto& marker : {kMarkerArticleStories, kMarkerSiteLanguageSuggestions, kMarkerArticleRetiredIDs,
                             kMarkerArticleStoryLanguageRetired, kMarkerArticleSlugIndexPerLanguage}) {
    EXPECT_TRUE(markerApplied(db(), marker)) << marker;
  }
  // These two markers must still be missing: a first start may not record their steps as done.
  EXPECT_FALSE(markerApplied(db(), kMarkerLegacyUserRoles));
  EXPECT_FALSE(markerApplied(db(), kMarkerInviteRoles));
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_story_lang"));
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_site_slug"));
  EXPECT_TRUE(IndexExists(db(), "images", "idx_images_path"));
}

TEST_P(Prepare_, SecondStartRewritesOnlyTheVersionRow) {
  Run();
  std::vector<std::string> tables = AllTableNames();
  // The version row is meant to change on every migrating start, so its table is left out of the
  // comparison and checked separately below.
  tables.erase(std::find(tables.begin(), tables.end(), "schema_versions"));
  const auto before = testing::Snapshot(db(), tables);
  // Moving the clock makes the second written_at differ from the first; otherwise an unchanged row
  // would pass as a rewritten one.
  clock_.Advance(std::chrono::hours(1));
  const SchemaOutcome outcome = Prepare(
      db(), "https://example.org", "v1.2.4", [] { return std::string(); }, clock_);
  EXPECT_EQ(outcome.From, 1u);
  EXPECT_EQ(outcome.To, 1u);
  EXPECT_TRUE(outcome.Migrated);
  EXPECT_EQ(outcome.BackupPath, "");
  EXPECT_EQ(testing::Snapshot(db(), tables), before);
  auto row = db().QueryRow("SELECT written_by, written_at FROM schema_versions WHERE id = 1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].As<std::string>(), "v1.2.4");
  EXPECT_EQ((*row)[1].As<Time>().UnixMilli(), clock_.Now().UnixMilli());
  // A further run has no table work to report, so the second start left the schema complete.
  EXPECT_EQ(MigrateTables(db()), std::vector<std::string>{});
}

// Stored version 2 is above the supported 1, but compatible_from 1 is not, so Prepare returns
// before Migrate. Only the version table exists beforehand, which is why a users table afterwards
// would prove a migration.
TEST_P(Prepare_, NewerCompatibleDatabaseIsLeftAlone) {
  CreateTable("schema_versions");
  db().Exec("INSERT INTO schema_versions (id, version, compatible_from, written_by, written_at) VALUES (1, 2, 1, ?, ?)",
            {"v9", Time::FromCivil(2030, 1, 1)});
  const auto before = testing::Snapshot(db(), {"schema_versions"});
  const SchemaOutcome outcome = Run();
  EXPECT_EQ(outcome.From, 2u);
  EXPECT_EQ(outcome.To, 2u);
  EXPECT_TRUE(outcome.NewerCompatible);
  EXPECT_FALSE(outcome.Migrated);
  EXPECT_FALSE(TableExists(db(), "users"));
  EXPECT_EQ(testing::Snapshot(db(), {"schema_versions"}), before);
}

// Here compatible_from 2 is above the supported 1, so Prepare throws before it touches any table.
TEST_P(Prepare_, NewerIncompatibleDatabaseIsRefused) {
  CreateTable("schema_versions");
  db().Exec("INSERT INTO schema_versions (id, version, compatible_from, written_by, written_at) VALUES (1, 3, 2, ?, ?)",
            {"v3.0.0", Time::FromCivil(2030, 1, 1)});
  try {
    Run();
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    const auto* tooNew = errors::As<SchemaTooNewError>(e);
    ASSERT_NE(tooNew, nullptr);
    EXPECT_EQ(tooNew->Stored, 3u);
    EXPECT_EQ(tooNew->CompatibleFrom, 2u);
    EXPECT_EQ(tooNew->WrittenBy, "v3.0.0");
    EXPECT_EQ(tooNew->Supported, 1u);
    EXPECT_EQ(e.Text(),
              "the database has schema version 3 (written by Kestrune v3.0.0), which needs a binary that supports "
              "schema 2 or later; this binary supports schema 1. Upgrade Kestrune, or restore a backup taken before "
              "the upgrade");
  }
  EXPECT_FALSE(TableExists(db(), "users"));
}

// users without a version row: data from before schema versioning.
TEST_P(Prepare_, UnversionedDatabaseIsBackedUpBeforeAnyChange) {
  CreateTable("users");
  db().Exec("INSERT INTO users (username, password, email) VALUES ('ann', 'h', 'a@x.org')");
  // Starts as true so that a backup that is never called fails the check below. The migration
  // creates roles, so finding it missing inside the callback proves that the backup came first.
  bool sawRoles = true;
  const SchemaOutcome outcome = Run([&]() -> std::string {
    sawRoles = TableExists(db(), "roles");
    return "/data/backups/kestrune-20250314T091502.042000000Z.db";
  });
  EXPECT_FALSE(sawRoles);
  EXPECT_EQ(outcome.From, 0u);
  EXPECT_EQ(outcome.To, 1u);
  EXPECT_EQ(outcome.BackupPath, "/data/backups/kestrune-20250314T091502.042000000Z.db");
  EXPECT_TRUE(outcome.Migrated);
  EXPECT_TRUE(TableExists(db(), "roles"));
}

TEST_P(Prepare_, FailedBackupChangesNothing) {
  CreateTable("users");
  CreateTable("schema_versions");  // a table without its row counts as unversioned
  try {
    Run([]() -> std::string { throw errors::New("disk full"); });
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, errPreMigrationBackup));
    // The joined error keeps both parts, one on each line: the fixed text first, then the cause.
    EXPECT_EQ(e.Text(), "could not back the database up before migrating it; nothing was changed\ndisk full");
  }
  EXPECT_FALSE(TableExists(db(), "roles"));
  EXPECT_FALSE(TableExists(db(), "articles"));
}

// The same empty version table as in the test above, but without users: that alone turns the case
// from unversioned to fresh, and no backup is taken.
TEST_P(Prepare_, VersionTableWithoutRowAndWithoutUsersIsFresh) {
  CreateTable("schema_versions");
  const SchemaOutcome outcome = Run();
  EXPECT_EQ(backups_, 0);
  EXPECT_EQ(outcome.From, 0u);
  EXPECT_EQ(outcome.BackupPath, "");
}

TEST_P(Prepare_, LongBuildVersionIsCut) {
  // The null backup is never called, because a fresh database skips that step. Of the 80
  // characters the column takes 64.
  Prepare(db(), "https://example.org", std::string(80, 'v'), nullptr, clock_);
  auto row = db().QueryRow("SELECT written_by FROM schema_versions");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].As<std::string>(), std::string(64, 'v'));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Prepare_, ::testing::ValuesIn(testing::AllDialects()), testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
