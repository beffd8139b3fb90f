/*
 * Keeps each image as one file directly under a directory and hands content back as a seekable
 * stream. New content goes to a fresh random name; a replacement is written to a temporary file
 * first and then renamed over the old one. Names that come from callers are checked before they
 * become a path. A descriptor has one owner at a time, the method that opened it and then either
 * the returned stream or the checked close, and a failed write removes the file it had created.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <streambuf>

#include "internal/infrastructure/storage/storage.h"
#include "platform/fsutil/fsutil.h"
#include "platform/random/random.h"
#include "platform/sched/blocking.h"

namespace kestrune::infrastructure::storage {

namespace errors = platform::errors;
namespace fsutil = platform::fsutil;

namespace {

// Uploads are never meant to be writable by anyone but the server, whatever
// the process's file-creation mask.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

// A seekable read-only stream over an open file descriptor, which it closes.
class fileBuf final : public std::streambuf {
 public:
  explicit fileBuf(int fd) : fd_(fd) {}
  ~fileBuf() override { ::close(fd_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    platform::sched::AssertMayWait();  // on the disk
    ssize_t n;
    do {
      // A signal can interrupt the read before any byte arrives; that is retried, not taken as the
      // end.
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    // The descriptor is already past the bytes still waiting in the buffer. After one full read of
    // 65536 bytes with 100 consumed, a relative seek of 0 becomes -65436, so lseek answers 100,
    // the caller's real position.
    if (dir == std::ios_base::cur) off -= egptr() - gptr();
    off_t at = ::lseek(fd_, off,
                       dir == std::ios_base::beg   ? SEEK_SET
                       : dir == std::ios_base::cur ? SEEK_CUR
                                                   : SEEK_END);
    if (at < 0) return pos_type(off_type(-1));
    // The buffered bytes belong to the old position; emptying the buffer sends the next read to
    // the disk.
    setg(buf_, buf_, buf_);
    return pos_type(at);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  int fd_;
  char buf_[65536];
};

class fileStream final : public std::istream {
 public:
  // The base is built before buf_ exists, so it starts without a buffer; attaching one also clears
  // the bad state a null buffer leaves.
  explicit fileStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  fileBuf buf_;
};

std::string readAll(std::istream& in) {
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw errors::New("unable to read the image content");
  return out;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A write may take only part of the data: if 60 of 100 bytes go out, the next round offers the
    // last 40.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fsutil::PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void closeChecked(int fd, const std::string& path) {
  // Some file systems report a failed write only at close. The descriptor counts as given up even
  // on failure, so callers must not close it again.
  if (::close(fd) != 0) throw fsutil::PathError("close", path, errno);
}

}  // namespace

std::string LocalStorage::path(std::string_view name) const { return directory_ + "/" + std::string(name); }

std::string LocalStorage::Put(const context::Context&, std::string_view contentType, std::istream& content) {
  platform::sched::AssertMayWait();
  // Reading everything first means a failing upload leaves neither a directory nor a partial file
  // behind.
  const std::string data = readAll(content);
  fsutil::MkdirAll(directory_, kDirectoryMode);
  const std::string name = platform::random::UUIDv4() + storedExtension(contentType);
  const std::string p = path(name);
  // O_EXCL makes a name that already exists an error instead of overwriting that file.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) throw fsutil::PathError("open", p, errno);
  try {
    writeAll(fd, data, p);
  } catch (const std::exception&) {
    ::close(fd);
    ::unlink(p.c_str());
    throw;
  }
  try {
    closeChecked(fd, p);
  } catch (const std::exception&) {
    ::unlink(p.c_str());
    throw;
  }
  return name;
}

image::Blob LocalStorage::Open(const context::Context&, std::string_view name) {
  platform::sched::AssertMayWait();
  if (!isPlainName(name)) throw image::ErrStoredContentNotFound;
  const std::string p = path(name);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw image::ErrStoredContentNotFound;
  struct stat st;
  // Asking the descriptor, not the path, ties size and time to the very file being read, even if a
  // rename replaces the name meanwhile.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw image::ErrStoredContentNotFound;
  }
  image::Blob blob;
  // The stream owns the descriptor from here on and closes it when the blob's content is
  // destroyed.
  blob.Content = std::make_unique<fileStream>(fd);
  blob.Size = st.st_size;
  blob.ModTime = platform::timeutil::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return blob;
}

void LocalStorage::Replace(const context::Context&, std::string_view name, std::istream& content) {
  platform::sched::AssertMayWait();
  if (!isPlainName(name)) throw image::ErrStoredContentNotFound;
  const std::string target = path(name);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw image::ErrStoredContentNotFound;
  const std::string data = readAll(content);
  // The temporary file sits beside the target so that the rename stays within one file system.
  // mkostemp overwrites the X's in place, leaving the real path in temp.
  std::string temp = directory_ + "/.replace-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw fsutil::PathError("createtemp", directory_ + "/.replace-*", errno);
  try {
    writeAll(fd, data, temp);
    // mkostemp creates the file readable by its owner alone; this carries over the old file's
    // permission bits, for example 0100644 & 0777 = 0644.
    if (::fchmod(fd, st.st_mode & 0777) != 0) throw fsutil::PathError("chmod", temp, errno);
  } catch (const std::exception&) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  try {
    closeChecked(fd, temp);
    fsutil::Rename(temp, target);
  } catch (const std::exception&) {
    ::unlink(temp.c_str());
    throw;
  }
}

void LocalStorage::Delete(const context::Context&, std::string_view name) {
  platform::sched::AssertMayWait();
  if (!isPlainName(name)) return;
  const std::string p = path(name);
  // A file that is already gone counts as deleted, so repeating a delete succeeds.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw fsutil::PathError("remove", p, errno);
}

}  // namespace kestrune::infrastructure::storage
