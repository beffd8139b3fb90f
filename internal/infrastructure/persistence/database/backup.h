#pragma once
// Copies of the whole database written before risky steps (the first
// migration of a database from before schema versioning, the installation of
// an update). SQLite is copied with VACUUM INTO; MySQL/MariaDB and
// PostgreSQL are written as plain SQL dumps (dump.h). Every backup lands in
// one directory, named "kestrune-" and the UTC time, and each successful
// backup keeps only the three newest backups of its kind there.
//
// Backups hold webhook secrets and credential hashes: the directory is
// created for its owner only and every backup file readable by its owner
// only.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/update/interfaces.h"
#include "internal/infrastructure/persistence/database/dump.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace sql = platform::sql;
namespace timeutil = platform::timeutil;

// "a backup with this name already exists"
extern const platform::errors::Error errBackupExists;

// How many backups of one kind the directory keeps.
inline constexpr size_t kBackupsKept = 3;
inline constexpr mode_t kBackupDirectoryMode = 0700;
inline constexpr mode_t kBackupFileMode = 0600;

// The backup file name for a time: kestrune-20250314T091502.042000000Z.db.
std::string backupFileName(timeutil::Time at, std::string_view extension);

// Creates the directory when it is missing (its parents as the process's
// file-creation mask allows, the directory itself for its owner only) and
// gives the path of a new backup, failing with errBackupExists when a file or
// directory of that name exists.
std::string newBackupTarget(const std::string& directory, timeutil::Time at, std::string_view extension);

// One candidate of the retention step.
struct backupFile {
  std::string path;
  timeutil::Time modified;
};

// Keeps the kBackupsKept newest files of the directory whose names end with
// the extension (by modification time, equal times by path, greater first)
// and removes the others, oldest last; the first failed removal stops there.
void pruneBackups(const std::string& directory, std::string_view extension);

using BackupClock = std::function<timeutil::Time()>;

class SQLiteBackup final : public domain::update::DatabaseBackup {
 public:
  SQLiteBackup(sql::DB db, std::string directory, BackupClock now)
      : db_(std::move(db)), directory_(std::move(directory)), now_(std::move(now)) {}

  // Copies the database into a new ".db" file and applies retention. A
  // failed copy leaves no file behind.
  std::string Backup(const platform::context::Context& ctx) override;

 private:
  sql::DB db_;
  std::string directory_;
  BackupClock now_;
};

// Opens a dump source on the database, bound to the caller's context.
using DumpOpener = std::function<std::unique_ptr<DumpSource>(const platform::context::Context& ctx)>;

class DumpBackup final : public domain::update::DatabaseBackup {
 public:
  DumpBackup(DumpOpener open, std::string directory, BackupClock now, const dumpDialect& dialect)
      : open_(std::move(open)), directory_(std::move(directory)), now_(std::move(now)), dialect_(dialect) {}

  // Writes the dump to the new ".sql" path plus ".partial", forces it to
  // stable storage, moves it to its final name and applies retention. A
  // failed dump leaves neither file behind.
  std::string Backup(const platform::context::Context& ctx) override;

 private:
  DumpOpener open_;
  std::string directory_;
  BackupClock now_;
  const dumpDialect& dialect_;
};

// Writes the whole dump into a new file at path (created for its owner only,
// failing when it exists), through a 4096-byte buffer, then flushes it,
// forces it to stable storage and closes it. The source is closed at the
// end whatever the outcome. On an error the file may remain; the caller
// removes it.
void writePartial(const platform::context::Context& ctx, const std::string& path, const DumpOpener& open,
                  const dumpDialect& dialect);

}  // namespace kestrune::infrastructure::persistence::database
