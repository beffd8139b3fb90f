/*
 * Turns an embedded file set without paths into nullptr, sparing callers that check.
 */
#include "internal/infrastructure/llmdocs/llmdocs.h"

namespace kestrune::infrastructure::llmdocs {

const platform::embedfs::FS* GeneratedFS() {
  const auto& fs = embedded::generated();
  return fs.Paths().empty() ? nullptr : &fs;
}

}  // namespace kestrune::infrastructure::llmdocs
