/*
 * Turns update records into JSON files and back, and decides for each file what a damaged one
 * means. Reads that return an optional decode through decodeQuietly and then apply their own test
 * for a usable record, while the restart request lets a decode failure reach its caller. Status
 * and job records are saved by saveCreatingDir, which makes the parent directory first; request,
 * result and running records go through writeFileAtomically. Public operations of the stores with
 * a mutex hold it throughout, except failInterruptedJob, which has to run before the store is
 * shared.
 */
#include "internal/infrastructure/update/stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fsutil/fsutil.h"
#include "platform/sched/blocking.h"

namespace kestrune::infrastructure::update {

namespace fsutil = platform::fsutil;
namespace json = platform::json;
namespace errors = platform::errors;

namespace {

// The whole file; nothing when it cannot be read.
std::optional<std::string> readQuietly(const std::string& path) {
  try {
    return fsutil::ReadFile(path);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

// Takes the output of readQuietly, so a caller needs one check for missing, unreadable and
// undecodable alike. Only platform errors are absorbed; others, such as std::bad_alloc, pass
// through.
template <typename T>
std::optional<T> decodeQuietly(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return T::FromJSON(json::Parse(*text));
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

// Status and job files: the data directory is created when missing, and a
// failed rename leaves the temporary file behind.
template <typename T>
void saveCreatingDir(const std::string& path, const T& value) {
  // Encoded before the disk is touched, so a failure here leaves the old file as it was.
  const std::string data = json::Marshal(value);
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare name such as "update-job.json" has an empty parent, and there is nothing to create.
  if (!parent.empty()) fsutil::MkdirAll(parent.string(), 0777);
  const std::string tmp = path + ".tmp";
  fsutil::WriteFile(tmp, data, 0600);
  fsutil::Rename(tmp, path);
}

// lstat of path: nothing when there is no entry.
std::optional<struct stat> lookNoFollow(const std::string& path) {
  platform::sched::AssertMayWait();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  // ENOTDIR means a parent in the path is not a directory, so no entry can exist below it. Other
  // errors, such as EACCES, leave the question open and are thrown.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw fsutil::PathError("lstat", path, errno);
}

}  // namespace

std::string joinDataDir(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  // Normalising also folds dot segments: "/data/../state" and "update-job.json" give
  // "/state/update-job.json".
  return (std::filesystem::path(dir) / std::string(name)).lexically_normal().string();
}

void writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits beside its target because a rename cannot cross file systems.
  const std::string tmp = path + ".tmp";
  fsutil::WriteFile(tmp, data, mode);
  try {
    fsutil::Rename(tmp, path);
  } catch (const std::exception&) {
    ::unlink(tmp.c_str());
    // Rethrows the rename error; the outcome of the unlink is ignored so that it cannot hide it.
    throw;
  }
}

bool removeFile(const std::string& path) {
  platform::sched::AssertMayWait();
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  // When rmdir fails too, for example on a directory with entries, errno is by then its own, and
  // that is the error thrown below.
  if (errno == EISDIR || errno == EPERM) {
    // unlink refuses directories; remove takes an empty one as Go's does.
    if (::rmdir(path.c_str()) == 0) return true;
  }
  throw fsutil::PathError("remove", path, errno);
}

bool fileExists(const std::string& path) {
  platform::sched::AssertMayWait();
  if (path.empty()) return false;
  struct stat st {};
  // Any stat failure counts as absent, including a dangling link or a parent directory that may
  // not be searched.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- status ----

std::optional<domain::CheckResult> JSONStatusStore::Load(const Context&) {
  std::lock_guard lock(mu_);
  auto result = decodeQuietly<domain::CheckResult>(readQuietly(path_));
  // A record without a check time decodes but says nothing about when it was true, so it counts as
  // no status.
  if (!result || result->CheckedAt.IsZero()) return std::nullopt;
  return result;
}

void JSONStatusStore::Save(const Context&, const domain::CheckResult& result) {
  std::lock_guard lock(mu_);
  saveCreatingDir(path_, result);
}

// ---- job ----

std::optional<domain::Job> JSONJobStore::read() const {
  // Takes no lock: Load already holds mu_, and locking a std::mutex twice in one thread is
  // undefined.
  auto job = decodeQuietly<domain::Job>(readQuietly(path_));
  if (!job || job->State.empty()) return std::nullopt;
  return job;
}

void JSONJobStore::write(const domain::Job& job) const { saveCreatingDir(path_, job); }

std::optional<domain::Job> JSONJobStore::Load(const Context&) {
  std::lock_guard lock(mu_);
  auto job = read();
  // A ready download whose staged program is gone was consumed or removed.
  if (job && job->State == domain::StateReady && !fileExists(job->StagedBinary)) return std::nullopt;
  return job;
}

void JSONJobStore::Save(const Context&, const domain::Job& job) {
  std::lock_guard lock(mu_);
  write(job);
}

void JSONJobStore::failInterruptedJob() {
  try {
    auto job = read();
    // Jobs that are not running leave before the write, so their file keeps its exact bytes.
    if (!job || !job->IsRunning()) return;
    job->State = domain::StateFailed;
    job->Error = "download";
    // The progress is reset with the state: 50 of 200 bytes becomes 0 of 0, while the tag and
    // staged path stay.
    job->DownloadedBytes = 0;
    job->TotalBytes = 0;
    write(*job);
  } catch (const std::exception&) {
    // The status then shows the stale state; nothing else depends on it.
  }
}

std::shared_ptr<JSONJobStore> NewJSONJobStore(std::string path) {
  auto store = std::make_shared<JSONJobStore>(std::move(path));
  // Repaired before the pointer is handed out, which is why failInterruptedJob can do without the
  // lock.
  store->failInterruptedJob();
  return store;
}

// ---- restart request ----

void JSONRestartRequestStore::Delete(const Context&) {
  std::lock_guard lock(mu_);
  removeFile(path_);
}

domain::RestartRequest JSONRestartRequestStore::Read(const Context&) {
  std::lock_guard lock(mu_);
  // Looked at first to tell "no request" from "unreadable request": only a missing entry or a
  // directory gives ErrNoRestartRequest, and later errors pass to the caller.
  auto st = lookNoFollow(path_);
  if (!st || S_ISDIR(st->st_mode)) throw domain::ErrNoRestartRequest;
  const std::string text = fsutil::ReadFile(path_);
  return domain::RestartRequest::FromJSON(json::Parse(text));
}

void JSONRestartRequestStore::Write(const Context&, const domain::RestartRequest& request) {
  std::lock_guard lock(mu_);
  writeJSONAtomically(path_, request, 0600);
}

// ---- result ----

void JSONResultStore::Delete(const Context&) {
  std::lock_guard lock(mu_);
  removeFile(path_);
}

std::optional<domain::Result> JSONResultStore::Read(const Context&) {
  std::lock_guard lock(mu_);
  auto result = decodeQuietly<domain::Result>(readQuietly(path_));
  // An outcome outside the known set is dropped even though the JSON decoded.
  if (!result || !result->IsKnown()) return std::nullopt;
  return result;
}

void JSONResultStore::Write(const Context&, const domain::Result& result) {
  std::lock_guard lock(mu_);
  writeJSONAtomically(path_, result, 0644);
}

// ---- running info ----

std::optional<domain::RunningInfo> JSONRunningInfoStore::Read(const Context&) {
  platform::sched::AssertMayWait();
  std::lock_guard lock(mu_);
  struct stat st {};
  // Besides links this turns away FIFOs, whose open for reading would block until a writer came.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Opened without following a link planted between the look and the read.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A link that appeared after the lstat ends here, as O_NOFOLLOW makes the open fail.
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    // One read may return less than the file holds: 5000 bytes can arrive as 4096, then 904, then
    // 0 for the end.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto info = decodeQuietly<domain::RunningInfo>(text);
  if (!info || info->Version.empty() || info->Pid == 0) return std::nullopt;
  return info;
}

void JSONRunningInfoStore::Write(const Context&, const domain::RunningInfo& info) {
  std::lock_guard lock(mu_);
  writeJSONAtomically(path_, info, 0644);
}

// ---- helper status ----

bool JSONHelperStatusWriter::Remove(const Context&, const std::string& dataDir) {
  // A link under this name is itself removed; its target stays.
  return removeFile(joinDataDir(dataDir, kHelperFile));
}

void JSONHelperStatusWriter::Write(const Context&, const std::string& dataDir, const domain::HelperStatus& status) {
  // Written by a command run as root into a directory the service account
  // owns: no name in it is trusted not to be a planted link.
  fsutil::ReplaceFileNoFollow(joinDataDir(dataDir, kHelperFile), json::Marshal(status), 0644);
}

bool FileHelperDetector::Installed(const Context&) {
  auto text = readQuietly(statusPath_);
  if (!text) return false;
  try {
    // "null" and "[]" parse without error but are no objects. The members are not looked at, so
    // "{}" is enough.
    return json::Parse(*text).IsObject();
  } catch (const errors::Error&) {
    return false;
  }
}

std::shared_ptr<domain::HelperDetector> NewContainerHelperDetector(std::shared_ptr<domain::HelperDetector> inner,
                                                                   bool container) {
  return std::make_shared<containerHelperDetector>(std::move(inner), container);
}

}  // namespace kestrune::infrastructure::update
