#pragma once
// The .env file grammar, the defaults table and the required keys. The
// process completes its own environment from these before the settings are
// read; a variable already set is never overridden.
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::config {

// Keys set to their default when absent from the environment (present with an
// empty value counts as present). Four defaults are the empty text.
extern const std::vector<std::pair<std::string, std::string>> envDefaults;

// Keys that must be present before the settings are read, in checking order.
extern const std::vector<std::string> requiredEnvVars;
// Required when the database driver is a server database.
extern const std::vector<std::string> requiredDatabaseEnvVars;
// Required when the storage driver is "s3".
extern const std::vector<std::string> RequiredS3EnvVars;

// Loads one file: parses it whole and only then sets each variable that is
// absent from the environment. Throws the open error unchanged (a missing
// file matches fsutil::ErrNotExist), a parse or read error as
// "<path>: <error>" with nothing set, and a failure to set a variable
// unchanged (variables set before it stay set).
void LoadDotenv(const std::string& path);

// Parses .env text into a name-to-value map (a later line wins). Throws
// "line N: <reason>" for a bad line, or the read error.
std::map<std::string, std::string> ParseDotenv(std::istream& in);
std::map<std::string, std::string> ParseDotenv(std::string_view content);

// Looks a key up: its value when found.
using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;

// The plain environment lookup: a key set to the empty text is found.
std::optional<std::string> LookupEnv(const std::string& key);
// Finds only non-empty values.
std::optional<std::string> nonEmptyEnvLookup(const std::string& key);

// "Environment variable KEY is not set" for the first key, in list order,
// that lookup does not find; a nil error when every key is found.
platform::errors::Error MissingEnvVarError(const std::vector<std::string>& keys, const EnvLookup& lookup);

// "postgresql" becomes "postgres"; any other text is returned unchanged.
std::string NormalizeDatabaseDriver(std::string_view driver);
// requiredDatabaseEnvVars for mysql and postgres (after normalising), else none.
std::vector<std::string> DatabaseRequiredEnvVars(std::string_view driver);
// RequiredS3EnvVars for "s3", else none.
std::vector<std::string> StorageRequiredEnvVars(std::string_view driver);

}  // namespace kestrune::infrastructure::config
