/*
 * Copies the SQLite database into a new file named after the time, then deletes the older files
 * with the same extension. Backup gets a free path, creates the file, fills it and prunes last, so
 * a failed copy costs no earlier backup. A taken name is reported as errBackupExists, whether the
 * first look or the exclusive create finds it.
 */
#include "internal/infrastructure/persistence/database/sqlite_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/fsutil/fsutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace errors = platform::errors;
namespace fs = std::filesystem;
namespace fsutil = platform::fsutil;

const errors::Error errBackupExists = errors::New("a backup with this name already exists");

std::string backupFileName(timeutil::Time at, std::string_view extension) {
  const auto c = at.UTC();
  char stamp[64];
  // Fixed-width UTC fields, largest unit first, make names with one extension sort in time order;
  // pruneBackups uses that to break ties.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%09dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.nanos);
  return "kestrune-" + std::string(stamp) + std::string(extension);
}

std::string newBackupTarget(const std::string& directory, timeutil::Time at, std::string_view extension) {
  fsutil::MkdirAll(directory, 0700);
  const std::string path = (fs::path(directory) / backupFileName(at, extension)).string();
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
  if (::lstat(path.c_str(), &st) == 0) throw errBackupExists;
  return path;
}

void pruneBackups(const std::string& directory, std::string_view extension) {
  struct Candidate {
    std::string path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> backups;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) throw fsutil::PathError("open", directory, ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fsutil::PathError("readdirent", directory, ec.value());
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.size() < extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension))
      continue;
    if (entry.is_directory(ec)) continue;
    const auto modified = fs::last_write_time(entry.path(), ec);
    if (ec) throw fsutil::PathError("lstat", entry.path().string(), ec.value());
    backups.push_back({entry.path().string(), modified});
  }
  // Newest first; files with equal modification times fall back to the name, where the later stamp
  // wins.
  std::sort(backups.begin(), backups.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path > b.path;
  });
  // With five candidates, indexes 3 and 4 are removed; with three or fewer the loop does not run.
  for (size_t i = kBackupsKept; i < backups.size(); ++i) {
    if (::unlink(backups[i].path.c_str()) != 0) throw fsutil::PathError("remove", backups[i].path, errno);
  }
}

std::string SQLiteBackup::Backup(const platform::context::Context&) {
  const std::string target = newBackupTarget(directory_, now_(), ".db");
  // The copy is created empty first, readable by the owner only, so the
  // secrets it holds are never exposed; VACUUM INTO accepts an empty file.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The name can still be taken between the lstat in newBackupTarget and this create.
    if (errno == EEXIST) throw errBackupExists;
    throw fsutil::PathError("open", target, errno);
  }
  ::close(fd);
  try {
    db_.Exec("VACUUM INTO ?", {target});
  } catch (...) {
    ::unlink(target.c_str());
    // The unfinished file is gone by now, so it neither blocks the name nor counts as one of the
    // kept backups.
    throw;
  }
  pruneBackups(directory_, ".db");
  return target;
}

}  // namespace kestrune::infrastructure::persistence::database
