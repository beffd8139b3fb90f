/*
 * Runs the migration on real databases of each dialect and reads the outcome back from their
 * catalogues. The fixture opens a test database for each case. Several cases build an older shape
 * of a table by editing a copy of its declaration, insert rows, migrate to the real declaration
 * and check that the rows survived. They then migrate again and expect no statements, since a
 * difference that never settles would alter the table at every start. The remaining cases cover
 * the image index, the markers and the MySQL change counters.
 */
#include "internal/infrastructure/persistence/database/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/models/ddl.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

using testing::CountRows;
using testing::TestDatabase;

// The parameter is the dialect name that TestDatabase::Open takes. A case may call db() only
// because SetUp has filled t_.
class MigrateTables_ : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    // A skip in SetUp keeps the test body from running, so a null t_ is never dereferenced.
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
  }
  const sql::DB& db() { return t_->db(); }
  std::unique_ptr<TestDatabase> t_;
};

// Asks the same question as HasUniqueConstraint, which is local to migrate.cpp and cannot be
// called from here. On SQLite the constraint may stand in the CREATE statement, if it was made
// with the table, or as an index of its own, if it was added later.
bool UniqueConstraintExists(const sql::DB& db, const std::string& table, const std::string& name) {
  if (db.dialect() != sql::Dialect::kSQLite) return IndexExists(db, table, name);
  auto row = db.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return (row && (*row)[0].As<std::string>().find(name) != std::string::npos) || IndexExists(db, table, name);
}

// Compares the declaration with the catalogue piece by piece, so a column or index that the DDL
// forgets shows up by name.
TEST_P(MigrateTables_, CreatesEveryDeclaredTableOnceAndThenNothing) {
  const auto first = MigrateTables(db());
  EXPECT_FALSE(first.empty());
  for (const auto& table : models::Tables()) {
    SCOPED_TRACE(table.name);
    EXPECT_TRUE(TableExists(db(), table.name));
    for (const auto& c : table.columns) {
      EXPECT_TRUE(ColumnExists(db(), table.name, c.name)) << c.name;
      if (c.unique) {
        EXPECT_TRUE(UniqueConstraintExists(db(), table.name, models::UniqueConstraintName(table, c))) << c.name;
      }
    }
    for (const auto& index : table.indexes) EXPECT_TRUE(IndexExists(db(), table.name, index.name)) << index.name;
  }
  // An empty second run proves that types, defaults and nullability read back from this dialect
  // compare equal to the declaration.
  EXPECT_EQ(MigrateTables(db()), std::vector<std::string>{});
}

TEST_P(MigrateTables_, UnknownTablesAndColumnsAreAnsweredFalse) {
  // The database starts empty, so these two ask about a table that does not exist and must get
  // false instead of an error.
  EXPECT_FALSE(TableExists(db(), "articles"));
  EXPECT_FALSE(ColumnExists(db(), "articles", "id"));
  MigrateTable(db(), *models::FindTable("articles"));
  EXPECT_TRUE(ColumnExists(db(), "articles", "id"));
  // Now the table exists, so the false comes from the column lookup and not from the table check.
  EXPECT_FALSE(ColumnExists(db(), "articles", "role"));
  EXPECT_FALSE(IndexExists(db(), "articles", "idx_articles_nothing"));
}

// A table as an older build left it: columns missing, one column nullable
// that is now NOT NULL, one text shorter, an index missing, a column that is
// no longer declared. The migration completes it, keeps the rows and the old
// column, and a second run changes nothing.
TEST_P(MigrateTables_, CompletesATableOfAnOlderBuild) {
  const models::Table& declared = *models::FindTable("articles");
  const auto dialect = db().dialect();
  models::Table older = declared;
  std::vector<models::Column> columns;
  // Columns are copied by value, so the edits leave the declaration intact for the migration
  // below.
  for (auto c : declared.columns) {
    // These four will be found missing and have to be added to a table that holds a row.
    if (c.name == "lang" || c.name == "story_id" || c.name == "retired_id" || c.name == "schedule_api_key_id") continue;
    // Nullable and without a default, so the migration has to change both on an existing column.
    if (c.name == "source_revision") {
      c.nullable = true;
      c.defaultValue = {};
    }
    // Shorter than declared, so the column differs in size alone. The title inserted below has 12
    // characters and fits.
    if (c.name == "seo_title") c.size = 60;
    columns.push_back(c);
  }
  // Has no counterpart in the declaration, to show that the migration keeps such a column and its
  // content.
  models::Column legacy;
  legacy.name = "legacy_note";
  legacy.type = models::Type::Str;
  legacy.size = 20;
  legacy.nullable = true;
  columns.push_back(legacy);
  older.columns = columns;
  // The older build lacked the schedule index, the list's order and count
  // indexes, and any index over the columns it did not have yet.
  const std::vector<std::string> added = {"idx_articles_schedule_publish_at", "idx_articles_online_order",
                                          "idx_articles_live_order", "idx_articles_order", "idx_articles_counts"};
  // Besides the named indexes this drops each one with at least one column that the older table
  // lacks, because creating it there would fail.
  std::erase_if(older.indexes, [&](const models::Index& index) {
    if (std::find(added.begin(), added.end(), index.name) != added.end()) return true;
    return std::any_of(index.columns.begin(), index.columns.end(), [&](const std::string& column) {
      return std::none_of(columns.begin(), columns.end(), [&](const models::Column& c) { return c.name == column; });
    });
  });
  for (const auto& s : models::CreateTableStatements(dialect, older)) db().Exec(s);
  // The revision is 3, not the default 0, so that a migration that lost the value would be
  // noticed.
  db().Exec("INSERT INTO articles (title, is_online, seo_title, source_revision, legacy_note) VALUES (?, ?, ?, ?, ?)",
            {"Old", true, "An old title", 3, "kept"});

  const auto ran = MigrateTable(db(), declared);
  EXPECT_FALSE(ran.empty());
  for (const auto& index : added) EXPECT_TRUE(IndexExists(db(), "articles", index)) << index;
  // These are not in the list above: each was either kept in the older table or dropped along with
  // a missing column, and has to stand in both cases.
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_listing"));
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_story_live"));
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_site_live"));
  // The table holds a single row, so no WHERE is needed.
  auto row = db().QueryRow(
      "SELECT title, is_online, seo_title, source_revision, legacy_note, lang, story_id, retired_id, "
      "schedule_api_key_id FROM articles");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].As<std::string>(), "Old");
  EXPECT_TRUE((*row)[1].As<bool>());
  EXPECT_EQ((*row)[2].As<std::string>(), "An old title");
  EXPECT_EQ((*row)[3].As<int64_t>(), 3);
  EXPECT_EQ((*row)[4].As<std::string>(), "kept");
  // The added columns are filled in the old row with an empty string or 0, not with NULL.
  EXPECT_EQ((*row)[5].As<std::string>(), "");
  EXPECT_EQ((*row)[6].As<int64_t>(), 0);
  EXPECT_EQ((*row)[7].As<int64_t>(), 0);
  EXPECT_EQ((*row)[8].As<int64_t>(), 0);

  // The column is NOT NULL now, with its default.
  EXPECT_THROW(db().Exec("INSERT INTO articles (title, source_revision) VALUES (?, ?)", {"x", nullptr}),
               platform::errors::Error);
  // Leaves source_revision out, so the row gets 0. The old row has 3 and the refused one was not
  // stored, which makes the count 1.
  db().Exec("INSERT INTO articles (title) VALUES (?)", {"y"});
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE source_revision = 0"), 1);
  EXPECT_EQ(MigrateTable(db(), declared), std::vector<std::string>{});
}

// Unique constraints and NOT NULL columns without a default added to a table
// that already holds rows.
TEST_P(MigrateTables_, AddsUniqueConstraintsAndRequiredColumnsToFilledTables) {
  const models::Table& declared = *models::FindTable("users");
  models::Table older = declared;
  older.columns.clear();
  for (auto c : declared.columns) {
    // Left out so that they must be added to rows that have no value for them.
    if (c.name == "password" || c.name == "role_id" || c.name == "verification_code") continue;
    // The older table starts with no unique constraint at all, so each one has to be added over
    // existing rows.
    c.unique = false;
    older.columns.push_back(c);
  }
  older.indexes.clear();
  for (const auto& s : models::CreateTableStatements(db().dialect(), older)) db().Exec(s);
  // Usernames and emails differ, so their constraints can be added. Neither row sets a reset or
  // verification code, and a unique constraint accepts repeated NULLs.
  db().Exec("INSERT INTO users (username, email) VALUES (?, ?), (?, ?)", {"ann", "a@x.org", "bob", "b@x.org"});

  MigrateTable(db(), declared);
  // Both old rows get an empty password, since the column is required and has no default of its
  // own.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM users WHERE password = ''"), 2);
  for (const auto& name :
       {"uni_users_username", "uni_users_password_reset_code", "uni_users_email", "uni_users_verification_code"}) {
    EXPECT_TRUE(UniqueConstraintExists(db(), "users", name)) << name;
  }
  EXPECT_TRUE(IndexExists(db(), "users", "idx_users_role_id"));
  // The email is new and only the username repeats, so the refusal comes from the constraint on
  // username.
  EXPECT_THROW(db().Exec("INSERT INTO users (username, password, email) VALUES (?, ?, ?)", {"ann", "p", "c@x.org"}),
               platform::errors::Error);
  EXPECT_EQ(MigrateTable(db(), declared), std::vector<std::string>{});
}

// The invites of a schema-1 database from before code digests: the column
// and its index are added, the stored invite keeps its hash and no digest.
TEST_P(MigrateTables_, InvitesGainTheCodeDigestAndItsIndex) {
  const models::Table& declared = *models::FindTable("invites");
  models::Table older = declared;
  // The index goes with its column, since the older table could not be created with an index over
  // a column it lacks.
  std::erase_if(older.columns, [](const models::Column& c) { return c.name == "code_digest"; });
  std::erase_if(older.indexes, [](const models::Index& i) { return i.name == "idx_invites_code_digest"; });
  for (const auto& s : models::CreateTableStatements(db().dialect(), older)) db().Exec(s);
  db().Exec("INSERT INTO invites (email, hashed_code, invited_by) VALUES (?, ?, ?)", {"i@x.org", "$2a$12$old", 1});

  MigrateTable(db(), declared);
  EXPECT_TRUE(ColumnExists(db(), "invites", "code_digest"));
  EXPECT_TRUE(IndexExists(db(), "invites", "idx_invites_code_digest"));
  // An old invite must show NULL and not an empty string, so that it can be told from one with a
  // digest.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM invites WHERE hashed_code = '$2a$12$old' AND code_digest IS NULL"),
            1);
  // A value of 64 characters has to fit the added column.
  db().Exec("INSERT INTO invites (email, hashed_code, invited_by, code_digest) VALUES (?, ?, ?, ?)",
            {"j@x.org", "h", 1, std::string(64, 'f')});
  EXPECT_EQ(MigrateTable(db(), declared), std::vector<std::string>{});
}

TEST_P(MigrateTables_, ImagePathIndex) {
  // MigrateTable alone does not create this index; the call after it does. The second call would
  // throw if the check missed the index, as CREATE INDEX runs there without IF NOT EXISTS.
  MigrateTable(db(), *models::FindTable("images"));
  ensureImagePathIndex(db());
  EXPECT_TRUE(IndexExists(db(), "images", "idx_images_path"));
  ensureImagePathIndex(db());  // present: nothing to do
  // sub_part is the number of leading characters MySQL indexes, and it exists only in MySQL's
  // catalogue.
  if (db().dialect() == sql::Dialect::kMySQL) {
    auto row = db().QueryRow(
        "SELECT sub_part FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'images' "
        "AND index_name = 'idx_images_path'");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].As<int64_t>(), 191);
  }
}

TEST_P(MigrateTables_, Markers) {
  MigrateTable(db(), *models::FindTable("migration_markers"));
  // A fake clock stands still, so the stored time can be compared exactly at the end.
  platform::timeutil::FakeClock clock(platform::timeutil::Time::FromCivil(2024, 5, 1, 10));
  EXPECT_FALSE(markerApplied(db(), "article_stories"));
  applyMarker(db(), "article_stories", clock);
  EXPECT_TRUE(markerApplied(db(), "article_stories"));
  // Recording one step must not make another look done.
  EXPECT_FALSE(markerApplied(db(), "article_retired_ids"));
  // The name is the primary key.
  EXPECT_THROW(applyMarker(db(), "article_stories", clock), platform::errors::Error);
  auto row = db().QueryRow("SELECT applied_at FROM migration_markers WHERE name = ?", {"article_stories"});
  ASSERT_TRUE(row);
  // The refused second insert left the first row and its time in place.
  EXPECT_EQ((*row)[0].As<platform::timeutil::Time>(), clock.Now());
}

// On MySQL every declared table raises the change counters on each of its
// writes, twice made or once: a table without its triggers would leave
// answers read from it kept past its changes.
TEST_P(MigrateTables_, EveryTableRaisesTheChangeCountersOnMySQL) {
  // The tables have to exist before the triggers can be attached to them.
  MigrateTables(db());
  ensureChangeCounters(db());
  // On the other dialects the function returns before it creates anything, so even the counter
  // table must be absent.
  if (db().dialect() != sql::Dialect::kMySQL) {
    EXPECT_FALSE(TableExists(db(), kChangeCountersTable)) << "only MySQL counts its changes";
    return;
  }
  // A start after an earlier version, which counted the logs too.
  db().Exec(
      "CREATE TRIGGER audit_events_changed_insert AFTER INSERT ON audit_events FOR EACH ROW "
      "UPDATE data_changes SET n = n + 1 WHERE slot = CONNECTION_ID() % 64");
  // This run finds the triggers of the first one in place and has only the planted audit_events
  // trigger to drop.
  ensureChangeCounters(db());
  std::set<std::pair<std::string, std::string>> found;
  for (auto rows = db().Query("SELECT event_object_table, event_manipulation FROM information_schema.triggers "
                              "WHERE trigger_schema = DATABASE() AND action_timing = 'AFTER'");
       rows.Next();) {
    found.emplace(rows[0].As<std::string>(), rows[1].As<std::string>());
  }
  size_t counted = 0;
  std::set<std::string> logs;
  for (const auto& table : models::Tables()) {
    if (table.uncounted) logs.insert(table.name);
    counted += table.uncounted ? 0 : 1;
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      // Counted tables need all three triggers, and uncounted ones must have none, the planted one
      // included.
      EXPECT_EQ(found.count({table.name, event}), table.uncounted ? 0u : 1u) << table.name << " " << event;
    }
  }
  // The total also rules out triggers on tables that are not declared, which the loop above would
  // not look at.
  EXPECT_EQ(found.size(), counted * 3);
  // Names the uncounted tables outright, so marking another one as uncounted has to be repeated
  // here.
  EXPECT_EQ(logs, (std::set<std::string>{"audit_events", "history_versions", "webhook_deliveries"}));
  // Two runs still leave one row for each slot, because the second INSERT IGNORE skips them all.
  EXPECT_EQ(CountRows(db(), "SELECT COUNT(*) FROM data_changes"), kChangeCounterSlots);
  // Summed over all slots, since the connection that writes decides which slot is raised.
  auto sum = [&] { return db().QueryRow("SELECT SUM(n) FROM data_changes")->Values()[0].As<int64_t>(); };
  const int64_t before = sum();
  // Two inserts in one transaction must raise the sum by 2: the counters follow rows, not commits.
  db().Transaction([](const sql::DB& tx) {
    tx.Exec("INSERT INTO migration_markers (name, applied_at) VALUES (?, ?)",
            {"a", platform::timeutil::DefaultClock()->Now()});
    tx.Exec("INSERT INTO migration_markers (name, applied_at) VALUES (?, ?)",
            {"b", platform::timeutil::DefaultClock()->Now()});
  });
  EXPECT_EQ(sum(), before + 2) << "one for each row written";
  // One statement that deletes two rows fires the trigger twice, which takes the sum from before +
  // 2 to before + 4.
  db().Exec("DELETE FROM migration_markers WHERE name IN (?, ?)", {"a", "b"});
  EXPECT_EQ(sum(), before + 4);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MigrateTables_, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
