// .env files are read from the working directory and its parent: whatever
// they hold is parsed or refused with the error type, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/infrastructure/config/dotenv.h"

namespace config = kestrune::infrastructure::config;
namespace errors = kestrune::platform::errors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto values = config::ParseDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [key, value] : values) {
      if (key.empty()) __builtin_trap();
    }
  } catch (const errors::Error&) {
  }
  return 0;
}
