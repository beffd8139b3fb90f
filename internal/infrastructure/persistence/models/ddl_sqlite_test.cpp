// The generated DDL against a real SQLite database: every statement is
// accepted, and what the catalogue then reports compares equal to the
// declaration (so a migration run right after creating finds nothing to do).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "internal/infrastructure/persistence/models/ddl.h"

namespace kestrune::infrastructure::persistence::models {
namespace {

// Holds one connection to a private in-memory database that vanishes with the object, so each test
// starts with an empty catalogue. A failure to open, prepare or execute throws, which GoogleTest
// reports as a failed test.
class Memory {
 public:
  Memory() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~Memory() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied into a string first, because SQLite owns the buffer and the next
      // line releases it.
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in " + sql);
    }
  }
  std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::vector<std::optional<std::string>>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQL NULL becomes an absent value and everything else is read as text, so the id 1 comes
        // back as "1" and expectations are written as strings.
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::vector<ColumnState> Columns(const std::string& table) {
    std::vector<ColumnState> out;
    for (auto& r : Query("PRAGMA table_info(" + QuoteIdent(Dialect::kSQLite, table) + ")")) {
      out.push_back(ColumnState{*r[1], *r[2], *r[3] == "0", r[4]});
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(DDLOnSQLite, CreatedTablesMatchTheirDeclaration) {
  Memory db;
  for (const auto& t : Tables()) {
    for (const auto& sql : CreateTableStatements(Dialect::kSQLite, t)) db.Exec(sql);
  }
  for (const auto& t : Tables()) {
    SCOPED_TRACE(t.name);
    const auto columns = db.Columns(t.name);
    ASSERT_EQ(columns.size(), t.columns.size());
    // Columns are matched by position, so the generated statement must keep the declared order as
    // well as the declared contents.
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(columns[i].name, t.columns[i].name);
      EXPECT_FALSE(CompareColumn(Dialect::kSQLite, t.columns[i], columns[i]).Any()) << columns[i].name;
    }
    for (const auto& idx : t.indexes) {
      auto rows = db.Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name = '" + idx.name + "'");
      EXPECT_EQ(rows.size(), 1u) << idx.name;
    }
  }
}

TEST(DDLOnSQLite, RebuildKeepsRowsIdsAndUndeclaredColumns) {
  Memory db;
  // An older api_keys table: no name, prefix or hashed key, a legacy column,
  // an extra index, and a deleted row that raised the id sequence.
  db.Exec(
      "CREATE TABLE `api_keys` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer,`label` text DEFAULT 'x')");
  db.Exec("CREATE INDEX `idx_api_keys_user_id` ON `api_keys` (`user_id`)");
  db.Exec("INSERT INTO api_keys (user_id, label) VALUES (7, 'a'), (8, 'b'), (9, 'c')");
  db.Exec("DELETE FROM api_keys WHERE id = 3");

  std::vector<SQLiteExistingColumn> existing;
  for (auto& r : db.Query("PRAGMA table_info(`api_keys`)")) {
    existing.push_back({*r[1], *r[2], *r[3] == "1", r[4]});
  }
  std::vector<SQLiteExistingIndex> indexes;
  // Indexes that SQLite makes itself for a constraint have no stored SQL and could not be
  // replayed, so they are filtered out.
  for (auto& r : db.Query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'api_keys' AND sql "
                          "IS NOT NULL")) {
    indexes.push_back({*r[0], *r[1]});
  }
  // The rebuild runs inside the caller's transaction. SQLite rejects a nested BEGIN, so the
  // generated statements must not open one of their own.
  db.Exec("BEGIN");
  for (const auto& sql : SQLiteRebuild(*FindTable("api_keys"), existing, indexes)) db.Exec(sql);
  db.Exec("COMMIT");

  auto rows = db.Query("SELECT id, user_id, name, hashed_key, label FROM api_keys ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"1", "7", "", "", "a"}));
  EXPECT_EQ(rows[1], (std::vector<std::optional<std::string>>{"2", "8", "", "", "b"}));
  // Ids 1 and 2 were copied, but the deleted row had already used 3. With the sequence carried
  // over, this insert gets 4; a sequence restarted from the copied rows would hand out 3 again.
  db.Exec("INSERT INTO api_keys (user_id, name, prefix, hashed_key) VALUES (1, 'n', 'p', 'h')");
  EXPECT_EQ(db.Query("SELECT MAX(id) FROM api_keys")[0][0], "4");
  EXPECT_EQ(db.Query("SELECT count(*) FROM sqlite_master WHERE name = 'idx_api_keys_user_id'")[0][0], "1");
  EXPECT_EQ(db.Query("SELECT count(*) FROM sqlite_master WHERE name LIKE '%rebuild%'")[0][0], "0");
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::models
