#pragma once
// The validated configuration of the server. NewSettingsFromEnv reads the
// completed process environment once at start-up; afterwards the record is
// copied by value and only read. Nothing else in the program reads
// environment variables.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::config {

struct DatabaseSettings {
  std::string Driver;
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Name;
  std::string TLS;      // MySQL only
  std::string SSLMode;  // PostgreSQL only
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::chrono::seconds ConnMaxLifetime{0};
};

struct S3Settings {
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string KeyPrefix;
  bool PathStyle = false;
  bool TLS = false;
};

struct StorageSettings {
  std::string Driver;  // "local" or "s3"
  S3Settings S3;       // filled only for "s3"
};

struct SmtpSettings {
  std::string Login;
  std::string Sender;
  std::string Password;
  std::string Host;
  int64_t Port = 0;
  bool AllowInsecure = false;
};

struct AuthRateLimitSettings {
  int64_t MaxAttempts = 0;
  std::chrono::seconds Window{0};
};

struct WebAuthnSettings {
  std::string RPID;
  std::string RPName;
  std::vector<std::string> Origins;
};

struct Settings {
  std::string Environment;
  std::vector<std::string> CorsAllowedOrigins;
  std::string PublicURL;
  std::string UploadDir;
  std::string JWTSecret;
  std::string DBFile;
  DatabaseSettings Database;
  StorageSettings Storage;
  std::string DataDirPath;
  std::string Port;
  SmtpSettings Smtp;
  AuthRateLimitSettings AuthRateLimit;
  std::vector<std::string> TrustedProxies;
  std::string Version;  // set by the entry point, not read from the environment
  std::string UpdateFeedURL;
  bool Container = false;
  int64_t ImageVariantMaxSourceBytes = 0;
  int64_t ImageVariantMaxSourcePixels = 0;
  int64_t ImageVariantMaxConcurrentRenders = 0;
  bool WebhookAllowPrivateNetworks = false;
  WebAuthnSettings WebAuthn;

  // The data directory (backups, update state files, staged updates):
  // DataDirPath when set, otherwise the cleaned directory of DBFile.
  std::string DataDir() const;
  // Exactly "production" (case-sensitive).
  bool IsProduction() const;
};

// Reads and checks the whole environment; throws errors::Error with the first
// problem found (the record is only built when every section succeeded).
Settings NewSettingsFromEnv();

// Refuses the example secrets and secrets shorter than 32 bytes, with an
// error that matches errWeakJWTSecret.
void ValidateJWTSecret(std::string_view secret);

// "JWT_SECRET is too weak"
extern const platform::errors::Error errWeakJWTSecret;

}  // namespace kestrune::infrastructure::config
