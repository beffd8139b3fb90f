#pragma once
// The storage and database steps of start-up: the local image directory is
// opened first, then the database is connected, its schema prepared (backed
// up first when it holds data from before schema versioning) and what was
// done logged. Each failure carries the prefix start-up stops with.
#include <memory>
#include <optional>
#include <string>

#include "internal/domain/update/interfaces.h"
#include "internal/infrastructure/config/settings.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/database/schema_version.h"

namespace kestrune::infrastructure::persistence::database {

// The driver name, connection string and pool limits for the settings:
// MySQL and PostgreSQL with the configured pool, SQLite (also an empty
// driver) with the file path and the driver's own pool, any other name as it
// is, which Connect then refuses.
struct DatabaseConfig {
  std::string driver;
  std::string dsn;
  std::optional<PoolSettings> pool;
};
DatabaseConfig databaseConfig(const config::Settings& settings);

// The backup object of the connection's driver writing into directory: a
// SQLite copy, or an SQL dump of a server database.
std::unique_ptr<domain::update::DatabaseBackup> NewBackup(const Connection& connection, const std::string& directory,
                                                          std::function<timeutil::Time()> now);

// The log line of a schema preparation, if any.
std::optional<std::string> schemaLogLine(const SchemaOutcome& outcome);
void logSchema(const SchemaOutcome& outcome);

// Creates the upload directory of the local image storage. Fails with
// "Unable to open the image storage: " and the cause.
void OpenLocalImageDirectory(const config::Settings& settings);

// Connects ("Unable to open the database: " and the cause on failure),
// prepares the schema with a backup into "backups" of the data directory
// ("Failed to prepare the database: " and the cause), logs the outcome and
// returns the connection.
Connection PrepareDatabase(const config::Settings& settings, const timeutil::Clock& clock = *timeutil::DefaultClock());

}  // namespace kestrune::infrastructure::persistence::database
