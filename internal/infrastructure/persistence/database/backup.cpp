/*
 * Writes a database backup to a timestamped file, forces it to disk and then deletes the oldest
 * backups with the same extension. SQLite copies itself into a file created beforehand, while
 * MySQL and PostgreSQL are dumped as SQL into a partial file that is renamed once complete. Both
 * ways choose the target through newBackupTarget, remove their unfinished file on failure and
 * prune only after the new backup is synced. The drivers at the end pick the way for their
 * dialect.
 */
#include "internal/infrastructure/persistence/database/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "internal/infrastructure/persistence/database/database.h"
#include "platform/fsutil/fsutil.h"
#include "platform/sched/blocking.h"

namespace kestrune::infrastructure::persistence::database {

namespace errors = platform::errors;
namespace fs = std::filesystem;
namespace fsutil = platform::fsutil;
using platform::context::Context;

const errors::Error errBackupExists = errors::New("a backup with this name already exists");

// 1 May 2024, 10:00 UTC gives the stamp 20240501T100000.000000000Z. UTC and fixed-width fields
// make name order equal time order, which pruneBackups uses to break ties.
std::string backupFileName(timeutil::Time at, std::string_view extension) {
  const auto c = at.UTC();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%09dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.nanos);
  return "kestrune-" + std::string(stamp) + std::string(extension);
}

namespace {

// Missing parents get the ordinary mode, and only the last directory gets kBackupDirectoryMode. A
// directory that already exists keeps its mode.
void MakeBackupDirectory(const std::string& directory) {
  struct stat st;
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw fsutil::PathError("mkdir", directory, ENOTDIR);
  }
  const fs::path parent = fs::path(directory).lexically_normal().parent_path();
  if (!parent.empty()) fsutil::MkdirAll(parent.string(), 0777);
  if (::mkdir(directory.c_str(), kBackupDirectoryMode) != 0) {
    // Saved because the stat below may overwrite errno.
    const int err = errno;
    // Another process may have created the directory since the first check; that counts as
    // success.
    if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw fsutil::PathError("mkdir", directory, err);
  }
}

// Forces a directory's entries (a new or renamed file) to stable storage.
void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw fsutil::PathError("open", directory, errno);
  const int rc = ::fsync(fd);
  // Kept before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw fsutil::PathError("sync", directory, err);
}

// Opens the file anew because SQLite wrote it through its own descriptor; fsync acts on the file,
// whichever descriptor did the writing.
void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fsutil::PathError("open", path, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw fsutil::PathError("sync", path, err);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The partial file, written through a buffer of 4096 bytes.
class BufferedFile {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit BufferedFile(std::string path) : path_(std::move(path)) {
    // O_EXCL makes an existing file an error instead of overwriting it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kBackupFileMode);
    if (fd_ < 0) throw fsutil::PathError("open", path_, errno);
    buffer_.reserve(kBufferSize);
  }
  // Closes without flushing, so buffered data is lost unless the caller ran Flush first. That
  // suits the error path, where the file is thrown away.
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // With 4000 bytes waiting, a piece of 200 would exceed 4096, so the 4000 are written and the 200
  // buffered. A piece of 5000 goes straight to the file, after the flush that keeps the order.
  void Write(std::string_view data) {
    if (buffer_.size() + data.size() <= kBufferSize) {
      buffer_.append(data);
      return;
    }
    Flush();
    if (data.size() >= kBufferSize) {
      WriteAll(data);
    } else {
      buffer_.append(data);
    }
  }

  void Flush() {
    if (buffer_.empty()) return;
    WriteAll(buffer_);
    buffer_.clear();
  }

  // Covers only what has reached the file, so Flush must come first.
  void Sync() {
    if (::fsync(fd_) != 0) throw fsutil::PathError("sync", path_, errno);
  }

  void Close() {
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again when this
    // throws.
    fd_ = -1;
    if (::close(fd) != 0) throw fsutil::PathError("close", path_, errno);
  }

 private:
  // write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
  // call is repeated.
  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fsutil::PathError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace

std::string newBackupTarget(const std::string& directory, timeutil::Time at, std::string_view extension) {
  MakeBackupDirectory(directory);
  const std::string path = (fs::path(directory) / backupFileName(at, extension)).string();
  struct stat st;
  // lstat also finds a link whose target is gone. The name is not reserved by this check, so
  // callers still create their file with O_EXCL.
  if (::lstat(path.c_str(), &st) == 0) throw errBackupExists;
  return path;
}

// Sorts newest first and removes everything from index kBackupsKept on. Files ending in
// ".sql.partial" do not match ".sql" and are neither counted nor removed.
void pruneBackups(const std::string& directory, std::string_view extension) {
  std::vector<backupFile> backups;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) throw fsutil::PathError("open", directory, ec.value());
  // On an error increment turns the iterator into the end iterator, so the loop stops and ec is
  // checked after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!EndsWith(entry.path().filename().string(), extension)) continue;
    // The entry itself, not what a link points to.
    struct stat st;
    const std::string path = entry.path().string();
    if (::lstat(path.c_str(), &st) != 0) throw fsutil::PathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) continue;
    backups.push_back({path, timeutil::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  if (ec) throw fsutil::PathError("readdirent", directory, ec.value());
  std::sort(backups.begin(), backups.end(), [](const backupFile& a, const backupFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path > b.path;
  });
  for (size_t i = kBackupsKept; i < backups.size(); ++i) fsutil::Remove(backups[i].path);
}

std::string SQLiteBackup::Backup(const Context& ctx) {
  platform::sched::AssertMayWait();  // for the disk
  const std::string target = newBackupTarget(directory_, now_(), ".db");
  // VACUUM INTO accepts an empty file: creating it first, for the owner
  // only, keeps the copy's secrets from ever being readable by others.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kBackupFileMode);
  if (fd < 0) {
    if (errno == EEXIST) throw errBackupExists;
    throw fsutil::PathError("open", target, errno);
  }
  ::close(fd);
  // Starts after the exclusive open has succeeded, so the unlink below can only hit the file
  // created by this call.
  try {
    db_.WithContext(ctx).Exec("VACUUM INTO ?", {target});
    // The contents are synced before the directory entry, and both before pruning, so a failed
    // copy does not cost an older backup.
    SyncFile(target);
    SyncDirectory(directory_);
  } catch (const std::exception&) {
    ::unlink(target.c_str());
    throw;
  }
  pruneBackups(directory_, ".db");
  return target;
}

// The source is closed on every way out, also when the dump throws. closeSource is declared before
// the file and is therefore destroyed after it.
void writePartial(const Context& ctx, const std::string& path, const DumpOpener& open, const dumpDialect& dialect) {
  std::unique_ptr<DumpSource> source = open(ctx);
  struct CloseSource {
    DumpSource& source;
    ~CloseSource() {
      try {
        source.Close();
      } catch (...) {
        // A destructor: the dump's own outcome is the one reported.
      }
    }
  } closeSource{*source};

  BufferedFile file(path);
  writeDump([&file](std::string_view data) { file.Write(data); }, *source, dialect.preamble, dialect.postamble,
            dialect.quote, dialect.literal, dialect.tableTrailer);
  // The buffer must reach the file before the sync, and the explicit close reports errors that the
  // destructor would ignore.
  file.Flush();
  file.Sync();
  file.Close();
}

std::string DumpBackup::Backup(const Context& ctx) {
  platform::sched::AssertMayWait();  // for the disk
  const std::string target = newBackupTarget(directory_, now_(), ".sql");
  const std::string partial = target + ".partial";
  try {
    writePartial(ctx, partial, open_, dialect_);
    // Partial and target share a directory, so the rename is a single step and the final name
    // appears only with a complete, synced dump.
    fsutil::Rename(partial, target);
  } catch (const std::exception&) {
    ::unlink(partial.c_str());
    throw;
  }
  // Makes the rename itself durable. The partial name is gone by now, so this lies outside the
  // clean-up above.
  SyncDirectory(directory_);
  pruneBackups(directory_, ".sql");
  return target;
}

std::unique_ptr<domain::update::DatabaseBackup> sqliteDriver::NewBackup(const sql::DB& db, std::string directory,
                                                                        BackupClock now) const {
  return std::make_unique<SQLiteBackup>(db, std::move(directory), std::move(now));
}

std::unique_ptr<domain::update::DatabaseBackup> mysqlDriver::NewBackup(const sql::DB& db, std::string directory,
                                                                       BackupClock now) const {
  // The lambda holds its own copy of the handle and opens the source when Backup runs, under that
  // call's context.
  return std::make_unique<DumpBackup>([db](const Context& ctx) { return openMySQLDumpSource(db.WithContext(ctx)); },
                                      std::move(directory), std::move(now), mysqlDumpDialect());
}

std::unique_ptr<domain::update::DatabaseBackup> postgresDriver::NewBackup(const sql::DB& db, std::string directory,
                                                                          BackupClock now) const {
  return std::make_unique<DumpBackup>([db](const Context& ctx) { return openPostgresDumpSource(db.WithContext(ctx)); },
                                      std::move(directory), std::move(now), postgresDumpDialect());
}

}  // namespace kestrune::infrastructure::persistence::database
