#pragma once
// Migrated databases for the store tests, one fresh database per test on
// each dialect: a file in a temporary directory for SQLite, a new database on
// the PostgreSQL and MariaDB test servers (addresses from the environment
// scripts/test-services writes), dropped at the end. Opened the way start-up
// opens the database (Connect with the dialect's connection string, so the
// SQLite lower function and the MySQL session settings are in place) and
// brought to the current schema by Migrate, seeds included.
//
//   class SiteStoreTest : public repositories::testsupport::StoreTest {};
//   TEST_P(SiteStoreTest, X) {
//     const sql::DB& db = this->db();   // skipped when the dialect has no server
//     ...
//   }
//   KESTRUNE_STORE_TEST_DIALECTS(SiteStoreTest);
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "platform/context/context.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"
#include "platform/sql/testsupport/probed_conn.h"
#include "platform/sql/testsupport/scratch.h"

namespace kestrune::infrastructure::persistence::repositories::testsupport {

namespace sql = platform::sql;

// The public URL the seeded default site is derived from.
inline constexpr const char* kSeedPublicURL = "https://cms.example.test";

class MigratedDatabase {
 public:
  explicit MigratedDatabase(sql::Dialect dialect) : scratch_(dialect) {
    db_ = connect();
    database::Migrate(db_, kSeedPublicURL);
  }
  ~MigratedDatabase() {
    for (auto& db : extra_) db.Close();
    db_.Close();
  }
  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;

  sql::Dialect dialect() const { return scratch_.dialect(); }
  const sql::DB& db() const { return db_; }

  // Another pool on the same database, closed with this one: its connections
  // are not those of db(), as two server processes' would not be.
  sql::DB Open() {
    extra_.push_back(connect());
    return extra_.back();
  }

  // Another pool on the same database whose every statement probe counts
  // (Probe::Sent): its connections are the client library's own, without
  // the start-up's connection settings, and it keeps no answer on SQLite,
  // so every statement of a read reaches a connection, as after a change.
  sql::DB OpenCounted(std::shared_ptr<sql::testsupport::Probe> probe) {
    sql::detail::Connector connect;
    switch (scratch_.dialect()) {
      case sql::Dialect::kSQLite: {
        sql::SQLiteOptions options;
        options.path = scratch_.name();
        options.busy_timeout = std::chrono::seconds(5);
        options.write_ahead_log = true;
        connect = sql::detail::SQLiteConnector(options, "", nullptr);
        break;
      }
      case sql::Dialect::kMySQL:
        connect =
            sql::detail::MySQLConnector(sql::testsupport::MySQLOptionsFor(scratch_.server(), scratch_.name()), "");
        break;
      case sql::Dialect::kPostgres:
        connect = sql::detail::PostgresConnector(
            sql::testsupport::PostgresOptionsFor(scratch_.server(), scratch_.name()), "");
        break;
    }
    extra_.push_back(sql::detail::OpenPool(
        scratch_.dialect(),
        [connect, probe] { return std::make_unique<sql::testsupport::ProbedConn>(connect(), probe); }, {}));
    return extra_.back();
  }

  // Deletes every row of the tables (the seeded rows too).
  void Clear(std::initializer_list<const char*> tables) const {
    for (const char* t : tables) db_.Exec(std::string("DELETE FROM ") + t);
  }
  // Every table the article, site and language stores write.
  void ClearContent() const {
    Clear({"article_authors", "articles", "stories", "site_languages", "sites", "authors", "users"});
  }

 private:
  sql::DB connect() const {
    std::string dsn;
    switch (scratch_.dialect()) {
      case sql::Dialect::kSQLite:
        dsn = scratch_.name();
        break;
      case sql::Dialect::kMySQL: {
        auto s = scratch_.server();
        dsn = database::MySQLDSN(s.host, s.port, s.user, s.password, s.name, "false");
        break;
      }
      case sql::Dialect::kPostgres: {
        auto s = scratch_.server();
        dsn = database::PostgresDSN(s.host, s.port, s.user, s.password, s.name, "disable");
        break;
      }
    }
    return database::Connect(sql::DialectName(scratch_.dialect()), dsn, std::nullopt).DB;
  }

  sql::testsupport::ScratchDatabase scratch_;
  sql::DB db_;
  std::vector<sql::DB> extra_;
};

// Returns once another session of the database is blocked on a row lock
// (MySQL/MariaDB, PostgreSQL): PostgreSQL reports the wait itself; MariaDB
// does not list a transaction that waits inside its first statement, so
// there a locking read that another session is executing counts, which is
// blocked as long as the caller holds the row. Fails the test when none
// shows up within a minute, so a lost race cannot hang the suite.
inline void WaitForLockWaiter(const sql::DB& db) {
  const char* query = db.dialect() == sql::Dialect::kPostgres
                          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                            "AND datname = current_database()"
                          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                            "AND ID <> CONNECTION_ID() AND INFO LIKE '%FOR UPDATE%'";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if ((*db.QueryRow(query))[0].As<int64_t>() > 0) return;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "no session started waiting for a lock";
}

// A test parameterised by dialect, with a fresh migrated database.
class StoreTest : public ::testing::TestWithParam<sql::Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    database_ = std::make_unique<MigratedDatabase>(GetParam());
  }

  MigratedDatabase& database() { return *database_; }
  const sql::DB& db() const { return database_->db(); }
  sql::Dialect dialect() const { return GetParam(); }
  platform::context::Context ctx() const { return platform::context::Background(); }

 private:
  std::unique_ptr<MigratedDatabase> database_;
};

}  // namespace kestrune::infrastructure::persistence::repositories::testsupport

#define KESTRUNE_STORE_TEST_DIALECTS(suite)                                                        \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite, ::kestrune::platform::sql::testsupport::AllDialects(), \
                           ::kestrune::platform::sql::testsupport::DialectName)
