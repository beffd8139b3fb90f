/*
 * Builds ZIP archives on disk with libzip and reads archives back from memory. A Writer works in a
 * temporary directory of its own: Add writes the entry to a separate file and registers it with
 * the archive, and Finish has libzip compress the entries into the archive file, opens that and
 * deletes the directory. Finish has to be the last call on a Writer, because it gives up the
 * libzip handle that Add needs. ReadAll is independent of this and works on bytes alone.
 */
#include "platform/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/errors/errors.h"
#include "platform/fsutil/fsutil.h"
#include "platform/sched/blocking.h"

namespace kestrune::platform::zip {

namespace {

errors::Error archiveError(std::string_view op, zip_t* za) {
  std::string text = "zip: " + std::string(op);
  if (za != nullptr) text += ": " + std::string(zip_strerror(za));
  return errors::New(text);
}

}  // namespace

// The source is left with -1, so a descriptor has one owner and is closed once.
File::File(File&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

size_t File::Read(char* buf, size_t n) {
  sched::AssertMayWait();
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal can interrupt the read before any byte arrives; that is retried and not reported.
    if (errno != EINTR) throw fsutil::PathError("read", "archive", errno);
  }
}

struct Writer::State {
  std::string dir;
  std::string archivePath;
  zip_t* za = nullptr;
  int entries = 0;

  // Also runs when the Writer's constructor throws, so a directory made just before goes too. An
  // empty dir means there is nothing to remove: none was made yet, or Finish has dealt with it.
  // The error code keeps remove_all from throwing out of a destructor.
  ~State() {
    if (za != nullptr) zip_discard(za);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Writer::Writer(std::string_view dir) : state_(std::make_unique<State>()) {
  sched::AssertMayWait();
  std::string base = dir.empty() ? std::filesystem::temp_directory_path().string() : std::string(dir);
  std::string pattern = base + "/zip-XXXXXX";
  // mkdtemp overwrites the six X in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw fsutil::PathError("mkdtemp", pattern, errno);
  state_->dir = pattern;
  state_->archivePath = pattern + "/archive.zip";
  int err = 0;
  state_->za = zip_open(state_->archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (state_->za == nullptr)
    throw errors::New("zip: cannot create the archive (libzip error " + std::to_string(err) + ")");
}

Writer::~Writer() = default;

void Writer::Add(std::string_view name, std::string_view data) {
  // Each entry's data waits on disk, not in memory, until the archive is
  // written out.
  std::string path = state_->dir + "/entry-" + std::to_string(state_->entries++);
  fsutil::WriteFile(path, data, 0600);
  // libzip reads the data only in zip_close, so the file has to stay until Finish. Start 0 and
  // length -1 take the whole file.
  zip_source_t* src = zip_source_file(state_->za, path.c_str(), 0, -1);
  if (src == nullptr) throw archiveError("source", state_->za);
  zip_int64_t idx = zip_file_add(state_->za, std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The archive owns the source only once the add has succeeded.
    zip_source_free(src);
    throw archiveError("add", state_->za);
  }
  auto index = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(state_->za, index, ZIP_CM_DEFLATE, 0) != 0)
    throw archiveError("compression", state_->za);
  if (zip_file_set_dostime(state_->za, index, 0, 0, 0) != 0) throw archiveError("time", state_->za);
}

File Writer::Finish() {
  sched::AssertMayWait();
  if (zip_close(state_->za) != 0) throw archiveError("close", state_->za);
  // zip_close has freed the handle; left set, it would be discarded a second time by State's
  // destructor. When the close fails it stays set and is discarded there.
  state_->za = nullptr;
  int fd = ::open(state_->archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fsutil::PathError("open", state_->archivePath, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the reason is kept first.
    int e = errno;
    ::close(fd);
    throw fsutil::PathError("stat", state_->archivePath, e);
  }
  // The open file outlives its name: nothing is left behind however the
  // reader ends.
  std::error_code ec;
  std::filesystem::remove_all(state_->dir, ec);
  state_->dir.clear();
  return File(fd, st.st_size);
}

std::vector<Entry> ReadAll(std::string_view archive) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer. It reads the caller's bytes in place, which is
  // enough because za is discarded before the return.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (src == nullptr) throw errors::New("zip: " + std::string(zip_error_strerror(&zerr)));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (za == nullptr) {
    zip_source_free(src);
    std::string text = "zip: " + std::string(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    throw errors::New(text);
  }
  std::vector<Entry> out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      zip_discard(za);
      throw errors::New("zip: stat");
    }
    Entry e;
    e.Name = st.name;
    e.Deflated = st.comp_method == ZIP_CM_DEFLATE;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) {
      zip_discard(za);
      throw errors::New("zip: open entry");
    }
    e.Data.resize(st.size);
    // A failed read gives -1 and a short one fewer bytes than st.size; the comparison below
    // catches both. An empty entry is not read at all.
    zip_int64_t got = st.size == 0 ? 0 : zip_fread(f, e.Data.data(), st.size);
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(st.size)) {
      zip_discard(za);
      throw errors::New("zip: read entry");
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

}  // namespace kestrune::platform::zip
