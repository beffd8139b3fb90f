#pragma once
// Copies of the database written before risky steps (the first migration of
// an unversioned database, the installation of an update): files named
// "kestrune-" and the UTC time, in one backups directory, of which the three
// newest of each kind are kept. This file holds the SQLite copy (VACUUM INTO)
// and the naming and retention every kind of backup shares.
#include <functional>
#include <string>
#include <string_view>

#include "internal/domain/update/interfaces.h"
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

// The backup file name for a time: kestrune-20250314T091502.042000000Z.db.
std::string backupFileName(timeutil::Time at, std::string_view extension);
// Creates the directory (owner only: backups hold secrets and hashes) and
// gives the path of a new backup, failing with errBackupExists when a file of
// that name exists.
std::string newBackupTarget(const std::string& directory, timeutil::Time at, std::string_view extension);
// Keeps the newest kBackupsKept files of the directory whose names end with
// the extension and removes the others.
void pruneBackups(const std::string& directory, std::string_view extension);

class SQLiteBackup final : public domain::update::DatabaseBackup {
 public:
  SQLiteBackup(sql::DB db, std::string directory, std::function<timeutil::Time()> now)
      : db_(std::move(db)), directory_(std::move(directory)), now_(std::move(now)) {}

  // Copies the database into a new ".db" file and applies retention.
  std::string Backup(const platform::context::Context& ctx) override;

 private:
  sql::DB db_;
  std::string directory_;
  std::function<timeutil::Time()> now_;
};

}  // namespace kestrune::infrastructure::persistence::database
