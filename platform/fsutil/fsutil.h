#pragma once
// File helpers. Failures are thrown as errors::Error in Go's path-error form
// ("open data/x.db: no such file or directory"); a missing file matches
// ErrNotExist, a refused one ErrPermission. Each helper that touches the
// disk may wait on it, and says so (sched::AssertMayWait) before it does.
#include <sys/types.h>

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace kestrune::platform::fsutil {

extern const errors::Error ErrNotExist;    // "file does not exist"
extern const errors::Error ErrExist;       // "file already exists"
extern const errors::Error ErrPermission;  // "permission denied"
extern const errors::Error ErrSymlink;     // "is a symbolic link, which is not written through"

// The error for a failed system call on path, with strerror's text (lower
// case first letter, as Go writes it), matching the sentinels above.
errors::Error PathError(std::string_view op, std::string_view path, int errnum);

// The node behind PathError, for callers that need the parts (errors::As).
class PathErrorNode : public errors::Node {
 public:
  PathErrorNode(std::string op, std::string path, int errnum)
      : op(std::move(op)), path(std::move(path)), errnum(errnum) {}
  std::string Message() const override;
  bool Matches(const errors::Error& target) const override;
  std::string op;
  std::string path;
  int errnum;
};

// strerror's text for errnum with a lower-case first letter ("no such file
// or directory").
std::string ErrnoText(int errnum);

// Writes data to path atomically: to path + ".tmp" (created with perm),
// flushed and fsynced, then renamed over path.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm = 0644);
// Replaces path with a new file holding data and exactly perm, for commands
// that run as root in a directory another account can write: the data goes
// to a fresh name that mkstemp creates exclusively in the same directory,
// which is then renamed over path, so no link planted under any name is
// ever followed. A symbolic link at path itself is refused with
// ErrSymlink; nothing is written then.
void ReplaceFileNoFollow(const std::string& path, std::string_view data, mode_t perm);
// Reads the whole file.
std::string ReadFile(const std::string& path);
// Reads from in until its end, or until it has max bytes. Memory is taken
// for what the stream holds, not for max: a caller that allows megabytes
// and reads a small stream pays for the small one. A stream that can say
// where it ends (a file, a string) is read into one allocation of its
// size. Failures are left in in's state, as with istream::read.
std::string ReadAtMost(std::istream& in, size_t max);
// Creates the directory and its parents (like mkdir -p) with perm.
void MkdirAll(const std::string& path, mode_t perm = 0755);
// Writes data to path directly (created with perm, truncated when present).
void WriteFile(const std::string& path, std::string_view data, mode_t perm = 0644);
// Removes a file or an empty directory ("remove x: ...").
void Remove(const std::string& path);
// Renames, replacing newpath ("rename old new: ...").
void Rename(const std::string& oldpath, const std::string& newpath);
// Whether path names an existing file or directory (links followed).
bool Exists(const std::string& path);

}  // namespace kestrune::platform::fsutil
