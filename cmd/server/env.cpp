/*
 * Fills the process environment in steps and throws when a required key is still absent at the
 * end. Trouble with the .env files themselves only causes warnings.
 */
#include "cmd/server/env.h"

#include <cstdlib>

#include "internal/infrastructure/config/dotenv.h"
#include "platform/fsutil/fsutil.h"
#include "platform/log/log.h"

namespace kestrune::cmd::server {

namespace config = infrastructure::config;
namespace errors = platform::errors;

const std::vector<std::string> envFileCandidates = {".env", "../.env"};

void loadEnvFile() {
  for (const auto& path : envFileCandidates) {
    try {
      config::LoadDotenv(path);
      return;
    } catch (const errors::Error& e) {
      if (errors::Is(e, platform::fsutil::ErrNotExist)) continue;
      platform::log::Println("WARNING: Could not parse env file: " + e.Text());
    }
  }
  platform::log::Println("WARNING: Could not load any .env file");
}

void applyEnvDefaults() {
  // Only a null result counts as absent, so a key set to an empty value keeps it.
  for (const auto& [key, value] : config::envDefaults) {
    // A failure to set leaves the key absent; the settings then report it.
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
  }
}

void ensureRequiredEnvVars() {
  const std::string driver = config::NormalizeDatabaseDriver(config::LookupEnv("DB_DRIVER").value_or(""));
  const std::string storage = config::LookupEnv("STORAGE_DRIVER").value_or("");
  // Collected as general, database, then storage keys; the first absent one is reported, so this
  // order decides the message.
  std::vector<std::string> keys = config::requiredEnvVars;
  for (auto& k : config::DatabaseRequiredEnvVars(driver)) keys.push_back(std::move(k));
  for (auto& k : config::StorageRequiredEnvVars(storage)) keys.push_back(std::move(k));
  if (auto err = config::MissingEnvVarError(keys, config::LookupEnv)) throw err;
}

void initEnvVariables() {
  // The file comes before the defaults, which would otherwise occupy its keys, and the check comes
  // last so that defaulted keys count as present.
  loadEnvFile();
  applyEnvDefaults();
  ensureRequiredEnvVars();
}

}  // namespace kestrune::cmd::server
