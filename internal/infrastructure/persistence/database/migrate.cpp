/*
 * Compares what the database catalogue says with the declared table models and runs the DDL that
 * closes the gap. ReadTable turns each dialect's catalogue into one TableState, MigrateTable diffs
 * that snapshot against a models::Table, and the functions in models supply the statement text. On
 * MySQL, ensureChangeCounters then puts triggers on the finished tables. Migrate fixes the order
 * of it all, because later steps rely on tables and columns that earlier ones create.
 */
#include "internal/infrastructure/persistence/database/migrate.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/infrastructure/persistence/database/backfills.h"
#include "internal/infrastructure/persistence/database/classify.h"
#include "internal/infrastructure/persistence/database/seeds.h"
#include "internal/infrastructure/persistence/models/ddl.h"
#include "platform/compiler/warnings.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::persistence::database {

namespace errors = platform::errors;
using models::Dialect;

namespace {

Dialect DialectOf(const sql::DB& db) { return db.dialect(); }

// A query that yields no row counts as 0, so callers can test the result with > 0 and need no case
// of their own.
int64_t Count(const sql::DB& db, std::string_view query, std::initializer_list<sql::Value> args) {
  auto row = db.QueryRow(query, args);
  return row ? (*row)[0].As<int64_t>() : 0;
}

// What the catalogue says about one table.
struct TableState {
  std::vector<models::ColumnState> columns;
  std::set<std::string> indexes;  // index names, unique constraints included
  // SQLite only: the stored CREATE statements.
  std::string tableSQL;
  // The same columns as above in the form SQLiteRebuild takes, with a notNull flag in place of a
  // nullable one.
  std::vector<models::SQLiteExistingColumn> sqliteColumns;
  // Holds only the indexes that have a CREATE statement to repeat, so it can be shorter than the
  // name set above.
  std::vector<models::SQLiteExistingIndex> sqliteIndexes;

  // The name must match exactly. The pointer leads into columns and dies when the state is read
  // anew.
  const models::ColumnState* Find(std::string_view name) const {
    for (const auto& c : columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
};

// Takes a snapshot that later DDL does not update. A table that does not exist gives an empty
// state and no error, which is what lets IndexExists ask without checking the table first.
TableState ReadTable(const sql::DB& db, std::string_view table) {
  TableState s;
  switch (DialectOf(db)) {
    case Dialect::kSQLite: {
      for (auto rows = db.Query("PRAGMA table_info(" + db.QuoteIdent(table) + ")"); rows.Next();) {
        const auto name = rows[1].As<std::string>();
        const auto type = rows[2].As<std::string>();
        const bool notNull = rows[3].As<int64_t>() != 0;
        const auto def = rows[4].As<std::optional<std::string>>();
        s.columns.push_back({name, type, !notNull, def});
        s.sqliteColumns.push_back({name, type, notNull, def});
      }
      for (auto rows = db.Query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", {table});
           rows.Next();) {
        const auto name = rows[0].As<std::string>();
        s.indexes.insert(name);
        // SQLite stores NULL as the sql of the indexes it makes for table constraints. Their names
        // still count as present, but they are left out of the rebuild list because they come back
        // with the constraint itself.
        if (auto sql = rows[1].As<std::optional<std::string>>()) s.sqliteIndexes.push_back({name, *sql});
      }
      if (auto row = db.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table})) {
        s.tableSQL = (*row)[0].As<std::optional<std::string>>().value_or("");
      }
      break;
    }
    case Dialect::kMySQL: {
      // column_type carries the length, as in varchar(60), where data_type would say only varchar
      // and hide a difference in size.
      for (auto rows =
               db.Query("SELECT column_name, column_type, is_nullable, column_default FROM information_schema.columns "
                        "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position",
                        {table});
           rows.Next();) {
        s.columns.push_back({rows[0].As<std::string>(), rows[1].As<std::string>(), rows[2].As<std::string>() == "YES",
                             rows[3].As<std::optional<std::string>>()});
      }
      // The statistics view has a row for each column of an index, so an index over two columns
      // would come back twice without DISTINCT.
      for (auto rows = db.Query("SELECT DISTINCT index_name FROM information_schema.statistics "
                                "WHERE table_schema = DATABASE() AND table_name = ?",
                                {table});
           rows.Next();) {
        s.indexes.insert(rows[0].As<std::string>());
      }
      break;
    }
    case Dialect::kPostgres: {
      for (auto rows =
               db.Query("SELECT column_name, data_type, character_maximum_length, is_nullable, column_default "
                        "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = ? "
                        "ORDER BY ordinal_position",
                        {table});
           rows.Next();) {
        // PostgreSQL reports the length apart from the type, so the two are joined here: character
        // varying with length 60 becomes character varying(60). A NULL length leaves the type as
        // it is.
        std::string type = rows[1].As<std::string>();
        KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
        if (auto length = rows[2].As<std::optional<int64_t>>()) type += "(" + std::to_string(*length) + ")";
        KESTRUNE_GCC12_STRING_RESTRICT_END
        s.columns.push_back({rows[0].As<std::string>(), type, rows[3].As<std::string>() == "YES",
                             rows[4].As<std::optional<std::string>>()});
      }
      for (auto rows = db.Query(
               "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ?", {table});
           rows.Next();) {
        s.indexes.insert(rows[0].As<std::string>());
      }
      break;
    }
  }
  return s;
}

// MySQL and PostgreSQL back a unique constraint with an index of the same name, so the name set
// answers for them. On SQLite the set answers for a unique index created on its own.
bool HasUniqueConstraint(Dialect dialect, const TableState& s, const std::string& name) {
  if (s.indexes.count(name)) return true;
  // SQLite names the index of a table constraint itself (sqlite_autoindex_...);
  // the constraint's name survives only in the table's CREATE statement.
  return dialect == Dialect::kSQLite && s.tableSQL.find(name) != std::string::npos;
}

}  // namespace

bool TableExists(const sql::DB& db, std::string_view table) {
  switch (DialectOf(db)) {
    case Dialect::kSQLite:
      return Count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}) > 0;
    case Dialect::kMySQL:
      return Count(db,
                   "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ? "
                   "AND table_type = 'BASE TABLE'",
                   {table}) > 0;
    case Dialect::kPostgres:
      return Count(db,
                   "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() AND "
                   "table_name = ? AND table_type = 'BASE TABLE'",
                   {table}) > 0;
  }
  return false;
}

// The table check also keeps views out: the column catalogues list a view's columns too, while
// TableExists accepts only real tables.
bool ColumnExists(const sql::DB& db, std::string_view table, std::string_view column) {
  if (!TableExists(db, table)) return false;
  return ReadTable(db, table).Find(column) != nullptr;
}

bool IndexExists(const sql::DB& db, std::string_view table, std::string_view index) {
  return ReadTable(db, table).indexes.count(std::string(index)) > 0;
}

// A missing table is created whole. Otherwise columns come first, then unique constraints, then
// indexes, since the last two may name columns added just before. Apart from the SQLite rebuild
// there is no surrounding transaction here: when a statement throws, the next run reads the
// catalogue again and goes on from what it finds.
std::vector<std::string> MigrateTable(const sql::DB& db, const models::Table& table) {
  const Dialect d = DialectOf(db);
  std::vector<std::string> ran;
  // The handle is a parameter so that the rebuild can pass its transaction. A statement is
  // recorded only after it ran, so one that throws is never listed.
  auto exec = [&](const sql::DB& on, const std::string& statement) {
    on.Exec(statement);
    ran.push_back(statement);
  };

  if (!TableExists(db, table.name)) {
    // These statements have to bring the unique constraints and indexes too, because the return
    // skips the loops that would add them.
    for (const auto& statement : models::CreateTableStatements(d, table)) exec(db, statement);
    return ran;
  }

  TableState state = ReadTable(db, table.name);
  std::vector<const models::Column*> missing;
  std::vector<std::pair<const models::Column*, models::ColumnDiff>> differing;
  // Only declared columns are walked. A column that exists without a declaration lands in neither
  // list, so nothing here asks for its removal.
  for (const auto& c : table.columns) {
    const models::ColumnState* existing = state.Find(c.name);
    if (!existing) {
      missing.push_back(&c);
      continue;
    }
    const models::ColumnDiff diff = models::CompareColumn(d, c, *existing);
    if (diff.Any()) differing.emplace_back(&c, diff);
  }

  if (d == Dialect::kSQLite) {
    // SQLite's ALTER TABLE cannot change a column's type or default, so one differing column is
    // enough to rebuild the table. So is one missing column that cannot be added in place. The
    // rebuild then covers both lists at once; with two missing columns that can both be added and
    // nothing differing, the flag stays false.
    bool rebuild = !differing.empty();
    for (const auto* c : missing) rebuild = rebuild || !models::SQLiteCanAddColumn(*c);
    if (rebuild) {
      const auto statements = models::SQLiteRebuild(table, state.sqliteColumns, state.sqliteIndexes);
      // The rebuild replaces the table in several statements, so they share one transaction: a
      // failure halfway must not leave the rows in a half-built table.
      db.Transaction([&](const sql::DB& tx) {
        for (const auto& statement : statements) exec(tx, statement);
      });
      // The rebuild changed the table and its indexes. Judged by the old snapshot, the loops below
      // could create an index that already stands or miss one that is gone.
      state = ReadTable(db, table.name);
    } else {
      for (const auto* c : missing) {
        for (const auto& statement : models::AddColumn(d, table, *c)) exec(db, statement);
      }
    }
  } else {
    for (const auto* c : missing) {
      for (const auto& statement : models::AddColumn(d, table, *c)) exec(db, statement);
    }
    // MySQL and PostgreSQL can alter a column in place, so differing columns need no rebuild here.
    for (const auto& [c, diff] : differing) {
      for (const auto& statement : models::AlterColumn(d, table, *c, diff)) exec(db, statement);
    }
  }

  // The database refuses a unique constraint over rows that already hold duplicates, and that
  // error ends the migration.
  for (const auto& c : table.columns) {
    if (c.unique && !HasUniqueConstraint(d, state, models::UniqueConstraintName(table, c))) {
      exec(db, models::AddUniqueConstraint(d, table, c));
    }
  }
  // Indexes are matched by name alone. A declaration that changes an index's columns but keeps its
  // name has no effect on a database that already has it.
  for (const auto& index : table.indexes) {
    if (!state.indexes.count(index.name)) exec(db, models::CreateIndex(d, table, index));
  }
  return ran;
}

// An error in one table leaves the tables after it untouched. An empty result means that every
// table already matched.
std::vector<std::string> MigrateTables(const sql::DB& db) {
  std::vector<std::string> ran;
  for (const auto& table : models::Tables()) {
    auto statements = MigrateTable(db, table);
    ran.insert(ran.end(), statements.begin(), statements.end());
  }
  return ran;
}

// Needs the migration_markers table, which an empty database has only after MigrateTables.
bool markerApplied(const sql::DB& db, std::string_view name) {
  return Count(db, "SELECT count(*) FROM migration_markers WHERE name = ?", {name}) > 0;
}

// A plain INSERT on a primary key: recording the same name twice throws, so a step asks
// markerApplied first.
void applyMarker(const sql::DB& db, std::string_view name, const timeutil::Clock& clock) {
  db.Exec("INSERT INTO migration_markers (name, applied_at) VALUES (?, ?)", {name, clock.Now()});
}

// The name is looked up through kImagePathIndex but written out in the statements. The two must
// stay equal, or the check would miss the index and the next start would fail on creating it
// again.
void ensureImagePathIndex(const sql::DB& db) {
  if (IndexExists(db, "images", models::kImagePathIndex)) return;
  if (DialectOf(db) == Dialect::kMySQL) {
    // MySQL does not index an unbounded text column without a prefix length; the other dialects
    // take the whole value.
    db.Exec("CREATE INDEX idx_images_path ON images (path(191))");
  } else {
    db.Exec("CREATE INDEX idx_images_path ON images (path)");
  }
}

namespace {

// The refusals of a server that does not let this account create triggers:
// no TRIGGER privilege on the table, no SUPER while binary logging is on.
constexpr int kTriggerRefusals[] = {1142, 1227, 1419};

}  // namespace

// Must run after MigrateTables, since the triggers hang on the declared tables. It creates the
// counter table, fills its slots, creates the triggers, reads them back, and only then calls
// CountChangesIn. Each earlier return leaves that call out, so answers are never kept under
// counters that miss some writes.
void ensureChangeCounters(const sql::DB& db) {
  if (DialectOf(db) != Dialect::kMySQL) return;
  const std::string counters = db.QuoteIdent(kChangeCountersTable);
  db.Exec("CREATE TABLE IF NOT EXISTS " + counters + " (slot SMALLINT NOT NULL PRIMARY KEY, n BIGINT NOT NULL) " +
          std::string(models::kMySQLTableOptions));
  // Builds the rows (0, 0), (1, 0) and so on up to (63, 0). Every slot needs its row: the triggers
  // only UPDATE, so a connection whose slot is absent would change nothing. Connection 130, for
  // example, raises slot 130 % 64 = 2.
  std::string slots;
  for (int slot = 0; slot < kChangeCounterSlots; slot++) {
    slots += (slot ? ", (" : "(") + std::to_string(slot) + ", 0)";
  }
  // IGNORE skips the slots that exist, so a restart keeps their counts instead of setting them
  // back to 0.
  db.Exec("INSERT IGNORE INTO " + counters + " (slot, n) VALUES " + slots);
  // Each connection raises a counter of its own (by its id), so that
  // writers on different connections do not wait for one another's commit
  // on one row.
  const std::string raise = " FOR EACH ROW UPDATE " + counters + " SET n = n + 1 WHERE slot = CONNECTION_ID() % " +
                            std::to_string(kChangeCounterSlots);
  // The triggers that stand, by table and event, as the server lists them.
  auto standing = [&] {
    std::set<std::pair<std::string, std::string>> found;
    for (auto rows = db.Query(
             "SELECT event_object_table, event_manipulation, action_statement FROM information_schema.triggers "
             "WHERE trigger_schema = DATABASE() AND action_timing = 'AFTER'");
         rows.Next();) {
      // Triggers that do not mention the counter table belong to something else and must not pass
      // for ours.
      if (rows[2].As<std::string>().find(std::string(kChangeCountersTable)) == std::string::npos) continue;
      found.emplace(rows[0].As<std::string>(), rows[1].As<std::string>());
    }
    return found;
  };
  size_t missing = 0;
  try {
    // Twice at most: another process starting at the same time creates the
    // same triggers, and what stands is read back rather than trusted.
    for (int round = 0; round < 2; round++) {
      // The first round creates what is missing and the second only counts. On a new database the
      // first finds three missing for each counted table and the second finds none; on one that is
      // up to date the first round already ends the loop.
      const auto found = standing();
      missing = 0;
      for (const auto& table : models::Tables()) {
        for (const std::string_view event : {"INSERT", "UPDATE", "DELETE"}) {
          std::string name = table.name + "_changed_";
          // Gives names such as articles_changed_insert. The cast to unsigned char is needed
          // because tolower is undefined for negative values.
          for (const char c : event) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const bool stands = found.count({table.name, std::string(event)}) != 0;
          // An uncounted table never adds to missing, whether or not it had a trigger to drop.
          if (table.uncounted) {
            // Made by an earlier version, which counted every table.
            if (stands && round == 0) db.Exec("DROP TRIGGER IF EXISTS " + db.QuoteIdent(name));
            continue;
          }
          // A standing trigger is kept without comparing its body, so a change to the text of
          // raise does not reach databases that already have the triggers.
          if (stands) continue;
          missing++;
          if (round == 1) continue;
          // IF NOT EXISTS lets a process that lost the race to another one carry on.
          db.Exec("CREATE TRIGGER IF NOT EXISTS " + db.QuoteIdent(name) + " AFTER " + std::string(event) + " ON " +
                  db.QuoteIdent(table.name) + raise);
        }
      }
      if (missing == 0) break;
    }
  } catch (const errors::Error& e) {
    // A server that refuses triggers to this account still serves it as
    // before, only without kept answers: a start that used to work must not
    // fail for a speed-up.
    const sql::DBError* refused = detail::FindDBError(e, Dialect::kMySQL);
    // Only the listed refusals are tolerated. Any other failure, such as a lost connection, still
    // ends the start.
    if (!refused || std::find(std::begin(kTriggerRefusals), std::end(kTriggerRefusals), refused->code()) ==
                        std::end(kTriggerRefusals)) {
      throw;
    }
    platform::log::Println("WARNING: answers are not kept on this MySQL server, which refused the change triggers (" +
                           e.Text() +
                           "): grant the account the TRIGGER privilege, and with binary logging on set "
                           "log_bin_trust_function_creators=1");
    return;
  }
  // Keeping answers while a trigger is absent would serve stale ones after a write to that table,
  // so the feature stays off with a warning.
  if (missing != 0) {
    platform::log::Println("WARNING: answers are not kept on this MySQL server: " + std::to_string(missing) +
                           " of the change triggers could not be found after they were created");
    return;
  }
  // Writes to these tables raise no counter, so the SQL layer has to be told their names along
  // with the counter table.
  std::vector<std::string> uncounted;
  for (const auto& table : models::Tables()) {
    if (table.uncounted) uncounted.push_back(table.name);
  }
  db.CountChangesIn(std::string(kChangeCountersTable), std::move(uncounted));
}

// BackfillNullSourceRevisions comes before MigrateTables, which may tighten a nullable column such
// as articles.source_revision to NOT NULL. The remaining steps work on the migrated tables. The
// published_at update touches only online rows where it is still NULL, so later starts leave
// filled values alone.
void Migrate(const sql::DB& db, std::string_view publicURL, const timeutil::Clock& clock) {
  BackfillNullSourceRevisions(db);
  MigrateTables(db);
  ensureChangeCounters(db);
  ensureImagePathIndex(db);
  SeedBuiltInRoles(db);
  BackfillLegacyUserRoles(db, clock);
  BackfillInviteRoles(db, clock);
  BackfillCreatedBy(db);
  SeedDefaultSite(db, publicURL, clock);
  BackfillSiteTitleTemplates(db);
  BackfillArticleSlugs(db);
  BackfillArticleStories(db, clock);
  SeedSiteLanguageSuggestions(db, clock);
  BackfillRetiredArticles(db, clock);
  // Online articles from before publication times were kept.
  db.Exec(
      "UPDATE articles SET published_at = COALESCE(schedule_ran_at, created_at) WHERE is_online = ? AND "
      "published_at IS NULL",
      {true});
  // The index steps come last, when the statements above have finished changing article rows.
  ensureArticleStoryLanguageIndex(db, clock);
  ensureArticleSlugIndex(db, clock);
}

}  // namespace kestrune::infrastructure::persistence::database
