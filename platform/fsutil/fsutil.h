#pragma once
// File helpers. Failures are thrown as errors::Error in Go's path-error form
// ("open data/x.db: no such file or directory"); a missing file matches
// ErrNotExist, a refused one ErrPermission.
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/errors/errors.h"

namespace kestrune::platform::fsutil {

extern const errors::Error ErrNotExist;    // "file does not exist"
extern const errors::Error ErrExist;       // "file already exists"
extern const errors::Error ErrPermission;  // "permission denied"

// The error for a failed system call on path, with strerror's text (lower
// case first letter, as Go writes it), matching the sentinels above.
errors::Error PathError(std::string_view op, std::string_view path, int errnum);

// Writes data to path atomically: to path + ".tmp" (created with perm),
// flushed and fsynced, then renamed over path.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm = 0644);
// Reads the whole file.
std::string ReadFile(const std::string& path);
// Creates the directory and its parents (like mkdir -p) with perm.
void MkdirAll(const std::string& path, mode_t perm = 0755);

}  // namespace kestrune::platform::fsutil
