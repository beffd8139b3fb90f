#pragma once
// Completing the process environment before the settings are read: the
// first usable .env file, then the defaults table, then the required keys.
// Precedence for every key: the environment as started, then the file, then
// the default.
#include <string>
#include <vector>

namespace kestrune::cmd::server {

// Tried in order, relative to the working directory.
extern const std::vector<std::string> envFileCandidates;

// The three steps below, in order.
void initEnvVariables();

// Loads the first candidate that loads; a missing one is skipped silently,
// any other failure is logged as a warning and the next one is tried.
void loadEnvFile();

// Sets every absent key of the defaults table to its default.
void applyEnvDefaults();

// Throws "Environment variable KEY is not set" for the first absent required
// key (the database and storage drivers add their own keys).
void ensureRequiredEnvVars();

}  // namespace kestrune::cmd::server
