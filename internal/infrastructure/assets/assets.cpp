#include "internal/infrastructure/assets/assets.h"

namespace kestrune::infrastructure::assets {

const platform::embedfs::FS* DistFS() {
  const auto& fs = embedded::dist();
  return fs.Paths().empty() ? nullptr : &fs;
}

}  // namespace kestrune::infrastructure::assets
