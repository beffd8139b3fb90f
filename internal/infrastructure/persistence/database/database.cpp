/*
 * Ties driver names to driver objects, opens and closes connections through them, and builds the
 * connection strings for the two server databases. Connect looks a driver up by its configured
 * name, while the error checks find it again from the dialect name of an open database, so the
 * registry keys must equal the dialect names. An unknown name is an error when connecting, but
 * just a "no" when classifying an error.
 */
#include "internal/infrastructure/persistence/database/database.h"

#include "internal/infrastructure/persistence/database/escape.h"
#include "platform/compiler/warnings.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::database {

const errors::Error errInvalidMySQLSettings = errors::New("the mysql connection settings are invalid");
const errors::Error errInvalidPostgresSettings = errors::New("the postgres connection settings are invalid");

const std::map<std::string, const Driver*, std::less<>>& drivers() {
  // Built on first use and kept until the program ends, so the pointers in the registry, and the
  // one each Connection carries, stay valid.
  static const sqliteDriver sqlite;
  static const mysqlDriver mysql;
  static const postgresDriver postgres;
  static const std::map<std::string, const Driver*, std::less<>> registry{
      {"sqlite", &sqlite}, {"mysql", &mysql}, {"postgres", &postgres}};
  return registry;
}

void Connection::Close() const {
  if (DB.DialectName() == "sqlite") {
    // Everything the log holds goes into the database file, and the log is
    // emptied: the file alone is then the whole database (a copy of it
    // misses nothing), and the next start has no log to replay.
    try {
      DB.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception&) {
      // The database is closed even when the checkpoint fails, and the caller still learns of the
      // failure.
      DB.Close();
      throw;
    }
  }
  DB.Close();
}

Connection Connect(std::string_view driver, const std::string& dsn, const std::optional<PoolSettings>& pool) {
  const auto& registry = drivers();
  auto it = registry.find(driver);
  if (it == registry.end()) throw errors::New("unsupported database driver " + platform::text::Quote(driver));
  Connection c;
  c.DB = it->second->Open(dsn);
  c.driver = it->second;
  // Without pool settings the limits stay as the driver's Open left them.
  if (pool) {
    c.DB.SetMaxOpenConns(pool->MaxOpenConns);
    c.DB.SetMaxIdleConns(pool->MaxIdleConns);
    c.DB.SetConnMaxLifetime(pool->ConnMaxLifetime);
  }
  return c;
}

namespace {

// A host with a colon is taken as an IPv6 address and bracketed, so that its colons stay apart
// from the port's: "::1" and "5432" give "[::1]:5432".
std::string HostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
    out = "[" + std::string(host) + "]";
    KESTRUNE_GCC12_STRING_RESTRICT_END
  } else {
    out = std::string(host);
  }
  out += ":";
  out += port;
  return out;
}

const Driver* DriverOf(const sql::DB& db) {
  std::string_view name = db.DialectName();
  if (name.empty()) return nullptr;
  const auto& registry = drivers();
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace

std::string MySQLDSN(std::string_view host, std::string_view port, std::string_view user, std::string_view password,
                     std::string_view name, std::string_view tls) {
  // User, password and name are escaped so that characters such as "@", ":" or "/" in them cannot
  // be read as separators.
  std::string out = detail::EscapeUserInfo(user) + ":" + detail::EscapeUserInfo(password) + "@tcp(" +
                    HostPort(host, port) + ")/" + detail::EscapeUserInfo(name);
  out += "?tls=" + detail::EscapeQuery(tls);
  out += "&loc=UTC&clientFoundRows=true&collation=utf8mb4_bin&charset=utf8mb4&timeout=5s";
  out += "&sql_mode=" + detail::EscapeQuery(
                            "'ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_"
                            "ENGINE_SUBSTITUTION'");
  return out;
}

std::string PostgresDSN(std::string_view host, std::string_view port, std::string_view user, std::string_view password,
                        std::string_view name, std::string_view sslmode) {
  return "postgres://" + detail::EscapeUserInfo(user) + ":" + detail::EscapeUserInfo(password) + "@" +
         HostPort(host, port) + "/" + detail::EscapePath(name) +
         "?connect_timeout=5&sslmode=" + detail::EscapeQuery(sslmode) + "&timezone=UTC";
}

bool IsLockContention(const sql::DB& db, const errors::Error& err) {
  // An empty error is never contention, and neither is one from a database whose dialect has no
  // driver.
  if (!err) return false;
  const Driver* d = DriverOf(db);
  return d && d->IsLockContention(err);
}

bool IsUniqueViolation(const sql::DB& db, const errors::Error& err) {
  if (!err) return false;
  const Driver* d = DriverOf(db);
  return d && d->IsUniqueViolation(err);
}

// The leading space lets the text follow a CREATE TABLE's closing parenthesis directly. The
// collation is the one MySQLDSN sets for the connection.
std::string tableOptionsFor(const sql::DB& db) {
  if (db.DialectName() == "mysql") return " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
  return "";
}

}  // namespace kestrune::infrastructure::persistence::database
