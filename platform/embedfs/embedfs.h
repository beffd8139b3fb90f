#pragma once
// A read-only file tree compiled into the program (see tools/embedgen.cpp).
// Paths are relative, with forward slashes and no leading slash.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::embedfs {

struct File {
  const char* path;
  std::string_view data;
};

class FS {
 public:
  FS(const File* files, size_t count);
  // The bytes of the file at path, or nothing when there is no such file.
  std::optional<std::string_view> Read(std::string_view path) const;
  bool Exists(std::string_view path) const { return Read(path).has_value(); }
  // True when path names a folder that holds at least one file.
  bool IsDir(std::string_view path) const;
  // Every file path, in ascending byte order.
  std::vector<std::string_view> Paths() const;

 private:
  std::vector<File> files_;  // sorted by path
};

}  // namespace kestrune::platform::embedfs

namespace kestrune::embedded {
const platform::embedfs::FS& dist();
const platform::embedfs::FS& generated();
const platform::embedfs::FS& templates();
}  // namespace kestrune::embedded
