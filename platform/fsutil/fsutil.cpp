#include "platform/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sched/blocking.h"

namespace kestrune::platform::fsutil {

const errors::Error ErrNotExist = errors::New("file does not exist");
const errors::Error ErrExist = errors::New("file already exists");
const errors::Error ErrPermission = errors::New("permission denied");
const errors::Error ErrSymlink = errors::New("is a symbolic link, which is not written through");

namespace {

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's errno (0 on success).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int OpenRetry(const char* path, int flags, mode_t perm = 0) {
  int fd;
  do {
    fd = ::open(path, flags, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string PathErrorNode::Message() const { return op + " " + path + ": " + ErrnoText(errnum); }

bool PathErrorNode::Matches(const errors::Error& target) const {
  if (target == ErrNotExist) return errnum == ENOENT;
  if (target == ErrExist) return errnum == EEXIST || errnum == ENOTEMPTY;
  if (target == ErrPermission) return errnum == EACCES || errnum == EPERM;
  return false;
}

errors::Error PathError(std::string_view op, std::string_view path, int errnum) {
  return errors::Make<PathErrorNode>(std::string(op), std::string(path), errnum);
}

void WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  sched::AssertMayWait();
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (fd.get() < 0) throw PathError("open", path, errno);
  if (int err = WriteAll(fd.get(), data)) throw PathError("write", path, err);
  if (int err = fd.Close()) throw PathError("close", path, err);
}

namespace {

// Writes data to the open temporary file, makes it durable and renames it
// over path. Whatever fails, the half-written temporary file does not stay
// behind.
void commitTemporary(Fd& fd, const std::string& tmp, const std::string& path, std::string_view data) {
  auto fail = [&](const errors::Error& err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (int err = WriteAll(fd.get(), data)) throw fail(PathError("write", tmp, err));
  if (::fsync(fd.get()) != 0) throw fail(PathError("sync", tmp, errno));
  if (int err = fd.Close()) throw fail(PathError("close", tmp, err));
  // rename replaces whatever entry path is, a link included; it never
  // writes through one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    throw fail(errors::Make<PathErrorNode>("rename", tmp + " " + path, err));
  }
  // The rename itself is durable only once the directory is synced.
  Fd dir(OpenRetry(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL) {
    throw PathError("sync", DirOf(path), errno);
  }
}

}  // namespace

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  sched::AssertMayWait();
  const std::string tmp = path + ".tmp";
  Fd fd(OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (fd.get() < 0) throw PathError("open", tmp, errno);
  commitTemporary(fd, tmp, path, data);
}

void ReplaceFileNoFollow(const std::string& path, std::string_view data, mode_t perm) {
  sched::AssertMayWait();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw errors::WithText(path + " " + ErrSymlink.Text(), ErrSymlink);
  }
  std::string tmp = path + ".XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL: an existing entry of the chosen
  // name, a link included, makes it pick another, never open that one.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw PathError("open", tmp, errno);
  if (::fchmod(fd.get(), perm) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw PathError("chmod", tmp, err);
  }
  commitTemporary(fd, tmp, path, data);
}

std::string ReadFile(const std::string& path) {
  sched::AssertMayWait();
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw PathError("open", path, errno);
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadAtMost(std::istream& in, size_t max) {
  std::string out;
  if (!in.good() || !in.rdbuf()) return out;
  std::streambuf& buf = *in.rdbuf();
  // Asking the buffer directly leaves the stream's state alone where it
  // cannot seek (a pipe, a socket).
  size_t step = 64 << 10;
  const auto here = buf.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (here != std::streampos(-1)) {
    const auto end = buf.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end != std::streampos(-1) && buf.pubseekpos(here, std::ios_base::in) == here && end >= here) {
      // One more than what is there, so the end is seen without growing.
      step = static_cast<size_t>(end - here) + 1;
    }
  }
  while (out.size() < max) {
    const size_t old = out.size();
    const size_t want = std::min(step, max - old);
    out.resize(old + want);
    in.read(out.data() + old, static_cast<std::streamsize>(want));
    const auto got = static_cast<size_t>(in.gcount());
    out.resize(old + got);
    if (got < want) break;
    // Unknown lengths grow by half each time: what is touched stays near
    // what was read.
    step = std::max(step, out.size() / 2);
  }
  return out;
}

void MkdirAll(const std::string& path, mode_t perm) {
  sched::AssertMayWait();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", path, ENOTDIR);
  }
  // Parents first, as Go's os.MkdirAll does.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MkdirAll(trimmed.substr(0, slash), perm);
  if (::mkdir(trimmed.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", path, err);
  }
}

void Remove(const std::string& path) {
  sched::AssertMayWait();
  if (::unlink(path.c_str()) == 0) return;
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return;
  int dir_err = errno;
  // Like Go: report the directory error only when path is a directory.
  if (dir_err != ENOTDIR) err = dir_err;
  throw PathError("remove", path, err);
}

void Rename(const std::string& oldpath, const std::string& newpath) {
  sched::AssertMayWait();
  if (::rename(oldpath.c_str(), newpath.c_str()) != 0) {
    throw errors::Make<PathErrorNode>("rename", oldpath + " " + newpath, errno);
  }
}

bool Exists(const std::string& path) {
  sched::AssertMayWait();
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kestrune::platform::fsutil
