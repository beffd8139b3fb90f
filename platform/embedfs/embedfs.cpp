/*
 * Serves a fixed table of files from a vector that the constructor sorts by path once, so that
 * lookups can use binary search. Only pointers and views are copied, so the table's path strings
 * and data must outlive the FS and the views it returns.
 */
#include "platform/embedfs/embedfs.h"

#include <algorithm>

namespace kestrune::platform::embedfs {

FS::FS(const File* files, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Entries with an empty path are dropped, so a table of nothing else gives an empty tree.
    if (files[i].path[0] != '\0') files_.push_back(files[i]);
  }
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return std::string_view(a.path) < std::string_view(b.path); });
}

std::optional<std::string_view> FS::Read(std::string_view path) const {
  // The search needs the same byte order as the sort. It lands on the first path not less than the
  // one asked for, hence the equality check after it.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return std::string_view(f.path) < p; });
  if (it == files_.end() || std::string_view(it->path) != path) return std::nullopt;
  return it->data;
}

bool FS::IsDir(std::string_view path) const {
  std::string prefix(path);
  // The slash keeps "app" from matching a file such as "apple.js".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (prefix.empty() || prefix == "/") return !files_.empty();
  // Paths sharing a prefix lie together after sorting, so looking at the first one at or after
  // "css/" settles whether that folder has a file.
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const File& f, std::string_view p) { return std::string_view(f.path) < p; });
  return it != files_.end() && std::string_view(it->path).starts_with(prefix);
}

std::vector<std::string_view> FS::Paths() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (auto& f : files_) out.emplace_back(f.path);
  return out;
}

}  // namespace kestrune::platform::embedfs
