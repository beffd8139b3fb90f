/*
 * Turns the process environment into one Settings record, or throws at the first value it cannot
 * accept. NewSettingsFromEnv runs the section readers in a fixed order, and these build on the
 * small typed readers above them. The typed readers differ in how they treat an empty value: those
 * with a fallback argument replace it, while intEnv and positiveIntEnv fail on it, so their keys
 * must be filled in before the call. No values are kept between calls; each call reads the
 * environment again. DataDir and its path helpers work on the finished record and do not touch the
 * environment.
 */
#include "internal/infrastructure/config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "internal/infrastructure/config/dotenv.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::infrastructure::config {

namespace errors = platform::errors;
namespace text = platform::text;

// Both refusals in ValidateJWTSecret wrap this value, so a caller can match the kind of error
// while the text explains the cause.
const errors::Error errWeakJWTSecret = errors::New("JWT_SECRET is too weak");

namespace {

// Counted in bytes, not characters. The suggested `openssl rand -hex 32` prints 64 hex digits and
// so passes.
constexpr size_t kMinJWTSecretBytes = 32;
// The transparent comparator lets count() take a string_view without building a std::string first.
const std::set<std::string, std::less<>> placeholderJWTSecrets = {"put-your-own-jwt-key-in-place-now",
                                                                  "sample-jwt-key-swap-me-before-you-deploy-9"};
// checkOneOf joins these lists into its message as they stand, so their order here is the order
// the user sees.
const std::vector<std::string> mysqlTLSModes = {"false", "true", "skip-verify", "preferred"};
const std::vector<std::string> postgresSSLModes = {"disable", "require", "verify-ca", "verify-full"};
constexpr std::string_view kExampleOrigin = "https://cms.example.com";

// An unset key reads as the empty text.
std::string env(const std::string& key) {
  // getenv gives null for an unset key, and building a std::string from null is undefined, hence
  // the test below.
  const char* v = std::getenv(key.c_str());
  return v ? std::string(v) : std::string();
}

// A key set to the empty text counts as unset, so a reader built on this one cannot be given an
// empty value on purpose.
std::string envOrDefault(const std::string& key, const std::string& fallback) {
  std::string v = env(key);
  return v.empty() ? fallback : v;
}

// A whole number of any sign; the conversion's own error on failure.
int64_t intEnv(const std::string& key) { return text::ParseInt(env(key)); }

// A whole number of at least 1. A window of 0 would switch the sign-in limit
// off and 0 attempts would refuse every sign-in, so neither is let through.
int64_t positiveIntEnv(const std::string& key) {
  // The conversion's own error passes through here, so "five" gives a message without the key,
  // while "0" parses and gets the message that names it.
  const std::string v = env(key);
  const int64_t n = text::ParseInt(v);
  if (n < 1) throw errors::New(key + " must be a whole number greater than zero, got " + text::Quote(v));
  return n;
}

// The fallback is text so that it takes the same path as a configured value. -1 marks a failed
// conversion, which gives "ten" and "-1" the same message.
int64_t nonNegativeIntEnv(const std::string& key, const std::string& fallback) {
  const std::string v = envOrDefault(key, fallback);
  int64_t n = -1;
  try {
    n = text::ParseInt(v);
  } catch (const errors::Error&) {
    n = -1;
  }
  if (n < 0) throw errors::New(key + " must be a non-negative whole number, got " + text::Quote(v));
  return n;
}

bool boolEnv(const std::string& key, const std::string& fallback) {
  const std::string v = envOrDefault(key, fallback);
  try {
    // Takes more spellings than the message names: "T", "True" and "FALSE" pass, "yes" and "on" do
    // not.
    return text::ParseBool(v);
  } catch (const errors::Error&) {
    throw errors::New(key + " must be true or false, got " + text::Quote(v));
  }
}

// Zero is refused here, so it can double as the mark of a failed conversion. The unit goes into
// the message and does not scale the number.
int64_t greaterThanZeroEnv(const std::string& key, const std::string& fallback, std::string_view unit) {
  const std::string v = envOrDefault(key, fallback);
  int64_t n = 0;
  try {
    n = text::ParseInt(v);
  } catch (const errors::Error&) {
    n = 0;
  }
  if (n <= 0) {
    throw errors::New(key + " must be a whole number of " + std::string(unit) + " greater than zero, got " +
                      text::Quote(v));
  }
  return n;
}

// Parts are neither trimmed nor dropped: "a; b;" gives "a", " b" and an empty last part. Callers
// that mind must check the entries themselves.
std::vector<std::string> parseSemicolonSeparatedList(const std::string& v) {
  if (v.empty()) return {};
  return text::Split(v, ";");
}

std::string jwtSecretFromEnv() {
  std::string secret = env("JWT_SECRET");
  ValidateJWTSecret(secret);
  return secret;
}

// The match is exact, so case and surrounding blanks count.
void checkOneOf(const std::string& key, const std::string& value, const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return;
  throw errors::New(key + " must be one of " + text::Join(allowed, ", ") + ", got " + text::Quote(value));
}

// The aliases are resolved here, for example "postgresql" to "postgres"; the comparisons in
// databaseSettingsFromEnv rely on that.
std::string databaseDriverFromEnv() { return NormalizeDatabaseDriver(envOrDefault("DB_DRIVER", "sqlite")); }

DatabaseSettings databaseSettingsFromEnv() {
  DatabaseSettings db;
  db.Driver = databaseDriverFromEnv();
  // Other driver names are refused when the database is opened.
  if (db.Driver != "mysql" && db.Driver != "postgres") return db;
  std::string defaultPort;
  // Just the chosen driver's encryption key is read, so a bad DB_SSLMODE does not stop a MySQL
  // set-up.
  if (db.Driver == "postgres") {
    db.SSLMode = envOrDefault("DB_SSLMODE", "disable");
    checkOneOf("DB_SSLMODE", db.SSLMode, postgresSSLModes);
    defaultPort = "5432";
  } else {
    db.TLS = envOrDefault("DB_TLS", "false");
    checkOneOf("DB_TLS", db.TLS, mysqlTLSModes);
    defaultPort = "3306";
  }
  db.MaxOpenConns = nonNegativeIntEnv("DB_MAX_OPEN_CONNS", "10");
  db.MaxIdleConns = nonNegativeIntEnv("DB_MAX_IDLE_CONNS", "5");
  db.ConnMaxLifetime = std::chrono::seconds(nonNegativeIntEnv("DB_CONN_MAX_LIFETIME_SECONDS", "300"));
  db.Host = env("DB_HOST");
  db.Port = envOrDefault("DB_PORT", defaultPort);
  db.User = env("DB_USER");
  db.Password = env("DB_PASSWORD");
  db.Name = env("DB_NAME");
  return db;
}

S3Settings s3SettingsFromEnv() {
  // Runs before the credential checks, so a missing required key is reported ahead of a
  // half-filled pair.
  if (auto err = MissingEnvVarError(RequiredS3EnvVars, nonEmptyEnvLookup)) throw err;
  S3Settings s3;
  s3.AccessKeyID = env("S3_ACCESS_KEY_ID");
  s3.SecretAccessKey = env("S3_SECRET_ACCESS_KEY");
  // Both empty means the client's own default credentials; one alone is a mistake.
  const auto pairError = [](const char* missing, const char* given) {
    return errors::New(std::string("Environment variable ") + missing + " is not set (it is required when " + given +
                       " is set)");
  };
  if (!s3.AccessKeyID.empty() && s3.SecretAccessKey.empty()) {
    throw pairError("S3_SECRET_ACCESS_KEY", "S3_ACCESS_KEY_ID");
  }
  if (s3.AccessKeyID.empty() && !s3.SecretAccessKey.empty()) {
    throw pairError("S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY");
  }
  s3.PathStyle = boolEnv("S3_PATH_STYLE", "false");
  // On unless switched off, unlike the false that S3Settings holds while it is unfilled.
  s3.TLS = boolEnv("S3_TLS", "true");
  s3.Bucket = env("S3_BUCKET");
  s3.Region = envOrDefault("S3_REGION", "us-east-1");
  s3.Endpoint = env("S3_ENDPOINT");
  s3.KeyPrefix = env("S3_KEY_PREFIX");
  return s3;
}

StorageSettings storageSettingsFromEnv() {
  StorageSettings st;
  st.Driver = envOrDefault("STORAGE_DRIVER", "local");
  // Returns before any S3 key is read, so leftovers such as a malformed S3_TLS do no harm with
  // local storage.
  if (st.Driver == "local") return st;
  if (st.Driver != "s3") throw errors::New("unsupported storage driver " + text::Quote(st.Driver));
  st.S3 = s3SettingsFromEnv();
  return st;
}

int64_t imageVariantMaxSourceBytesFromEnv() {
  // 10485760 is 10 * 1024 * 1024, that is 10 MiB.
  return greaterThanZeroEnv("IMAGE_VARIANT_MAX_SOURCE_BYTES", "10485760", "bytes");
}

int64_t imageVariantMaxSourcePixelsFromEnv() {
  return greaterThanZeroEnv("IMAGE_VARIANT_MAX_SOURCE_PIXELS", "50000000", "pixels");
}

int64_t imageVariantMaxConcurrentRendersFromEnv() {
  return greaterThanZeroEnv("IMAGE_VARIANT_MAX_CONCURRENT_RENDERS", "4", "renders");
}

// The scheme and lower-cased host (with its port) of an http or https
// address; everything after the host is dropped.
std::string originOf(std::string_view raw) {
  const platform::url::URL u = platform::url::Parse(text::TrimSpace(raw));
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Hostname().empty()) {
    throw errors::New(text::Quote(raw) + " is not an http or https address with a host");
  }
  // Host keeps the port and the brackets of an IPv6 address but not the user information, which is
  // dropped like the path.
  return u.Scheme + "://" + text::ToLower(u.Host);
}

// An entry that is already an origin (one trailing slash allowed), in its
// normalised form.
std::string strictOriginOf(const std::string& entry) {
  // The whole entry is kept for comparison. originOf drops what follows the host, so an entry with
  // a path or query differs from its origin and is refused below.
  std::string want = text::ToLower(text::TrimSpace(entry));
  // Removes one slash at most; with two, the one left over makes the comparison fail.
  if (!want.empty() && want.back() == '/') want.pop_back();
  std::string origin;
  try {
    origin = originOf(entry);
  } catch (const errors::Error&) {
    origin.clear();
  }
  // The emptiness test is needed on its own: for an empty entry both texts are empty and would
  // compare equal.
  if (origin.empty() || origin != want) {
    throw errors::New("WEBAUTHN_ORIGINS holds " + text::Quote(entry) + ", which is not an origin such as " +
                      std::string(kExampleOrigin));
  }
  return origin;
}

std::string hostnameOfOrigin(const std::string& origin) { return platform::url::Parse(origin).Hostname(); }

WebAuthnSettings webAuthnSettingsFromEnv(const std::string& publicURL) {
  std::vector<std::string> origins = parseSemicolonSeparatedList(env("WEBAUTHN_ORIGINS"));
  std::string rpID = env("WEBAUTHN_RP_ID");
  // PUBLIC_URL is parsed just when it has a gap to fill, so a malformed one is tolerated if both
  // the origins and the id are configured.
  if ((origins.empty() || rpID.empty()) && !publicURL.empty()) {
    std::string publicOrigin;
    try {
      publicOrigin = originOf(publicURL);
    } catch (const errors::Error& e) {
      throw errors::Wrap("PUBLIC_URL cannot provide the WebAuthn defaults", e);
    }
    if (origins.empty()) origins = {publicOrigin};
    if (rpID.empty()) rpID = hostnameOfOrigin(publicOrigin);
  }
  WebAuthnSettings w;
  // The hosts compared below are already in lower case, so the id must be too.
  w.RPID = text::ToLower(rpID);
  w.RPName = envOrDefault("WEBAUTHN_RP_NAME", "Kestrune");
  for (const auto& entry : origins) {
    std::string origin = strictOriginOf(entry);
    const std::string host = hostnameOfOrigin(origin);
    // The leading dot makes the match stop at a label border: "ample.com" becomes ".ample.com",
    // which "example.com" does not end with. The size test keeps the subtraction from wrapping
    // round.
    const std::string suffix = "." + w.RPID;
    const bool covered = host == w.RPID || (host.size() > suffix.size() &&
                                            host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
    if (!covered) {
      throw errors::New("WEBAUTHN_RP_ID " + text::Quote(w.RPID) + " is not the host of " + text::Quote(origin) +
                        " or a parent domain of it");
    }
    w.Origins.push_back(std::move(origin));
  }
  return w;
}

// The lexical clean-up of a slash-separated path: repeated slashes, "." and
// resolvable ".." elements removed; "." for an empty result.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    const std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the element before it. With none to take back it is kept in a relative
      // path and dropped at the root, so "../x" stays and "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Everything before the last slash, cleaned.
std::string dirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/x.db" gives "/" and not ".". A name without a slash gives
  // ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace

// A configured directory is returned as written, even with a trailing slash; only the one derived
// from DBFile is cleaned.
std::string Settings::DataDir() const { return DataDirPath.empty() ? dirOf(DBFile) : DataDirPath; }

bool Settings::IsProduction() const { return Environment == "production"; }

void ValidateJWTSecret(std::string_view secret) {
  // The example values are long enough, so they are looked for first.
  if (placeholderJWTSecrets.count(secret)) {
    throw errors::WithText(
        errWeakJWTSecret.Text() + ": it is still the example value; generate one with `openssl rand -hex 32`",
        errWeakJWTSecret);
  }
  if (secret.size() >= kMinJWTSecretBytes) return;
  throw errors::WithText(errWeakJWTSecret.Text() + ": it must be at least " + std::to_string(kMinJWTSecretBytes) +
                             " bytes long; generate one with `openssl rand -hex 32`",
                         errWeakJWTSecret);
}

Settings NewSettingsFromEnv() {
  Settings s;
  // The order of the checked sections decides which problem is reported when there are several,
  // and the tests pin it.
  s.JWTSecret = jwtSecretFromEnv();
  s.Smtp.Port = intEnv("SMTP_PORT");
  s.Smtp.AllowInsecure = boolEnv("SMTP_ALLOW_INSECURE", "false");
  s.WebhookAllowPrivateNetworks = boolEnv("WEBHOOK_ALLOW_PRIVATE_NETWORKS", "false");
  s.AuthRateLimit.MaxAttempts = positiveIntEnv("AUTH_RATE_LIMIT_MAX_ATTEMPTS");
  s.AuthRateLimit.Window = std::chrono::seconds(positiveIntEnv("AUTH_RATE_LIMIT_WINDOW_SECONDS"));
  s.Database = databaseSettingsFromEnv();
  s.Storage = storageSettingsFromEnv();
  s.ImageVariantMaxSourceBytes = imageVariantMaxSourceBytesFromEnv();
  s.ImageVariantMaxSourcePixels = imageVariantMaxSourcePixelsFromEnv();
  s.ImageVariantMaxConcurrentRenders = imageVariantMaxConcurrentRendersFromEnv();
  s.WebAuthn = webAuthnSettingsFromEnv(env("PUBLIC_URL"));

  // From here on values are copied without checks, so none of these lines refuses a value.
  s.Environment = env("ENVIRONMENT");
  s.CorsAllowedOrigins = parseSemicolonSeparatedList(env("CORS_ALLOWED_ORIGINS"));
  s.PublicURL = env("PUBLIC_URL");
  s.UploadDir = env("UPLOAD_DIR");
  s.DBFile = env("DB_FILE");
  s.DataDirPath = env("DATA_DIR");
  s.Port = env("PORT");
  s.Smtp.Login = env("SMTP_LOGIN");
  s.Smtp.Sender = env("SMTP_SENDER");
  s.Smtp.Password = env("SMTP_PASSWORD");
  s.Smtp.Host = env("SMTP_HOST");
  s.TrustedProxies = parseSemicolonSeparatedList(env("TRUSTED_PROXIES"));
  s.UpdateFeedURL = env("UPDATE_FEED_URL");
  // Any other text, "1" included, means false here instead of an error as with boolEnv.
  s.Container = text::EqualFold(env("KESTRUNE_CONTAINER"), "true");
  return s;
}

}  // namespace kestrune::infrastructure::config
