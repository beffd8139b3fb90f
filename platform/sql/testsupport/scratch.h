#pragma once
// Test databases of their own for one test, on each of the three dialects:
// a file in a temporary directory for SQLite, a new database on the
// PostgreSQL and MariaDB test servers (their addresses come from the
// environment that scripts/test-services writes), dropped again at the end.
// Header-only so that every test program can use it.
//
//   class MyTest : public ::testing::TestWithParam<sql::Dialect> {};
//   TEST_P(MyTest, X) {
//     KESTRUNE_REQUIRE_DIALECT(GetParam());
//     sql::testsupport::ScratchDatabase scratch(GetParam());
//     sql::DB db = scratch.Open();
//   }
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTest, sql::testsupport::AllDialects(), sql::testsupport::DialectName);
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "platform/sql/sql.h"
#include "testsupport/testsupport.h"

namespace kestrune::platform::sql {
// Test names and messages show the dialect by name.
inline void PrintTo(Dialect d, std::ostream* os) { *os << DialectName(d); }
}  // namespace kestrune::platform::sql

namespace kestrune::platform::sql::testsupport {

// Where a test server listens, as the environment gives it.
struct Server {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string name;  // the run's database
};

// The server of a dialect, or nothing (SQLite; a server whose DSN is unset).
inline std::optional<Server> ServerFor(Dialect d) {
  std::string prefix;
  if (d == Dialect::kMySQL) prefix = "KESTRUNE_TEST_MYSQL_";
  if (d == Dialect::kPostgres) prefix = "KESTRUNE_TEST_POSTGRES_";
  if (prefix.empty() || !kestrune::testsupport::Env(prefix + "DSN")) return std::nullopt;
  auto get = [&](const char* key) { return kestrune::testsupport::Env(prefix + key).value_or(""); };
  return Server{get("HOST"), get("PORT"), get("USER"), get("PASSWORD"), get("NAME")};
}

// Whether tests of the dialect can run here.
inline bool Available(Dialect d) { return d == Dialect::kSQLite || ServerFor(d).has_value(); }

inline auto AllDialects() { return ::testing::Values(Dialect::kSQLite, Dialect::kMySQL, Dialect::kPostgres); }

inline std::string DialectName(const ::testing::TestParamInfo<Dialect>& info) {
  return std::string(sql::DialectName(info.param));
}

// Connection options of the server for the named database.
inline MySQLOptions MySQLOptionsFor(const Server& s, const std::string& database) {
  MySQLOptions o;
  o.host = s.host;
  o.port = static_cast<unsigned>(std::stoul(s.port));
  o.user = s.user;
  o.password = s.password;
  o.database = database;
  o.collation = "utf8mb4_bin";
  o.session = {{"sql_mode",
                "'ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_"
                "SUBSTITUTION'"}};
  return o;
}

inline PostgresOptions PostgresOptionsFor(const Server& s, const std::string& database) {
  PostgresOptions o;
  o.params = {{"host", s.host},     {"port", s.port},       {"user", s.user},         {"password", s.password},
              {"dbname", database}, {"sslmode", "disable"}, {"connect_timeout", "5"}, {"options", "-c TimeZone=UTC"}};
  return o;
}

class ScratchDatabase {
 public:
  explicit ScratchDatabase(Dialect d) : dialect_(d) {
    std::random_device rd;
    std::uniform_int_distribution<uint64_t> dist;
    char buf[32];
    std::snprintf(buf, sizeof buf, "kt_%016llx", static_cast<unsigned long long>(dist(rd)));
    name_ = buf;
    if (d == Dialect::kSQLite) {
      dir_.emplace();
      path_ = dir_->File(name_ + ".db");
      return;
    }
    auto s = ServerFor(d);
    if (!s) throw std::runtime_error("no test server for " + std::string(sql::DialectName(d)));
    server_ = *s;
    DB admin = OpenAdmin();
    if (d == Dialect::kMySQL) {
      admin.Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    } else {
      admin.Exec("CREATE DATABASE \"" + name_ + "\" ENCODING 'UTF8' LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8'");
    }
    admin.Close();
  }

  ~ScratchDatabase() {
    if (dialect_ == Dialect::kSQLite) return;
    try {
      DB admin = OpenAdmin();
      if (dialect_ == Dialect::kMySQL) {
        admin.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
      } else {
        admin.Exec("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
      }
      admin.Close();
    } catch (...) {
      // Left for the next run's clean-up of kt_ databases.
    }
  }

  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  Dialect dialect() const { return dialect_; }
  // The database name (SQLite: the file's path).
  const std::string& name() const { return dialect_ == Dialect::kSQLite ? path_ : name_; }
  // The server, with name set to this database.
  Server server() const {
    Server s = server_;
    s.name = name_;
    return s;
  }

  // A pool on this database.
  DB Open(PoolOptions pool = {}) const {
    switch (dialect_) {
      case Dialect::kSQLite: {
        SQLiteOptions o;
        o.path = path_;
        o.busy_timeout = std::chrono::milliseconds(5000);
        return OpenSQLite(o, std::move(pool));
      }
      case Dialect::kMySQL:
        return OpenMySQL(MySQLOptionsFor(server_, name_), std::move(pool));
      case Dialect::kPostgres:
        return OpenPostgres(PostgresOptionsFor(server_, name_), std::move(pool));
    }
    return DB();
  }

 private:
  DB OpenAdmin() const {
    if (dialect_ == Dialect::kMySQL) return OpenMySQL(MySQLOptionsFor(server_, server_.name));
    return OpenPostgres(PostgresOptionsFor(server_, server_.name));
  }

  Dialect dialect_;
  std::string name_;
  std::string path_;
  Server server_;
  std::optional<kestrune::testsupport::TempDir> dir_;
};

}  // namespace kestrune::platform::sql::testsupport

// Skips the test when the dialect's server is not configured.
#define KESTRUNE_REQUIRE_DIALECT(d)                                                                         \
  do {                                                                                                      \
    if (!::kestrune::platform::sql::testsupport::Available(d))                                              \
      GTEST_SKIP() << "no test server for " << ::kestrune::platform::sql::DialectName(d) << " (DSN unset)"; \
  } while (0)
