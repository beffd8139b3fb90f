/*
 * Turns the settings into a connection whose schema is ready for use. PrepareDatabase picks driver
 * and connection string, connects, and hands Prepare a function that makes a backup when called;
 * the outcome then goes to the log. Errors get a prefix naming the stage that failed, and a
 * connection that could not be prepared is closed before the error goes on.
 */
#include "internal/infrastructure/persistence/database/startup.h"

#include <filesystem>

#include "platform/fsutil/fsutil.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::persistence::database {

namespace {

// The two texts are joined as they are, so the prefix brings its own colon and space.
errors::Error Prefixed(std::string_view prefix, const errors::Error& cause) {
  return errors::WithText(std::string(prefix) + cause.Text(), cause);
}

}  // namespace

DatabaseConfig databaseConfig(const config::Settings& s) {
  const auto& d = s.Database;
  PoolSettings pool;
  pool.MaxOpenConns = static_cast<int>(d.MaxOpenConns);
  pool.MaxIdleConns = static_cast<int>(d.MaxIdleConns);
  pool.ConnMaxLifetime = d.ConnMaxLifetime;
  if (d.Driver == "mysql") return {"mysql", MySQLDSN(d.Host, d.Port, d.User, d.Password, d.Name, d.TLS), pool};
  if (d.Driver == "postgres") {
    return {"postgres", PostgresDSN(d.Host, d.Port, d.User, d.Password, d.Name, d.SSLMode), pool};
  }
  if (d.Driver == "sqlite" || d.Driver.empty()) return {"sqlite", s.DBFile, std::nullopt};
  return {d.Driver, "", std::nullopt};
}

std::unique_ptr<domain::update::DatabaseBackup> NewBackup(const Connection& connection, const std::string& directory,
                                                          std::function<timeutil::Time()> now) {
  // A default-made Connection has no driver to ask.
  if (!connection.driver) throw errors::New("no database connection to back up");
  return connection.driver->NewBackup(connection.DB, directory, std::move(now));
}

std::optional<std::string> schemaLogLine(const SchemaOutcome& o) {
  // Checked first, so this warning wins over the upgrade line.
  if (o.NewerCompatible) {
    return "WARNING: the database has schema version " + std::to_string(o.From) + ", newer than this binary's " +
           std::to_string(kSchemaVersion) + " but compatible with it: running without migrating";
  }
  if (!o.BackupPath.empty()) {
    return "database schema upgraded from version " + std::to_string(o.From) + " to " + std::to_string(o.To) +
           "; the previous database was backed up to " + o.BackupPath;
  }
  // An upgrade made without a backup gives no line either.
  return std::nullopt;
}

void logSchema(const SchemaOutcome& outcome) {
  if (auto line = schemaLogLine(outcome)) platform::log::Println(*line);
}

void OpenLocalImageDirectory(const config::Settings& settings) {
  // Only the exact name "s3" skips the directory; an empty or unknown driver name still creates
  // it.
  if (settings.Storage.Driver == "s3") return;
  try {
    platform::fsutil::MkdirAll(settings.UploadDir, 0755);
  } catch (const std::exception& e) {
    throw Prefixed("Unable to open the image storage: ", errors::From(e));
  }
}

Connection PrepareDatabase(const config::Settings& settings, const timeutil::Clock& clock) {
  const DatabaseConfig cfg = databaseConfig(settings);
  Connection connection;
  try {
    connection = Connect(cfg.driver, cfg.dsn, cfg.pool);
  } catch (const std::exception& e) {
    throw Prefixed("Unable to open the database: ", errors::From(e));
  }
  try {
    const std::string directory = (std::filesystem::path(settings.DataDir()) / "backups").string();
    // A shared pointer, because std::function needs a callable that can be copied and a lambda
    // holding a unique_ptr cannot be. The clock is held by reference and must outlive the backup
    // object's use of it.
    std::shared_ptr<domain::update::DatabaseBackup> backup =
        NewBackup(connection, directory, [&clock] { return clock.Now(); });
    const BackupFunc backupFunc = [backup]() -> std::string { return backup->Backup(platform::context::Background()); };
    logSchema(Prepare(connection.DB, settings.PublicURL, settings.Version, backupFunc, clock));
  } catch (const std::exception& e) {
    // The cause is kept before closing. The caller receives no connection on this path, so it has
    // to be closed here.
    const errors::Error cause = errors::From(e);
    connection.Close();
    throw Prefixed("Failed to prepare the database: ", cause);
  }
  return connection;
}

}  // namespace kestrune::infrastructure::persistence::database
