#pragma once
// ZIP archives. A Writer builds an archive on disk, one entry at a time, so
// neither the archive nor more than the entry being added is held in memory;
// Finish hands back the archive as an open file to be streamed and removes
// every trace of it from the file system. Entries are Deflate-compressed
// and carry no modification time (the zero DOS time).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::zip {

// A finished archive: an open file that no longer has a name.
class File {
 public:
  File() = default;
  explicit File(int fd, int64_t size) : fd_(fd), size_(size) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int64_t Size() const { return size_; }
  // Up to n bytes from the current position; 0 at the end. Throws on a read
  // error.
  size_t Read(char* buf, size_t n);

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

class Writer {
 public:
  // Starts an archive in a fresh directory below dir (the system's
  // temporary directory when empty).
  explicit Writer(std::string_view dir = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds an entry; its data goes to disk before Add returns.
  void Add(std::string_view name, std::string_view data);
  File Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Entry {
  std::string Name;
  std::string Data;
  bool Deflated = false;
};

// Every entry of an archive held in bytes, in archive order. Throws when it
// is not a readable archive.
std::vector<Entry> ReadAll(std::string_view archive);

}  // namespace kestrune::platform::zip
