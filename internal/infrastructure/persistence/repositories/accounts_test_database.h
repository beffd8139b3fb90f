#pragma once
// Test-only: a scratch database of one dialect, opened the way start-up opens
// it (the drivers' own connection settings) and migrated to the current
// schema, for the tests of the account, media and webhook stores. The seeded
// roles and the migration's markers are removed again, so every test starts
// from empty account tables.
//
//   class T : public ::testing::TestWithParam<sql::Dialect> {};
//   TEST_P(T, X) {
//     KESTRUNE_REQUIRE_DIALECT(GetParam());
//     repositories::testdb::AccountsTestDatabase tdb(GetParam());
//     UserRepository users(tdb.db);
//   }
#include <optional>
#include <string>

#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "platform/sql/testsupport/scratch.h"

namespace kestrune::infrastructure::persistence::repositories::testdb {

namespace sqltest = platform::sql::testsupport;

class AccountsTestDatabase {
 public:
  explicit AccountsTestDatabase(platform::sql::Dialect d, int maxOpen = 20) : scratch_(d) {
    auto s = scratch_.server();
    switch (d) {
      case platform::sql::Dialect::kSQLite:
        conn_ = database::Connect("sqlite", scratch_.name(), std::nullopt);
        break;
      case platform::sql::Dialect::kMySQL:
        conn_ = database::Connect("mysql", database::MySQLDSN(s.host, s.port, s.user, s.password, s.name, "false"),
                                  database::PoolSettings{maxOpen, 5, {}});
        break;
      case platform::sql::Dialect::kPostgres:
        conn_ =
            database::Connect("postgres", database::PostgresDSN(s.host, s.port, s.user, s.password, s.name, "disable"),
                              database::PoolSettings{maxOpen, 5, {}});
        break;
    }
    db = conn_.DB;
    database::Migrate(db, "https://cms.example.test");
    for (const char* table : {"role_permissions", "roles", "migration_markers"}) {
      db.Exec(std::string("DELETE FROM ") + table);
    }
  }
  ~AccountsTestDatabase() { conn_.Close(); }
  AccountsTestDatabase(const AccountsTestDatabase&) = delete;
  AccountsTestDatabase& operator=(const AccountsTestDatabase&) = delete;

  platform::sql::Dialect dialect() const { return scratch_.dialect(); }

  platform::sql::DB db;

 private:
  sqltest::ScratchDatabase scratch_;
  database::Connection conn_;
};

// The error fn throws, or no error.
template <typename F>
platform::errors::Error Caught(F&& fn) {
  try {
    fn();
  } catch (const platform::errors::Error& e) {
    return e;
  }
  return {};
}

}  // namespace kestrune::infrastructure::persistence::repositories::testdb
