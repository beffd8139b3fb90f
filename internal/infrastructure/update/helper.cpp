/*
 * Carries out the system work of an update: file changes that refuse symbolic links, the stores
 * for restart requests and results, systemctl calls, health and machine probes, and the reading
 * and writing of systemd units. Operations on a caller's path first walk to its parent directory
 * one component at a time, then act on the last name relative to that open directory. The stores
 * build on this through the HelperFilesystem interface and replace their files by renaming a
 * temporary one. Commands run through one function that captures output and blocks until the
 * program ends. Failures are thrown, except where a lookup or check answers with nothing or false.
 */
#include "internal/infrastructure/update/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/infrastructure/update/stores.h"
#include "platform/fetch/fetch.h"
#include "platform/fsutil/fsutil.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/sched/blocking.h"
#include "platform/text/text.h"

// Handed to posix_spawnp, so programs started here inherit this process's environment.
extern char** environ;

namespace kestrune::infrastructure::update {

namespace errors = platform::errors;
namespace fsutil = platform::fsutil;
namespace json = platform::json;
namespace text = platform::text;
namespace timeutil = platform::timeutil;

namespace {

// Owns one descriptor, with -1 for none. The move operations rule out copying, so a descriptor has
// a single owner. The destructor ignores the result of close, which is why the writers below close
// by hand.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is set to -1, otherwise both objects would close the same number, which by then may
  // belong to another file.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The directory holding the last element of path, reached without
// following any link, and that element's name.
struct Parent {
  Fd dir;  // AT_FDCWD when fd is -1 and relative is true
  // Set for a relative path with a single name, such as "result.json". Then dir stays -1 without
  // meaning a failure, and at() gives AT_FDCWD.
  bool cwd = false;
  std::string name;
  int at() const { return cwd ? AT_FDCWD : dir.fd; }
};

// Walks to the parent directory and returns it open together with the last name. "/var/lib/app/x"
// opens "/", "var", "lib" and "app" in turn and returns "x"; empty parts and "." are dropped. An
// empty path fails with ENOENT, and a path without any name with EINVAL. Callers should use at()
// and name together and not go back to the full path, which would be resolved again with links
// followed.
Parent openParent(const std::string& path) {
  if (path.empty()) throw fsutil::PathError("open", path, ENOENT);
  std::vector<std::string> parts;
  for (auto part : text::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    parts.emplace_back(part);
  }
  Parent p;
  if (parts.empty()) {
    // "/" or "." itself: act on it through its own parent is impossible.
    throw fsutil::PathError("open", path, EINVAL);
  }
  p.name = parts.back();
  parts.pop_back();
  // current is only borrowed: it is either AT_FDCWD or the descriptor that holder owns.
  int current = AT_FDCWD;
  Fd holder;
  if (path[0] == '/') {
    holder = Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (holder.fd < 0) throw fsutil::PathError("open", "/", errno);
    current = holder.fd;
  }
  for (const auto& part : parts) {
    // O_NOFOLLOW guards only the last component of the path it is given, hence one openat for each
    // directory. A link in the middle of the path makes this fail.
    int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw fsutil::PathError("open", path, errno);
    // The assignment closes the previous directory, which must stay open until openat has used it.
    holder = Fd(next);
    current = next;
  }
  if (current == AT_FDCWD) {
    p.cwd = true;
  } else {
    p.dir = std::move(holder);
  }
  return p;
}

// Opens the final entry without following it.
Fd openEntry(const std::string& path, int flags, mode_t mode = 0) {
  Parent p = openParent(path);
  // If the entry itself is a symbolic link, O_NOFOLLOW makes this fail instead of opening its
  // target.
  int fd = ::openat(p.at(), p.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw fsutil::PathError("open", path, errno);
  return Fd(fd);
}

// Reads until end of file and retries when a signal interrupts. The whole content is held in
// memory, and path serves only for the error text.
std::string readAll(int fd, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fsutil::PathError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// write may take less than it was offered, so the part written is cut off and the loop offers the
// rest.
void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fsutil::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Removes everything below the open directory, never following a link.
void removeContents(int dirfd, const std::string& path) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
  // dirfd stays usable for the calls below.
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) throw fsutil::PathError("open", path, errno);
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    throw fsutil::PathError("open", path, errno);
  }
  // The names are collected before anything is removed, because POSIX leaves open what readdir
  // returns for entries removed during the scan. It also closes the stream before the recursion
  // goes deeper.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    const std::string child = path + "/" + n;
    struct stat st {};
    // Without following links, a link to a directory counts as a link and is itself unlinked; its
    // target stays untouched. An entry that vanished since the scan is as good as removed.
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw fsutil::PathError("lstat", child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) throw fsutil::PathError("open", child, errno);
      // The contents go first, since AT_REMOVEDIR accepts only an empty directory.
      removeContents(sub.fd, child);
      if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw fsutil::PathError("unlinkat", child, errno);
      }
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      throw fsutil::PathError("unlinkat", child, errno);
    }
  }
}

struct Captured {
  int status = 0;  // the raw wait status
  std::string output;
};

// Runs the program found through PATH with its output captured: standard
// output and standard error together when combined, else standard output
// alone with standard error discarded.
Captured runCaptured(const std::vector<std::string>& argv, bool combined) {
  // Marks this as a blocking call: it returns only after the program has closed its output and
  // exited.
  platform::sched::AssertMayWait();  // for the program to end
  int out[2];
  // Both ends are close-on-exec, but the copies that dup2 makes as standard output and error are
  // not, so the program keeps just those.
  if (::pipe2(out, O_CLOEXEC) != 0) throw fsutil::PathError("pipe", argv[0], errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (combined) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors a library opened without close-on-exec stay here too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The spawn call wants a null-terminated array of mutable char pointers, so they point into a
  // copy that lives until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why the failure text below is built
  // from spawned and not from errno.
  const int spawned = ::posix_spawnp(&pid, copy[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw errors::New("exec: " + text::Quote(argv[0]) + ": " + fsutil::ErrnoText(spawned));
  }
  Captured c;
  // End of file arrives once every write end is closed, so the parent's own had to be closed
  // above, or this read would never end. Reading must also come before waitpid: a program with
  // more output than the pipe holds would block on writing and never exit.
  c.output = readAll(out[0], argv[0]);
  ::close(out[0]);
  while (::waitpid(pid, &c.status, 0) < 0 && errno == EINTR) {
  }
  return c;
}

// Exit code 3 gives "exit status 3"; death by a signal gives "signal: " and the system's name for
// it.
std::string exitText(int status) {
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A program
// killed by a signal has not succeeded.
bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Takes the first word, strips any leading characters found in prefixes, then surrounding double
// quotes. With "-" as prefixes, the value -"/etc/app.env" becomes /etc/app.env. A blank value
// gives "".
std::string firstUnitPath(std::string_view value, std::string_view prefixes) {
  auto words = text::Fields(value);
  if (words.empty()) return "";
  std::string_view w = words[0];
  while (!w.empty() && prefixes.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && w.front() == '"') w.remove_prefix(1);
  while (!w.empty() && w.back() == '"') w.remove_suffix(1);
  return std::string(w);
}

}  // namespace

// ---- the no-follow file system ----

void NoFollowFilesystem::Chmod(const Context&, const std::string& path, uint32_t mode) {
  // Changing the mode through the open descriptor makes it apply to the very file that was opened,
  // even if the name is replaced meanwhile.
  Fd f = openEntry(path, O_RDONLY);
  if (::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) throw fsutil::PathError("chmod", path, errno);
}

void NoFollowFilesystem::Copy(const Context&, const std::string& source, const std::string& destination,
                              uint32_t mode) {
  Fd in = openEntry(source, O_RDONLY);
  struct stat st {};
  // The type is checked on the open descriptor, so the file that was checked is the file that is
  // read.
  if (::fstat(in.fd, &st) != 0) throw fsutil::PathError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) throw errors::New(source + " is not a regular file");
  // O_EXCL makes the copy fail if the destination exists in any form, so an existing file is never
  // overwritten here.
  Fd out = openEntry(destination, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  // The mode as asked, whatever the umask took away.
  if (::fchmod(out.fd, static_cast<mode_t>(mode)) != 0) throw fsutil::PathError("chmod", destination, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fsutil::PathError("read", source, errno);
    }
    if (n == 0) break;
    writeAll(out.fd, std::string_view(buf, static_cast<size_t>(n)), destination);
  }
  // Closed by hand because close can report a write error that the destructor would swallow.
  // Ownership is given up first, so the destructor does not close the number a second time.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw fsutil::PathError("close", destination, errno);
}

void NoFollowFilesystem::CreateExclusive(const Context&, const std::string& path, std::string_view bytes,
                                         uint32_t mode) {
  Fd out = openEntry(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  // Under a umask of 077 a requested 0644 would be created as 0600; fchmod sets the full mode.
  if (::fchmod(out.fd, static_cast<mode_t>(mode)) != 0) throw fsutil::PathError("chmod", path, errno);
  writeAll(out.fd, bytes, path);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw fsutil::PathError("close", path, errno);
}

domain::FileInfo NoFollowFilesystem::Lstat(const Context&, const std::string& path) {
  Parent p = openParent(path);
  struct stat st {};
  // A link is described as itself. For a socket, FIFO or device all three flags stay false.
  if (::fstatat(p.at(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw fsutil::PathError("lstat", path, errno);
  domain::FileInfo info;
  info.IsSymlink = S_ISLNK(st.st_mode);
  info.IsDir = S_ISDIR(st.st_mode);
  info.IsRegular = S_ISREG(st.st_mode);
  return info;
}

std::string NoFollowFilesystem::MakePrivateTempDir(const Context&) {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  // mkdtemp replaces the six X characters in place, so templ holds the real name afterwards. The
  // caller owns the directory and has to remove it.
  std::string templ = base + "/kestrune-update-XXXXXX";
  // mkdtemp creates the directory with mode 0700 under a fresh name.
  if (!::mkdtemp(templ.data())) throw fsutil::PathError("mkdtemp", templ, errno);
  return templ;
}

std::string NoFollowFilesystem::ReadFile(const Context&, const std::string& path) {
  Fd in = openEntry(path, O_RDONLY);
  return readAll(in.fd, path);
}

void NoFollowFilesystem::Remove(const Context&, const std::string& path) {
  Parent p = openParent(path);
  if (::unlinkat(p.at(), p.name.c_str(), 0) == 0) return;
  // Linux answers EISDIR when unlink meets a directory, and POSIX names EPERM for it; the second
  // attempt removes the entry as an empty directory. A directory with content still fails, unlike
  // in RemoveAll.
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(p.at(), p.name.c_str(), AT_REMOVEDIR) == 0) return;
  }
  throw fsutil::PathError("remove", path, errno);
}

void NoFollowFilesystem::RemoveAll(const Context&, const std::string& path) {
  Parent p;
  try {
    p = openParent(path);
  } catch (const errors::Error& err) {
    // A missing parent means the path is absent too, and for RemoveAll absence is success.
    if (errors::Is(err, fsutil::ErrNotExist)) return;
    throw;
  }
  struct stat st {};
  if (::fstatat(p.at(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw fsutil::PathError("lstat", path, errno);
  }
  // st describes the entry itself, so a link to a directory skips this branch and is unlinked
  // below.
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::openat(p.at(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) throw fsutil::PathError("open", path, errno);
    removeContents(dir.fd, path);
    if (::unlinkat(p.at(), p.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw fsutil::PathError("unlinkat", path, errno);
    }
    return;
  }
  if (::unlinkat(p.at(), p.name.c_str(), 0) != 0 && errno != ENOENT) throw fsutil::PathError("unlinkat", path, errno);
}

void NoFollowFilesystem::Rename(const Context&, const std::string& oldPath, const std::string& newPath) {
  Parent from = openParent(oldPath);
  Parent to = openParent(newPath);
  // renameat acts on the last names as they are: a link at newPath is replaced, not followed.
  // Within one file system the switch is atomic; across two it fails and nothing is copied.
  if (::renameat(from.at(), from.name.c_str(), to.at(), to.name.c_str()) != 0) {
    throw errors::New("rename " + oldPath + " " + newPath + ": " + fsutil::ErrnoText(errno));
  }
}

// ---- the helper's stores ----

void writeThroughTemporary(const Context& ctx, domain::HelperFilesystem& files, const std::string& path,
                           std::string_view data, uint32_t mode) {
  // The temporary file sits beside the target, so the rename stays within one directory. Readers
  // of "result.json" see the old content or the new, never a half-written file.
  const std::string tmp = path + ".tmp";
  bool present = true;
  try {
    files.Lstat(ctx, tmp);
  } catch (const errors::Error& err) {
    if (!errors::Is(err, fsutil::ErrNotExist)) throw;
    present = false;
  }
  // An earlier run that stopped midway may have left this name behind, and CreateExclusive fails
  // on anything that exists.
  if (present) files.Remove(ctx, tmp);
  files.CreateExclusive(ctx, tmp, data, mode);
  try {
    files.Rename(ctx, tmp, path);
  } catch (const std::exception&) {
    try {
      files.Remove(ctx, tmp);
    } catch (const std::exception&) {
      // The rename's error is the one that matters.
    }
    // The inner handler has finished by now, so this rethrows the rename's exception even if the
    // removal failed too.
    throw;
  }
}

// An absent file counts as removed, so both stores can be deleted repeatedly. Other errors pass
// through.
void removeThrough(const Context& ctx, domain::HelperFilesystem& files, const std::string& path) {
  try {
    files.Remove(ctx, path);
  } catch (const errors::Error& err) {
    if (!errors::Is(err, fsutil::ErrNotExist)) throw;
  }
}

void FSRestartRequestStore::Delete(const Context& ctx) { removeThrough(ctx, *files_, path_); }

// Gives callers separate failures to act on: no file is ErrNoRestartRequest, a link is
// SymlinkError, and JSON that parses but does not fit is RequestDecodeError. Text that is not JSON
// at all leaves with the parser's own error, since Parse is called outside the try.
domain::RestartRequest FSRestartRequestStore::Read(const Context& ctx) {
  domain::FileInfo info;
  try {
    info = files_->Lstat(ctx, path_);
  } catch (const errors::Error& err) {
    if (errors::Is(err, fsutil::ErrNotExist)) throw domain::ErrNoRestartRequest;
    throw;
  }
  if (info.IsSymlink) throw errors::Make<domain::SymlinkError>(path_);
  if (!info.IsRegular) throw errors::New(path_ + " is not a regular file");
  const std::string data = files_->ReadFile(ctx, path_);
  const json::Value v = json::Parse(data);
  try {
    return domain::RestartRequest::FromJSON(v);
  } catch (const errors::Error& err) {
    // Every field of the right type still counts, as the server's decoder
    // keeps them; the kind and tag then reach the result.
    domain::RestartRequest partial;
    if (v.IsObject()) {
      // Each field is taken on its own: with a string kind and a numeric tag, Kind is filled and
      // Tag keeps its default.
      if (const auto* k = v.FindFold("kind"); k && k->IsString()) partial.Kind = k->AsString();
      if (const auto* t = v.FindFold("tag"); t && t->IsString()) partial.Tag = t->AsString();
    }
    throw errors::Make<RequestDecodeError>(err.Text(), partial);
  }
}

void FSRestartRequestStore::Write(const Context& ctx, const domain::RestartRequest& request) {
  // Mode 0600 keeps the request to its owner, while the result below is written 0644 for other
  // users to read.
  writeThroughTemporary(ctx, *files_, path_, json::Marshal(request), 0600);
}

void FSResultStore::Delete(const Context& ctx) { removeThrough(ctx, *files_, path_); }

// A missing, irregular, unreadable, malformed or unknown result gives nothing, so callers cannot
// tell these cases apart.
std::optional<domain::Result> FSResultStore::Read(const Context& ctx) {
  try {
    if (!files_->Lstat(ctx, path_).IsRegular) return std::nullopt;
    auto result = domain::Result::FromJSON(json::Parse(files_->ReadFile(ctx, path_)));
    if (!result.IsKnown()) return std::nullopt;
    return result;
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

void FSResultStore::Write(const Context& ctx, const domain::Result& result) {
  writeThroughTemporary(ctx, *files_, path_, json::Marshal(result), 0644);
}

// ---- systemctl ----

void SystemctlControl::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string joined = text::Join(args, " ");
  Captured c;
  try {
    c = runCaptured(argv, true);
  } catch (const errors::Error& err) {
    // A program that could not be run has no output, so the text ends after the last ": " where
    // the output would stand.
    throw errors::WithText("systemctl " + joined + ": " + err.Text() + ": ", err);
  }
  if (!succeeded(c.status)) {
    // A failed reload reads like "systemctl daemon-reload: exit status 1: " followed by what
    // systemctl printed, which is why run asks for both streams combined.
    throw errors::New("systemctl " + joined + ": " + exitText(c.status) + ": " +
                      std::string(text::TrimSpace(c.output)));
  }
}

void SystemctlControl::Restart(const Context&) { run({"restart", service_}); }

bool SystemctlControl::Status(const Context&) {
  // Only the exit status counts: is-active returns 0 for an active unit. A systemctl that cannot
  // be started throws instead of giving false.
  return succeeded(runCaptured({"systemctl", "is-active", "--quiet", service_}, false).status);
}

void SystemctlControl::DaemonReload(const Context&) { run({"daemon-reload"}); }

void SystemctlControl::EnableNow(const Context&, std::string_view unit) { run({"enable", "--now", std::string(unit)}); }

void SystemctlControl::DisableNow(const Context&, std::string_view unit) {
  run({"disable", "--now", std::string(unit)});
}

// ---- health, clock, machine, logger ----

bool HTTPHealthChecker::Healthy(const Context& ctx) {
  platform::fetch::Options options;
  options.timeout = timeout_;
  // Caps the body kept from the answer at 4096 and supplies the error for a longer one.
  platform::fetch::StringSink sink(4096, errors::New("the health answer is longer than expected"));
  try {
    platform::fetch::Get(ctx, url_, options, sink);
  } catch (const errors::Error& err) {
    // A failed request, such as a refused connection while the service is starting, means not
    // healthy yet and is no error for the caller.
    return false;
  }
  // Exactly 200 is required; another success status such as 204 counts as unhealthy.
  return sink.head().status == 200;
}

timeutil::Time SystemClock::Now() { return timeutil::Now(); }

void SystemClock::Sleep(timeutil::Duration d) {
  platform::sched::AssertMayWait();
  std::this_thread::sleep_for(d);
}

// Asks for the effective user, the one whose rights apply to file and service changes.
bool SystemMachineProbe::IsRoot() { return ::geteuid() == 0; }

std::string SystemMachineProbe::OS() {
#if defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

bool SystemMachineProbe::SystemdRunning() {
  struct stat st {};
  // systemd creates this directory early when it runs as the init system, so its presence tells a
  // running systemd from one that is merely installed.
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

void ProcessLogger::Printf(std::string_view line) { platform::log::Println(line); }

// ---- the unit directory ----

domain::ServiceDescription ParseServiceUnit(std::string_view unitText) {
  domain::ServiceDescription d;
  // Section headers are not tracked; keys are matched wherever they stand. For ExecStart and
  // EnvironmentFile the last line wins, for ReadWritePaths the first that yields a path.
  bool haveDataDir = false;
  for (auto raw : text::Split(unitText, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "ExecStart") {
      // The characters stripped are systemd's ExecStart prefixes: "-/usr/bin/app serve" gives
      // "/usr/bin/app", without the arguments.
      d.BinaryPath = firstUnitPath(value, "@-:+!");
    } else if (key == "ReadWritePaths") {
      if (haveDataDir) continue;
      d.DataDir = firstUnitPath(value, "-+!");
      // An empty assignment leaves the flag false, so a later line can still supply the directory.
      haveDataDir = !d.DataDir.empty();
    } else if (key == "EnvironmentFile") {
      d.EnvironmentFile = firstUnitPath(value, "-");
    }
  }
  return d;
}

std::optional<std::string> portFromEnvironment(std::string_view envText) {
  for (auto raw : text::Split(envText, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key must match, so a commented line such as "#PORT=80" is passed over.
    if (text::TrimSpace(line.substr(0, eq)) != "PORT") continue;
    std::string_view value = text::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (value.empty()) continue;
    bool digits = true;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    // The first value made of digits alone wins: PORT="8080" gives 8080, while PORT=80a is skipped
    // and the search goes on.
    if (digits) return std::string(value);
  }
  return std::nullopt;
}

std::optional<domain::ServiceDescription> SystemdUnits::Locate(const Context&, std::string_view serviceName) {
  std::string unitText;
  try {
    unitText = fsutil::ReadFile(joinDataDir(directory_, std::string(serviceName) + ".service"));
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  domain::ServiceDescription d = ParseServiceUnit(unitText);
  // The parser does not fill in the name, since it sees only the unit's text; it comes from the
  // caller.
  d.Name = std::string(serviceName);
  return d;
}

std::optional<std::string> SystemdUnits::PortFromEnvironmentFile(const Context&, const std::string& path) {
  if (path.empty()) return std::nullopt;
  try {
    return portFromEnvironment(fsutil::ReadFile(path));
  } catch (const errors::Error&) {
    // An unreadable file gives the same answer as one without a usable PORT line.
    return std::nullopt;
  }
}

bool SystemdUnits::Remove(const Context&, std::string_view unitFileName) {
  return removeFile(joinDataDir(directory_, unitFileName));
}

void SystemdUnits::Write(const Context&, std::string_view unitFileName, std::string_view unitText) {
  // Run as root: a fresh file renamed into place, never written through a
  // link, and exactly 0644 whatever mode an old file had.
  fsutil::ReplaceFileNoFollow(joinDataDir(directory_, unitFileName), unitText, 0644);
}

}  // namespace kestrune::infrastructure::update
