#pragma once
// The one database the server keeps everything in: SQLite in a file (the
// default), or a MySQL/MariaDB or PostgreSQL server, opened through one of
// three drivers, with the pool limits start-up gives and the two error
// classes the data-access layer asks about.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/update/interfaces.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace errors = platform::errors;
namespace sql = platform::sql;

struct PoolSettings {
  int MaxOpenConns = 0;
  int MaxIdleConns = 0;
  std::chrono::nanoseconds ConnMaxLifetime{0};
};

// One dialect. Implementations hold no state.
class Driver {
 public:
  virtual ~Driver() = default;
  // Whether err means that rows could not be locked in time.
  virtual bool IsLockContention(const errors::Error& err) const = 0;
  // Whether err means that a unique index or primary key refused the row.
  virtual bool IsUniqueViolation(const errors::Error& err) const = 0;
  virtual sql::DB Open(const std::string& dsn) const = 0;
  // The backup object of the dialect, writing into directory (backup.h).
  virtual std::unique_ptr<domain::update::DatabaseBackup> NewBackup(
      const sql::DB& db, std::string directory, std::function<platform::timeutil::Time()> now) const = 0;
};

class sqliteDriver final : public Driver {
 public:
  bool IsLockContention(const errors::Error& err) const override;
  bool IsUniqueViolation(const errors::Error& err) const override;
  // The connection string is the database file's path.
  sql::DB Open(const std::string& dsn) const override;
  std::unique_ptr<domain::update::DatabaseBackup> NewBackup(
      const sql::DB& db, std::string directory, std::function<platform::timeutil::Time()> now) const override;
};

class mysqlDriver final : public Driver {
 public:
  bool IsLockContention(const errors::Error& err) const override;
  bool IsUniqueViolation(const errors::Error& err) const override;
  sql::DB Open(const std::string& dsn) const override;
  std::unique_ptr<domain::update::DatabaseBackup> NewBackup(
      const sql::DB& db, std::string directory, std::function<platform::timeutil::Time()> now) const override;
};

class postgresDriver final : public Driver {
 public:
  bool IsLockContention(const errors::Error& err) const override;
  bool IsUniqueViolation(const errors::Error& err) const override;
  sql::DB Open(const std::string& dsn) const override;
  std::unique_ptr<domain::update::DatabaseBackup> NewBackup(
      const sql::DB& db, std::string directory, std::function<platform::timeutil::Time()> now) const override;
};

// "sqlite", "mysql" and "postgres": the names Connect takes and the dialect
// names the handles report.
const std::map<std::string, const Driver*, std::less<>>& drivers();

// Error numbers and SQLSTATEs of the two classes.
inline constexpr int mysqlContentionCodes[] = {3572, 1205, 1213, 1020};
inline constexpr int mysqlUniqueCodes[] = {1062, 1586};
inline constexpr std::string_view postgresContentionCodes[] = {"55P03", "40P01", "40001"};
inline constexpr std::string_view postgresUniqueCode = "23505";

// The opened database.
struct Connection {
  // Shared by every repository and runner for the life of the process.
  sql::DB DB;
  const Driver* driver = nullptr;
  // Closes every pooled connection (those in use as they are given back).
  void Close() const;
};

// Opens the database with the named driver and applies the pool settings
// (most open connections, most idle connections, lifetime) when given.
// Fails with "unsupported database driver %q" for another name; the driver's
// error is returned unchanged.
Connection Connect(std::string_view driver, const std::string& dsn, const std::optional<PoolSettings>& pool);

// The connection strings start-up builds for the two servers.
std::string MySQLDSN(std::string_view host, std::string_view port, std::string_view user, std::string_view password,
                     std::string_view name, std::string_view tls);
std::string PostgresDSN(std::string_view host, std::string_view port, std::string_view user, std::string_view password,
                        std::string_view name, std::string_view sslmode);

// The driver's test for the handle's dialect; false for no error or an
// unknown dialect.
bool IsLockContention(const sql::DB& db, const errors::Error& err);
bool IsUniqueViolation(const sql::DB& db, const errors::Error& err);

// The table options every table is created with on MySQL ("DEFAULT
// CHARSET=utf8mb4 COLLATE=utf8mb4_bin", preceded by a space); empty for the
// other dialects.
std::string tableOptionsFor(const sql::DB& db);

extern const errors::Error errInvalidMySQLSettings;     // "the mysql connection settings are invalid"
extern const errors::Error errInvalidPostgresSettings;  // "the postgres connection settings are invalid"

}  // namespace kestrune::infrastructure::persistence::database
