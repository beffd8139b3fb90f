#pragma once
// Test databases for the schema tests: a fresh SQLite file, or a fresh
// database created on the PostgreSQL or MariaDB test server (dropped again at
// the end). A server dialect is skipped only when its test variables are
// unset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/infrastructure/persistence/database/database.h"
#include "platform/sql/sql.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::persistence::database::testing {

namespace sql = platform::sql;

inline const std::vector<std::string>& AllDialects() {
  static const std::vector<std::string> all = {"sqlite", "mysql", "postgres"};
  return all;
}

// Test names end in the dialect ("/sqlite").
inline std::string DialectParamName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

struct ServerAccount {
  std::string host, port, user, password, name;
};

inline std::optional<ServerAccount> Account(const std::string& dialect) {
  const std::string prefix = dialect == "mysql" ? "KESTRUNE_TEST_MYSQL_" : "KESTRUNE_TEST_POSTGRES_";
  auto host = testsupport::Env(prefix + "HOST");
  auto port = testsupport::Env(prefix + "PORT");
  auto user = testsupport::Env(prefix + "USER");
  if (!host || !port || !user) return std::nullopt;
  return ServerAccount{*host, *port, *user, testsupport::Env(prefix + "PASSWORD").value_or(""),
                       testsupport::Env(prefix + "NAME").value_or("")};
}

// Opened the way start-up opens it (Connect with the connection string of
// the dialect).
inline sql::DB OpenServer(const std::string& dialect, const ServerAccount& a, const std::string& database) {
  const std::string dsn = dialect == "mysql" ? MySQLDSN(a.host, a.port, a.user, a.password, database, "false")
                                             : PostgresDSN(a.host, a.port, a.user, a.password, database, "disable");
  return Connect(dialect, dsn, std::nullopt).DB;
}

// One fresh database.
class TestDatabase {
 public:
  // Skips the running test when the dialect's server is not configured.
  static std::unique_ptr<TestDatabase> Open(const std::string& dialect) {
    auto t = std::unique_ptr<TestDatabase>(new TestDatabase());
    t->dialect_ = dialect;
    if (dialect == "sqlite") {
      t->path_ = t->dir_.File("data/kestrune.db");
      t->db_ = OpenSQLiteFile(t->path_);
      return t;
    }
    auto account = Account(dialect);
    if (!account) return nullptr;
    static std::atomic<int> serial{0};
    t->account_ = *account;
    t->name_ = "kt_schema_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    sql::DB admin = OpenServer(dialect, *account, account->name);
    if (dialect == "mysql") {
      admin.Exec("DROP DATABASE IF EXISTS `" + t->name_ + "`");
      admin.Exec("CREATE DATABASE `" + t->name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    } else {
      admin.Exec("DROP DATABASE IF EXISTS \"" + t->name_ + "\" WITH (FORCE)");
      admin.Exec("CREATE DATABASE \"" + t->name_ +
                 "\" ENCODING 'UTF8' LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8' TEMPLATE template0");
    }
    admin.Close();
    t->db_ = OpenServer(dialect, *account, t->name_);
    return t;
  }

  static sql::DB OpenSQLiteFile(const std::string& path) { return Connect("sqlite", path, std::nullopt).DB; }

  ~TestDatabase() {
    db_.Close();
    if (dialect_ == "sqlite") return;
    try {
      sql::DB admin = OpenServer(dialect_, account_, account_.name);
      if (dialect_ == "mysql") {
        admin.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
      } else {
        admin.Exec("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
      }
      admin.Close();
    } catch (...) {
      // A destructor: a scratch database left behind is dropped by the
      // next run's clean start.
    }
  }

  const sql::DB& db() const { return db_; }
  const std::string& dialect() const { return dialect_; }
  // The SQLite file, or the server database's name.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  const ServerAccount& account() const { return account_; }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  TestDatabase() = default;
  testsupport::TempDir dir_;
  std::string dialect_, path_, name_;
  ServerAccount account_;
  sql::DB db_;
};

// Every row of every table the database holds, as text, for before/after
// comparisons.
inline std::map<std::string, std::vector<std::string>> Snapshot(const sql::DB& db,
                                                                const std::vector<std::string>& tables) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : tables) {
    auto& rows = out[t];
    for (auto r = db.Query("SELECT * FROM " + db.QuoteIdent(t)); r.Next();) {
      std::string line;
      for (const auto& v : r.Values()) line += v.Describe() + "|";
      rows.push_back(line);
    }
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

inline int64_t CountRows(const sql::DB& db, const std::string& query, std::initializer_list<sql::Value> args = {}) {
  auto row = db.QueryRow(query, args);
  return row ? (*row)[0].As<int64_t>() : 0;
}

}  // namespace kestrune::infrastructure::persistence::database::testing
