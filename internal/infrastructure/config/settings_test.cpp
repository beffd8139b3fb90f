/*
 * Checks how a process environment becomes a Settings record, and which error text a bad value
 * gives. CompletedEnv puts a full, valid environment in place and applies a case's overrides;
 * RunCases then calls NewSettingsFromEnv and compares either the error or the resulting fields.
 * The environment is shared by the whole process, so a CompletedEnv has to exist before the
 * settings are read, and tests must not do this in parallel threads. Error texts are compared in
 * full, so rewording a message in the settings code means changing the cases here too.
 * ValidateJWTSecret and DataDir are also tested directly, without the environment.
 */
#include "internal/infrastructure/config/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/infrastructure/config/dotenv.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::config {
namespace {

namespace errors = platform::errors;
using std::chrono::seconds;
using Overrides = std::map<std::string, std::optional<std::string>>;

// Has to hold each key the settings read. One left out would keep the value it has on the machine
// running the tests, and results would then vary from place to place.
const std::vector<std::string> kAllKeys = {"ENVIRONMENT",
                                           "PORT",
                                           "PUBLIC_URL",
                                           "JWT_SECRET",
                                           "CORS_ALLOWED_ORIGINS",
                                           "TRUSTED_PROXIES",
                                           "UPLOAD_DIR",
                                           "DB_FILE",
                                           "DATA_DIR",
                                           "DB_DRIVER",
                                           "DB_HOST",
                                           "DB_PORT",
                                           "DB_USER",
                                           "DB_PASSWORD",
                                           "DB_NAME",
                                           "DB_TLS",
                                           "DB_SSLMODE",
                                           "DB_MAX_OPEN_CONNS",
                                           "DB_MAX_IDLE_CONNS",
                                           "DB_CONN_MAX_LIFETIME_SECONDS",
                                           "STORAGE_DRIVER",
                                           "S3_BUCKET",
                                           "S3_REGION",
                                           "S3_ENDPOINT",
                                           "S3_ACCESS_KEY_ID",
                                           "S3_SECRET_ACCESS_KEY",
                                           "S3_KEY_PREFIX",
                                           "S3_PATH_STYLE",
                                           "S3_TLS",
                                           "SMTP_LOGIN",
                                           "SMTP_SENDER",
                                           "SMTP_PASSWORD",
                                           "SMTP_HOST",
                                           "SMTP_PORT",
                                           "SMTP_ALLOW_INSECURE",
                                           "AUTH_RATE_LIMIT_MAX_ATTEMPTS",
                                           "AUTH_RATE_LIMIT_WINDOW_SECONDS",
                                           "WEBHOOK_ALLOW_PRIVATE_NETWORKS",
                                           "UPDATE_FEED_URL",
                                           "KESTRUNE_CONTAINER",
                                           "IMAGE_VARIANT_MAX_SOURCE_BYTES",
                                           "IMAGE_VARIANT_MAX_SOURCE_PIXELS",
                                           "IMAGE_VARIANT_MAX_CONCURRENT_RENDERS",
                                           "WEBAUTHN_ORIGINS",
                                           "WEBAUTHN_RP_ID",
                                           "WEBAUTHN_RP_NAME"};

// Exactly 32 bytes, the shortest length that is accepted, so cutting off one character is enough
// to have it refused.
const std::string kSecret32 = "0123456789abcdef0123456789abcdef";

// A completed environment as the entry point leaves it: every key cleared,
// the defaults applied, the required keys set; then the case's overrides.
class CompletedEnv {
 public:
  // The four passes build on each other and a later one wins, so their order matters: moving the
  // overrides up would let a default or a required value replace what the case asked for.
  explicit CompletedEnv(const Overrides& overrides) {
    // Clearing comes first so that nothing inherited from the shell shows through where the later
    // passes set no value.
    for (const auto& k : kAllKeys) env_.Set(k, std::nullopt);
    for (const auto& [k, v] : envDefaults) env_.Set(k, v);
    // These make the environment acceptable, so a failing case fails because of its own override.
    // JWT_SECRET and SMTP_PORT in particular are read without a fallback, and leaving either one
    // empty stops the reading.
    const Overrides required = {{"PUBLIC_URL", "https://cms.example.com"},
                                {"JWT_SECRET", kSecret32},
                                {"SMTP_LOGIN", "mailer"},
                                {"SMTP_SENDER", "cms@example.com"},
                                {"SMTP_PASSWORD", "pw"},
                                {"SMTP_HOST", "smtp.example.com"},
                                {"SMTP_PORT", "587"}};
    for (const auto& [k, v] : required) env_.Set(k, v);
    // An override may hold nullopt to clear a key or an empty text to set it empty. The settings
    // read both as empty, but a case can state which one it means.
    for (const auto& [k, v] : overrides) env_.Set(k, v);
  }

 private:
  // All changes to the environment go through this one member, for the defaults as well as for the
  // overrides.
  testsupport::ScopedEnv env_;
};

// The tables fill this by position, so the order of the fields is part of how the cases are
// written. A case with an empty err and a null check asserts no more than that the environment is
// accepted.
struct Case {
  std::string name;
  Overrides env;
  std::string err;                             // expected error text; empty for success
  std::function<void(const Settings&)> check;  // run on success
};

// Runs each case in a fresh environment. A failed expectation does not end the loop, so one run
// shows all the cases that differ.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that one case's overrides do not reach the next, and before the try
    // block because the settings are read there.
    CompletedEnv env(c.env);
    try {
      Settings s = NewSettingsFromEnv();
      // Reached when nothing was thrown. If the case expected an error, the comparison fails here
      // and the expected text is printed next to "accepted".
      EXPECT_EQ(c.err, "") << "accepted";
      // The check is skipped when an error was expected, as its values would mean nothing. A
      // std::function made from nullptr tests as false.
      if (c.check && c.err.empty()) c.check(s);
    } catch (const errors::Error& e) {
      // Serves both outcomes: for a case that should succeed, c.err is empty, so the comparison
      // fails and prints the unexpected error. Exceptions of other types are not caught here and
      // reach the test framework.
      EXPECT_EQ(e.Text(), c.err);
    }
  }
}

// Pins the record for an environment with no overrides. The values come from three places: the
// required keys in CompletedEnv, envDefaults, and the fallbacks inside the readers.
TEST(Settings, Defaults) {
  // The braces matter: with round brackets after Overrides this line would declare a function
  // instead of an object.
  CompletedEnv env(Overrides{});
  const Settings s = NewSettingsFromEnv();
  EXPECT_EQ(s.Environment, "production");
  EXPECT_TRUE(s.IsProduction());
  EXPECT_TRUE(s.CorsAllowedOrigins.empty());
  EXPECT_EQ(s.PublicURL, "https://cms.example.com");
  EXPECT_EQ(s.UploadDir, "./data/uploads");
  EXPECT_EQ(s.JWTSecret, kSecret32);
  EXPECT_EQ(s.DBFile, "./data/kestrune.db");
  // Derived, since no data directory is set: "./data/kestrune.db" is cut to "./data/" and cleaned
  // to "data".
  EXPECT_EQ(s.DataDir(), "data");
  EXPECT_EQ(s.Database.Driver, "sqlite");
  // With sqlite the reader returns right after the driver name, so the port and the pool fields
  // keep the initial values of the struct and not the fallbacks 10 and 300.
  EXPECT_EQ(s.Database.Port, "");
  EXPECT_EQ(s.Database.MaxOpenConns, 0);
  EXPECT_EQ(s.Database.ConnMaxLifetime, seconds(0));
  EXPECT_EQ(s.Storage.Driver, "local");
  // Local storage leaves the S3 part unfilled, so even the region fallback is absent.
  EXPECT_EQ(s.Storage.S3.Region, "");
  EXPECT_EQ(s.Port, "8080");
  EXPECT_EQ(s.Smtp.Login, "mailer");
  EXPECT_EQ(s.Smtp.Sender, "cms@example.com");
  EXPECT_EQ(s.Smtp.Password, "pw");
  EXPECT_EQ(s.Smtp.Host, "smtp.example.com");
  EXPECT_EQ(s.Smtp.Port, 587);
  EXPECT_FALSE(s.Smtp.AllowInsecure);
  // The rate-limit reader has no fallback of its own, so 5 and 60 must come from envDefaults.
  EXPECT_EQ(s.AuthRateLimit.MaxAttempts, 5);
  EXPECT_EQ(s.AuthRateLimit.Window, seconds(60));
  EXPECT_TRUE(s.TrustedProxies.empty());
  // The entry point fills this in later; NewSettingsFromEnv leaves it empty.
  EXPECT_EQ(s.Version, "");
  EXPECT_EQ(s.UpdateFeedURL, "https://releases.kestrune.org");
  EXPECT_FALSE(s.Container);
  EXPECT_EQ(s.ImageVariantMaxSourceBytes, 10485760);
  EXPECT_EQ(s.ImageVariantMaxSourcePixels, 50000000);
  EXPECT_EQ(s.ImageVariantMaxConcurrentRenders, 4);
  EXPECT_FALSE(s.WebhookAllowPrivateNetworks);
  // Neither WebAuthn key is set, so both the id and the single origin are taken from PUBLIC_URL.
  EXPECT_EQ(s.WebAuthn.RPID, "cms.example.com");
  EXPECT_EQ(s.WebAuthn.RPName, "Kestrune");
  EXPECT_EQ(s.WebAuthn.Origins, std::vector<std::string>{"https://cms.example.com"});
}

TEST(Settings, JWTSecret) {
  const std::string atLeast =
      "JWT_SECRET is too weak: it must be at least 32 bytes long; generate one with `openssl rand -hex 32`";
  const std::string example =
      "JWT_SECRET is too weak: it is still the example value; generate one with `openssl rand -hex 32`";
  struct JwtCase {
    std::string secret, err;
  };
  // The first two cases stand on either side of the limit, 32 and 31 bytes. The example values are
  // 33 and 42 bytes long and would pass on length, so their message proves that they are looked up
  // first. The last case adds a blank to one of them: the lookup matches whole values, so it is
  // treated as any other secret of sufficient length.
  const std::vector<JwtCase> cases = {
      {kSecret32, ""},
      {kSecret32.substr(1), atLeast},
      {"", atLeast},
      {"put-your-own-jwt-key-in-place-now", example},
      {"sample-jwt-key-swap-me-before-you-deploy-9", example},
      {"sample-jwt-key-swap-me-before-you-deploy-9 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    try {
      ValidateJWTSecret(c.secret);
      // Reached when the secret was accepted, so a case that expects a refusal fails here.
      EXPECT_EQ(c.err, "");
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
      // The text was replaced by a longer one, yet the error must still match the shared value,
      // because callers depend on that and not on the wording.
      EXPECT_TRUE(errors::Is(e, errWeakJWTSecret));
    }
  }
  // The settings refuse a weak secret with the same error.
  CompletedEnv env(Overrides{{"JWT_SECRET", "short"}});
  // Written out instead of using RunCases, which compares the text alone; here the match with
  // errWeakJWTSecret has to survive the way through NewSettingsFromEnv as well.
  try {
    NewSettingsFromEnv();
    // Without this line the test would pass if the weak secret were accepted, since the
    // expectations stand in the catch block.
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), atLeast);
    EXPECT_TRUE(errors::Is(e, errWeakJWTSecret));
  }
}

// Covers the number and flag readers, which treat an empty value differently. SMTP_PORT and the
// rate limits have no fallback, so an empty value gives the bare conversion error; flags and image
// limits fall back. The rate limits also have two kinds of message: "five" fails in the
// conversion, while "0" and "-60" parse and are then refused by name.
TEST(Settings, NumbersAndFlags) {
  // 99999999999999999999 has 20 digits and exceeds the largest int64_t, 9223372036854775807, so it
  // is reported as out of range and not as bad syntax. For the image limits such differences are
  // hidden: "10MB" and "0" end in the same message, because a failed conversion is turned into 0.
  RunCases({
      {"SMTP_PORT empty", {{"SMTP_PORT", ""}}, R"(strconv.ParseInt: parsing "": invalid syntax)", nullptr},
      {"SMTP_PORT with a blank", {{"SMTP_PORT", " 25"}}, R"(strconv.ParseInt: parsing " 25": invalid syntax)", nullptr},
      {"SMTP_PORT out of range",
       {{"SMTP_PORT", "99999999999999999999"}},
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)",
       nullptr},
      {"SMTP_PORT of any sign", {{"SMTP_PORT", "-1"}}, "", [](const Settings& s) { EXPECT_EQ(s.Smtp.Port, -1); }},
      {"SMTP_ALLOW_INSECURE bad",
       {{"SMTP_ALLOW_INSECURE", "yes"}},
       R"(SMTP_ALLOW_INSECURE must be true or false, got "yes")",
       nullptr},
      {"SMTP_ALLOW_INSECURE empty falls back",
       {{"SMTP_ALLOW_INSECURE", ""}},
       "",
       [](const Settings& s) { EXPECT_FALSE(s.Smtp.AllowInsecure); }},
      {"SMTP_ALLOW_INSECURE T",
       {{"SMTP_ALLOW_INSECURE", "T"}},
       "",
       [](const Settings& s) { EXPECT_TRUE(s.Smtp.AllowInsecure); }},
      {"WEBHOOK_ALLOW_PRIVATE_NETWORKS bad",
       {{"WEBHOOK_ALLOW_PRIVATE_NETWORKS", "on"}},
       R"(WEBHOOK_ALLOW_PRIVATE_NETWORKS must be true or false, got "on")",
       nullptr},
      {"WEBHOOK_ALLOW_PRIVATE_NETWORKS True",
       {{"WEBHOOK_ALLOW_PRIVATE_NETWORKS", "True"}},
       "",
       [](const Settings& s) { EXPECT_TRUE(s.WebhookAllowPrivateNetworks); }},
      {"rate-limit window empty: no fallback",
       {{"AUTH_RATE_LIMIT_WINDOW_SECONDS", ""}},
       R"(strconv.ParseInt: parsing "": invalid syntax)",
       nullptr},
      {"rate-limit window zero",
       {{"AUTH_RATE_LIMIT_WINDOW_SECONDS", "0"}},
       R"(AUTH_RATE_LIMIT_WINDOW_SECONDS must be a whole number greater than zero, got "0")",
       nullptr},
      {"rate-limit window negative",
       {{"AUTH_RATE_LIMIT_WINDOW_SECONDS", "-60"}},
       R"(AUTH_RATE_LIMIT_WINDOW_SECONDS must be a whole number greater than zero, got "-60")",
       nullptr},
      {"rate-limit attempts zero",
       {{"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "0"}},
       R"(AUTH_RATE_LIMIT_MAX_ATTEMPTS must be a whole number greater than zero, got "0")",
       nullptr},
      {"rate-limit attempts not a number",
       {{"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "five"}},
       R"(strconv.ParseInt: parsing "five": invalid syntax)",
       nullptr},
      {"rate limits of one",
       {{"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "+1"}, {"AUTH_RATE_LIMIT_WINDOW_SECONDS", "1"}},
       "",
       [](const Settings& s) {
         // One is the smallest value let through, and the attempts are written "+1" to show that a
         // leading plus sign is accepted.
         EXPECT_EQ(s.AuthRateLimit.MaxAttempts, 1);
         EXPECT_EQ(s.AuthRateLimit.Window, seconds(1));
       }},
      {"image bytes zero",
       {{"IMAGE_VARIANT_MAX_SOURCE_BYTES", "0"}},
       R"(IMAGE_VARIANT_MAX_SOURCE_BYTES must be a whole number of bytes greater than zero, got "0")",
       nullptr},
      {"image bytes not a number",
       {{"IMAGE_VARIANT_MAX_SOURCE_BYTES", "10MB"}},
       R"(IMAGE_VARIANT_MAX_SOURCE_BYTES must be a whole number of bytes greater than zero, got "10MB")",
       nullptr},
      {"image pixels negative",
       {{"IMAGE_VARIANT_MAX_SOURCE_PIXELS", "-1"}},
       R"(IMAGE_VARIANT_MAX_SOURCE_PIXELS must be a whole number of pixels greater than zero, got "-1")",
       nullptr},
      {"image renders zero",
       {{"IMAGE_VARIANT_MAX_CONCURRENT_RENDERS", "0"}},
       R"(IMAGE_VARIANT_MAX_CONCURRENT_RENDERS must be a whole number of renders greater than zero, got "0")",
       nullptr},
      {"image limits empty fall back and large values are kept",
       {{"IMAGE_VARIANT_MAX_SOURCE_BYTES", ""},
        {"IMAGE_VARIANT_MAX_SOURCE_PIXELS", "9000000000"},
        {"IMAGE_VARIANT_MAX_CONCURRENT_RENDERS", ""}},
       "",
       [](const Settings& s) {
         // The key is present but empty, which counts as unset, so the reader's own fallback
         // applies.
         EXPECT_EQ(s.ImageVariantMaxSourceBytes, 10485760);
         // More than 4294967295, so the value would be cut short if any step on the way held it in
         // 32 bits.
         EXPECT_EQ(s.ImageVariantMaxSourcePixels, 9000000000);
         EXPECT_EQ(s.ImageVariantMaxConcurrentRenders, 4);
       }},
      {"container TRUE", {{"KESTRUNE_CONTAINER", "TRUE"}}, "", [](const Settings& s) { EXPECT_TRUE(s.Container); }},
      {"container 1 is not true",
       {{"KESTRUNE_CONTAINER", "1"}},
       "",
       [](const Settings& s) { EXPECT_FALSE(s.Container); }},
      {"container absent",
       {{"KESTRUNE_CONTAINER", std::nullopt}},
       "",
       [](const Settings& s) { EXPECT_FALSE(s.Container); }},
  });
}

// The driver name decides which other keys are read at all. Several cases therefore plant bad
// values under keys that the chosen driver must ignore, and succeed just because those keys are
// never looked at.
TEST(Settings, Database) {
  // The shared starting point for the PostgreSQL cases. It uses the longer spelling of the driver
  // so that each of them also passes through the name normalisation.
  const Overrides postgres = {
      {"DB_DRIVER", "postgresql"}, {"DB_HOST", "db"}, {"DB_USER", "u"}, {"DB_PASSWORD", "p"}, {"DB_NAME", "n"}};
  // Takes the base by value, so the shared map stays as it was for the next case. Assigning
  // through base[k] replaces a key that is already there, which insert would not do.
  auto with = [](Overrides base, const Overrides& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  RunCases({
      {"sqlite reads no pool values",
       {{"DB_MAX_IDLE_CONNS", "-1"}, {"DB_SSLMODE", "bad"}},
       "",
       [](const Settings& s) {
         // Both overrides would be refused with a server database: -1 is negative and "bad" is no
         // SSL mode. With sqlite the fields stay at their initial values.
         EXPECT_EQ(s.Database.Driver, "sqlite");
         EXPECT_EQ(s.Database.MaxIdleConns, 0);
         EXPECT_EQ(s.Database.SSLMode, "");
       }},
      {"empty driver means sqlite",
       {{"DB_DRIVER", ""}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.Database.Driver, "sqlite"); }},
      {"unknown drivers pass with only their name",
       {{"DB_DRIVER", "oracle"}, {"DB_HOST", "h"}},
       "",
       [](const Settings& s) {
         // An unknown name is kept for the step that opens the database. DB_HOST was set to "h",
         // and its absence below shows that the reader returned before the connection fields.
         EXPECT_EQ(s.Database.Driver, "oracle");
         EXPECT_EQ(s.Database.Host, "");
       }},
      {"postgres", with(postgres, {{"DB_SSLMODE", "verify-full"}, {"DB_MAX_IDLE_CONNS", "0"}}), "",
       [](const Settings& s) {
         // The environment said "postgresql"; the record holds the normalised name.
         EXPECT_EQ(s.Database.Driver, "postgres");
         EXPECT_EQ(s.Database.Host, "db");
         // No port is given, so the one belonging to the driver is filled in.
         EXPECT_EQ(s.Database.Port, "5432");
         EXPECT_EQ(s.Database.User, "u");
         EXPECT_EQ(s.Database.Password, "p");
         EXPECT_EQ(s.Database.Name, "n");
         EXPECT_EQ(s.Database.SSLMode, "verify-full");
         // The MySQL option is not read for this driver, so it stays empty and does not become
         // "false".
         EXPECT_EQ(s.Database.TLS, "");
         EXPECT_EQ(s.Database.MaxOpenConns, 10);
         // Zero is a valid setting here and must not be mistaken for a missing value, which would
         // give 5.
         EXPECT_EQ(s.Database.MaxIdleConns, 0);
         EXPECT_EQ(s.Database.ConnMaxLifetime, seconds(300));
       }},
      {"postgres empty values fall back",
       with(postgres, {{"DB_SSLMODE", ""}, {"DB_MAX_OPEN_CONNS", ""}, {"DB_CONN_MAX_LIFETIME_SECONDS", ""}}), "",
       [](const Settings& s) {
         // All three keys are present but empty, and each takes its fallback.
         EXPECT_EQ(s.Database.SSLMode, "disable");
         EXPECT_EQ(s.Database.MaxOpenConns, 10);
         EXPECT_EQ(s.Database.ConnMaxLifetime, seconds(300));
       }},
      {"postgres SSL mode", with(postgres, {{"DB_SSLMODE", "prefer"}}),
       R"(DB_SSLMODE must be one of disable, require, verify-ca, verify-full, got "prefer")", nullptr},
      {"negative idle connections", with(postgres, {{"DB_MAX_IDLE_CONNS", "-1"}}),
       R"(DB_MAX_IDLE_CONNS must be a non-negative whole number, got "-1")", nullptr},
      {"open connections not a number", with(postgres, {{"DB_MAX_OPEN_CONNS", "ten"}}),
       R"(DB_MAX_OPEN_CONNS must be a non-negative whole number, got "ten")", nullptr},
      {"lifetime not a number", with(postgres, {{"DB_CONN_MAX_LIFETIME_SECONDS", "5m"}}),
       R"(DB_CONN_MAX_LIFETIME_SECONDS must be a non-negative whole number, got "5m")", nullptr},
      {"mysql",
       {{"DB_DRIVER", "mysql"}, {"DB_PORT", "3307"}, {"DB_TLS", "skip-verify"}, {"DB_SSLMODE", "bad"}},
       "",
       [](const Settings& s) {
         EXPECT_EQ(s.Database.Driver, "mysql");
         // A configured port wins over the driver's 3306.
         EXPECT_EQ(s.Database.Port, "3307");
         EXPECT_EQ(s.Database.TLS, "skip-verify");
         // DB_SSLMODE holds "bad", which the PostgreSQL branch would refuse; the MySQL branch does
         // not read it.
         EXPECT_EQ(s.Database.SSLMode, "");
       }},
      {"mysql default port",
       {{"DB_DRIVER", "mysql"}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.Database.Port, "3306"); }},
      {"mysql TLS mode",
       {{"DB_DRIVER", "mysql"}, {"DB_TLS", "yes"}},
       R"(DB_TLS must be one of false, true, skip-verify, preferred, got "yes")",
       nullptr},
  });
}

// Covers the choice of the storage driver and the rules for S3. The two credential keys must be
// given together or not at all, so each half is tested alone, and the message must name the
// missing one first and the given one second.
TEST(Settings, Storage) {
  // The least that S3 storage accepts in these cases: the driver and a bucket, without
  // credentials. The driver name is matched exactly, which is why the capital "S3" is refused.
  const Overrides s3 = {{"STORAGE_DRIVER", "s3"}, {"S3_BUCKET", "images"}};
  // As in the database test, the copy of the base is changed and the original is left for the
  // other cases.
  auto with = [](Overrides base, const Overrides& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  RunCases({
      {"capital S3 is unsupported", {{"STORAGE_DRIVER", "S3"}}, R"(unsupported storage driver "S3")", nullptr},
      {"empty driver means local",
       {{"STORAGE_DRIVER", ""}, {"S3_TLS", "bad"}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.Storage.Driver, "local"); }},
      {"s3 without a bucket", with(s3, {{"S3_BUCKET", ""}}), "Environment variable S3_BUCKET is not set", nullptr},
      {"s3 with only the secret", with(s3, {{"S3_SECRET_ACCESS_KEY", "secret"}}),
       "Environment variable S3_ACCESS_KEY_ID is not set (it is required when S3_SECRET_ACCESS_KEY is set)", nullptr},
      {"s3 with only the key id", with(s3, {{"S3_ACCESS_KEY_ID", "id"}}),
       "Environment variable S3_SECRET_ACCESS_KEY is not set (it is required when S3_ACCESS_KEY_ID is set)", nullptr},
      {"s3 TLS flag", with(s3, {{"S3_TLS", "yes"}}), R"(S3_TLS must be true or false, got "yes")", nullptr},
      {"s3 path style flag", with(s3, {{"S3_PATH_STYLE", "sometimes"}}),
       R"(S3_PATH_STYLE must be true or false, got "sometimes")", nullptr},
      {"s3 with default credentials", with(s3, {{"S3_TLS", "FALSE"}, {"S3_REGION", ""}}), "",
       [](const Settings& s) {
         EXPECT_EQ(s.Storage.Driver, "s3");
         EXPECT_EQ(s.Storage.S3.Bucket, "images");
         EXPECT_EQ(s.Storage.S3.Region, "us-east-1");
         // No credentials at all is accepted, and the record shows it by leaving the fields empty.
         EXPECT_EQ(s.Storage.S3.AccessKeyID, "");
         // The default is on, so the result proves that "FALSE" in capitals was understood.
         EXPECT_FALSE(s.Storage.S3.TLS);
         EXPECT_FALSE(s.Storage.S3.PathStyle);
       }},
      {"s3 in full",
       with(s3, {{"S3_REGION", "eu-central-1"},
                 {"S3_ENDPOINT", "minio:9000"},
                 {"S3_ACCESS_KEY_ID", "id"},
                 {"S3_SECRET_ACCESS_KEY", "secret"},
                 {"S3_KEY_PREFIX", " media/"},
                 {"S3_PATH_STYLE", "true"}}),
       "",
       [](const Settings& s) {
         const S3Settings& b = s.Storage.S3;
         EXPECT_EQ(b.Region, "eu-central-1");
         EXPECT_EQ(b.Endpoint, "minio:9000");
         EXPECT_EQ(b.AccessKeyID, "id");
         EXPECT_EQ(b.SecretAccessKey, "secret");
         // The leading blank survives: the prefix is neither trimmed nor given any other form.
         EXPECT_EQ(b.KeyPrefix, " media/");
         EXPECT_TRUE(b.PathStyle);
         // S3_TLS is not among the overrides, so this is the default.
         EXPECT_TRUE(b.TLS);
       }},
  });
}

// These values are copied without checks, so odd ones must arrive in the record exactly as they
// were written.
TEST(Settings, PlainValues) {
  RunCases({
      {"lists keep blanks and empty parts",
       {{"CORS_ALLOWED_ORIGINS", "https://a.example; https://b.example"}, {"TRUSTED_PROXIES", "10.0.0.1;;"}},
       "",
       [](const Settings& s) {
         // The split is at semicolons alone, so the blank after the first one stays with the
         // second entry. The extra round brackets are needed because the macro would otherwise
         // take the commas inside the braces as separators between its arguments.
         EXPECT_EQ(s.CorsAllowedOrigins, (std::vector<std::string>{"https://a.example", " https://b.example"}));
         // Two semicolons make three parts, the last two of them empty.
         EXPECT_EQ(s.TrustedProxies, (std::vector<std::string>{"10.0.0.1", "", ""}));
       }},
      {"values are taken unchanged",
       {{"ENVIRONMENT", "Production"},
        {"PORT", " 9000"},
        {"UPLOAD_DIR", "/srv/uploads"},
        {"DB_FILE", "/var/lib/kestrune/db.sqlite"},
        {"UPDATE_FEED_URL", "https://git.example.org/"},
        {"PUBLIC_URL", "https://cms.example.com/"}},
       "",
       [](const Settings& s) {
         EXPECT_EQ(s.Environment, "Production");
         // The comparison is case-sensitive, so the capital P makes this an environment other than
         // production.
         EXPECT_FALSE(s.IsProduction());
         // The port of the server is kept as text, so the blank is not refused as it is for
         // SMTP_PORT.
         EXPECT_EQ(s.Port, " 9000");
         EXPECT_EQ(s.UploadDir, "/srv/uploads");
         EXPECT_EQ(s.DBFile, "/var/lib/kestrune/db.sqlite");
         // DATA_DIR is not set, so the directory is what stands before the last slash of DB_FILE.
         EXPECT_EQ(s.DataDir(), "/var/lib/kestrune");
         EXPECT_EQ(s.UpdateFeedURL, "https://git.example.org/");
         // The trailing slash stays in the stored address, although the WebAuthn origin derived
         // from it has none.
         EXPECT_EQ(s.PublicURL, "https://cms.example.com/");
       }},
      {"DATA_DIR wins over DB_FILE",
       {{"DATA_DIR", "/srv/kestrune"}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.DataDir(), "/srv/kestrune"); }},
  });
}

// Each case breaks two settings at once and expects the error of the one read first. Together they
// pin the order of the checked sections in NewSettingsFromEnv, and with it the message a user sees
// when several things are wrong. Moving a section there without need will fail here.
TEST(Settings, ReadingOrder) {
  RunCases({
      {"secret before port",
       {{"JWT_SECRET", "short"}, {"SMTP_PORT", "x"}},
       "JWT_SECRET is too weak: it must be at least 32 bytes long; generate one with `openssl rand -hex 32`",
       nullptr},
      {"port before flags",
       {{"SMTP_PORT", "x"}, {"SMTP_ALLOW_INSECURE", "x"}},
       R"(strconv.ParseInt: parsing "x": invalid syntax)",
       nullptr},
      {"rate limits before the database",
       {{"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "0"}, {"DB_DRIVER", "mysql"}, {"DB_TLS", "x"}},
       R"(AUTH_RATE_LIMIT_MAX_ATTEMPTS must be a whole number greater than zero, got "0")",
       nullptr},
      {"database before storage",
       {{"DB_DRIVER", "mysql"}, {"DB_TLS", "x"}, {"STORAGE_DRIVER", "x"}},
       R"(DB_TLS must be one of false, true, skip-verify, preferred, got "x")",
       nullptr},
      {"storage before image limits",
       {{"STORAGE_DRIVER", "x"}, {"IMAGE_VARIANT_MAX_SOURCE_BYTES", "0"}},
       R"(unsupported storage driver "x")",
       nullptr},
      {"image limits before WebAuthn",
       {{"IMAGE_VARIANT_MAX_SOURCE_BYTES", "0"}, {"WEBAUTHN_ORIGINS", "x"}},
       R"(IMAGE_VARIANT_MAX_SOURCE_BYTES must be a whole number of bytes greater than zero, got "0")",
       nullptr},
  });
}

// Covers three steps: filling gaps from PUBLIC_URL, refusing entries that are not plain origins,
// and checking that the relying-party id covers each origin. PUBLIC_URL is parsed just when the
// origins or the id are missing, so "::bad" passes in the case that configures both.
TEST(Settings, WebAuthn) {
  // The end shared by the messages about bad entries. Each case puts the entry in front of it
  // exactly as configured, before trimming or lower-casing.
  const std::string notOrigin = ", which is not an origin such as https://cms.example.com";
  // Entries are refused in two ways that end in one message. A path, a query, user information or
  // a second slash is lost when the origin is taken, so the result no longer equals the entry.
  // Another scheme or a port that is no number makes taking the origin fail. For the id,
  // "ample.com" is refused although "example.com" ends with those letters, because the match must
  // begin at a dot.
  RunCases({
      {"defaults from a public URL with a path and an upper-case host",
       {{"PUBLIC_URL", "https://CMS.Example.com:8443/admin/?x=1#top"}},
       "",
       [](const Settings& s) {
         // The host is put in lower case and the port is kept, while the path, the query and the
         // fragment are dropped.
         EXPECT_EQ(s.WebAuthn.Origins, std::vector<std::string>{"https://cms.example.com:8443"});
         // The id is a host name alone, so the port does not appear in it.
         EXPECT_EQ(s.WebAuthn.RPID, "cms.example.com");
         EXPECT_EQ(s.WebAuthn.RPName, "Kestrune");
       }},
      {"an IPv6 public URL",
       {{"PUBLIC_URL", "http://[::1]:8080"}},
       "",
       [](const Settings& s) {
         // The brackets belong to the origin, where they set the address apart from the port; the
         // id below is without them.
         EXPECT_EQ(s.WebAuthn.Origins, std::vector<std::string>{"http://[::1]:8080"});
         EXPECT_EQ(s.WebAuthn.RPID, "::1");
       }},
      {"no public URL and nothing configured",
       {{"PUBLIC_URL", ""}},
       "",
       [](const Settings& s) {
         // With no origins there is nothing to compare, so an empty id is accepted. The last case
         // of the table has an origin but no id, and there the empty id is refused.
         EXPECT_EQ(s.WebAuthn.RPID, "");
         EXPECT_TRUE(s.WebAuthn.Origins.empty());
       }},
      {"a public URL that is no address",
       {{"PUBLIC_URL", "cms.example.com"}},
       R"(PUBLIC_URL cannot provide the WebAuthn defaults: "cms.example.com" is not an http or https address with a host)",
       nullptr},
      {"a public URL that does not parse",
       {{"PUBLIC_URL", "http://cms.example.com:port"}},
       R"(PUBLIC_URL cannot provide the WebAuthn defaults: parse "http://cms.example.com:port": invalid port ":port" after host)",
       nullptr},
      {"a public URL is not needed when both are configured",
       {{"PUBLIC_URL", "::bad"},
        {"WEBAUTHN_ORIGINS", "https://cms.example.com"},
        {"WEBAUTHN_RP_ID", "cms.example.com"}},
       "",
       nullptr},
      {"a configured id takes the origin from the public URL",
       {{"PUBLIC_URL", "https://cms.example.com"}, {"WEBAUTHN_RP_ID", "Example.COM"}, {"WEBAUTHN_RP_NAME", "Docs"}},
       "",
       [](const Settings& s) {
         // The configured "Example.COM" is stored in lower case, and it covers the origin below as
         // its parent domain.
         EXPECT_EQ(s.WebAuthn.RPID, "example.com");
         EXPECT_EQ(s.WebAuthn.RPName, "Docs");
         EXPECT_EQ(s.WebAuthn.Origins, std::vector<std::string>{"https://cms.example.com"});
       }},
      {"configured origins take the id from the public URL",
       {{"PUBLIC_URL", "https://example.com/"},
        {"WEBAUTHN_ORIGINS", "https://cms.example.com;HTTP://Example.com:8080/"}},
       "",
       [](const Settings& s) {
         // The id comes from the public address and must cover both configured origins: the first
         // as a subdomain, the second as the same host. The port 8080 plays no part in that
         // comparison.
         EXPECT_EQ(s.WebAuthn.RPID, "example.com");
         // The second entry was written in mixed case with a trailing slash and is stored in
         // normalised form.
         EXPECT_EQ(s.WebAuthn.Origins,
                   (std::vector<std::string>{"https://cms.example.com", "http://example.com:8080"}));
       }},
      {"a trailing semicolon leaves an empty entry",
       {{"WEBAUTHN_ORIGINS", "https://cms.example.com;"}},
       R"(WEBAUTHN_ORIGINS holds "")" + notOrigin,
       nullptr},
      {"an origin with a path",
       {{"WEBAUTHN_ORIGINS", "https://cms.example.com/admin"}},
       R"(WEBAUTHN_ORIGINS holds "https://cms.example.com/admin")" + notOrigin,
       nullptr},
      {"an origin with a query",
       {{"WEBAUTHN_ORIGINS", "https://cms.example.com?x"}},
       R"(WEBAUTHN_ORIGINS holds "https://cms.example.com?x")" + notOrigin,
       nullptr},
      {"an origin with user information",
       {{"WEBAUTHN_ORIGINS", "https://me@cms.example.com"}},
       R"(WEBAUTHN_ORIGINS holds "https://me@cms.example.com")" + notOrigin,
       nullptr},
      {"an origin with two trailing slashes",
       {{"WEBAUTHN_ORIGINS", "https://cms.example.com//"}},
       R"(WEBAUTHN_ORIGINS holds "https://cms.example.com//")" + notOrigin,
       nullptr},
      {"an origin of another scheme",
       {{"WEBAUTHN_ORIGINS", "ftp://cms.example.com"}},
       R"(WEBAUTHN_ORIGINS holds "ftp://cms.example.com")" + notOrigin,
       nullptr},
      {"an origin that does not parse",
       {{"WEBAUTHN_ORIGINS", "https://cms.example.com:x"}},
       R"(WEBAUTHN_ORIGINS holds "https://cms.example.com:x")" + notOrigin,
       nullptr},
      {"one trailing slash and surrounding blanks are dropped",
       {{"WEBAUTHN_ORIGINS", " https://cms.example.com/ "}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.WebAuthn.Origins, std::vector<std::string>{"https://cms.example.com"}); }},
      {"a parent domain covers every origin",
       {{"WEBAUTHN_RP_ID", "example.com"}, {"WEBAUTHN_ORIGINS", "https://cms.example.com;https://a.b.example.com"}},
       "",
       nullptr},
      {"a sibling domain does not",
       {{"WEBAUTHN_RP_ID", "other.example.com"}, {"WEBAUTHN_ORIGINS", "https://cms.example.com"}},
       R"(WEBAUTHN_RP_ID "other.example.com" is not the host of "https://cms.example.com" or a parent domain of it)",
       nullptr},
      {"a suffix that is not a parent domain",
       {{"WEBAUTHN_RP_ID", "ample.com"}, {"WEBAUTHN_ORIGINS", "https://example.com"}},
       R"(WEBAUTHN_RP_ID "ample.com" is not the host of "https://example.com" or a parent domain of it)",
       nullptr},
      {"an origin without an id and without a public URL",
       {{"PUBLIC_URL", ""}, {"WEBAUTHN_ORIGINS", "https://cms.example.com"}},
       R"(WEBAUTHN_RP_ID "" is not the host of "https://cms.example.com" or a parent domain of it)",
       nullptr},
  });
}

// Tests the derived directory on records filled by hand, since DataDir uses the two fields set
// below and nothing from the environment.
TEST(Settings, DataDir) {
  struct DirCase {
    std::string dataDir, dbFile, want;
  };
  // The fourth case takes all the clean-up steps at once: "a//b/../c/./x.db" loses its file name,
  // the double slash and the "." are skipped, ".." takes back "b", and "a/c" is left. A leading
  // ".." has nothing to take back and stays. A file at the root gives "/", and a bare name or an
  // empty one gives ".". The last case shows that a configured directory keeps its trailing slash,
  // as it is not cleaned.
  const std::vector<DirCase> cases = {
      {"", "./data/kestrune.db", "data"},
      {"", "kestrune.db", "."},
      {"", "/var/lib/k/db.sqlite", "/var/lib/k"},
      {"", "a//b/../c/./x.db", "a/c"},
      {"", "../x.db", ".."},
      {"", "/x.db", "/"},
      {"", "", "."},
      {"/srv/data/", "./data/kestrune.db", "/srv/data/"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.DataDirPath = c.dataDir;
    s.DBFile = c.dbFile;
    // There is no trace for these cases, so both inputs are added to the message to tell which one
    // failed.
    EXPECT_EQ(s.DataDir(), c.want) << c.dataDir << " " << c.dbFile;
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::config
