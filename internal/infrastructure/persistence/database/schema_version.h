#pragma once
// The schema version gate: at every start Prepare reads the version row,
// refuses a database that a newer build declared incompatible with this one,
// uses a newer compatible one unchanged, backs up a database holding data
// from before schema versioning, and otherwise migrates and stamps the row.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace sql = platform::sql;
namespace timeutil = platform::timeutil;

// The schema this build writes, and the oldest schema whose builds can still
// use a database written by this one.
inline constexpr uint32_t kSchemaVersion = 1;
inline constexpr uint32_t kSchemaCompatibleFrom = 1;

// What Prepare did, for start-up's log line.
struct SchemaOutcome {
  uint32_t From = 0;  // the stored version, 0 when there was none
  uint32_t To = 0;    // the version the database has afterwards
  std::string BackupPath;
  bool Migrated = false;
  bool NewerCompatible = false;
};

// A database written by a newer build that this one cannot use.
class SchemaTooNewError : public platform::errors::Node {
 public:
  SchemaTooNewError(uint32_t stored, uint32_t compatibleFrom, std::string writtenBy, uint32_t supported)
      : Stored(stored), CompatibleFrom(compatibleFrom), WrittenBy(std::move(writtenBy)), Supported(supported) {}
  std::string Message() const override;

  uint32_t Stored;
  uint32_t CompatibleFrom;
  std::string WrittenBy;
  uint32_t Supported;
};

// "could not back the database up before migrating it; nothing was changed"
extern const platform::errors::Error errPreMigrationBackup;

// Writes one backup of the database and returns its path; throws on failure.
using BackupFunc = std::function<std::string()>;

struct StoredSchema {
  bool fresh = false;  // no version row and no users table
  uint32_t version = 0;
  uint32_t compatibleFrom = 0;
  std::string writtenBy;
};
StoredSchema readSchema(const sql::DB& db);
// Saves the version row (id 1) with this build's versions.
void writeSchema(const sql::DB& db, std::string_view writtenBy, timeutil::Time at);

SchemaOutcome Prepare(const sql::DB& db, std::string_view publicURL, std::string_view buildVersion,
                      const BackupFunc& backup, const timeutil::Clock& clock);

}  // namespace kestrune::infrastructure::persistence::database
