/*
 * Checks which missing key is reported for a given environment, and that defaults fill gaps
 * without replacing what is there. Both tests change the real process environment through
 * ScopedEnv and first clear the keys they depend on, so the outcome does not vary with the shell
 * that starts them.
 */
#include "cmd/server/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/infrastructure/config/dotenv.h"
#include "testsupport/testsupport.h"

namespace kestrune::cmd::server {
namespace {

using Overrides = std::map<std::string, std::optional<std::string>>;

// Every key the cases below set or expect to be missing. A key newly required by the code belongs
// here too, or a value from the surrounding environment could hide its absence.
const std::vector<std::string> kKeys = {"PUBLIC_URL",  "JWT_SECRET", "SMTP_LOGIN",     "SMTP_SENDER", "SMTP_PASSWORD",
                                        "SMTP_HOST",   "SMTP_PORT",  "DB_DRIVER",      "DB_HOST",     "DB_USER",
                                        "DB_PASSWORD", "DB_NAME",    "STORAGE_DRIVER", "S3_BUCKET"};

TEST(EnsureRequiredEnvVars, FirstAbsentKeyInOrder) {
  // The smallest environment that passes: with sqlite and local storage, no database or bucket
  // keys are needed.
  const Overrides complete = {{"PUBLIC_URL", "https://cms.example.com"},
                              {"JWT_SECRET", "s"},
                              {"SMTP_LOGIN", "l"},
                              {"SMTP_SENDER", "s"},
                              {"SMTP_PASSWORD", "p"},
                              {"SMTP_HOST", "h"},
                              {"SMTP_PORT", "25"},
                              {"DB_DRIVER", "sqlite"},
                              {"STORAGE_DRIVER", "local"}};
  struct Case {
    std::string name;
    Overrides env;
    std::string err;
  };
  // Each case lists only its differences from the complete set; nullopt removes a key. In "list
  // order" SMTP_HOST and SMTP_LOGIN are both absent and SMTP_LOGIN is named, because the order of
  // the required list counts, not that of the case.
  const std::vector<Case> cases = {
      {"complete", {}, ""},
      {"empty values count as present", {{"PUBLIC_URL", ""}, {"SMTP_PORT", ""}}, ""},
      {"list order",
       {{"SMTP_HOST", std::nullopt}, {"SMTP_LOGIN", std::nullopt}},
       "Environment variable SMTP_LOGIN is not set"},
      {"postgresql needs the database keys",
       {{"DB_DRIVER", "postgresql"}, {"DB_USER", "u"}, {"DB_PASSWORD", "p"}},
       "Environment variable DB_HOST is not set"},
      {"mysql names the first missing one",
       {{"DB_DRIVER", "mysql"}, {"DB_HOST", "h"}, {"DB_USER", "u"}, {"DB_PASSWORD", "p"}},
       "Environment variable DB_NAME is not set"},
      {"driver names are compared exactly", {{"DB_DRIVER", "MySQL"}}, ""},
      {"a blank before the name is no server driver", {{"DB_DRIVER", " mysql"}}, ""},
      {"the general keys come first",
       {{"DB_DRIVER", "postgres"}, {"JWT_SECRET", std::nullopt}},
       "Environment variable JWT_SECRET is not set"},
      {"s3 needs a bucket", {{"STORAGE_DRIVER", "s3"}}, "Environment variable S3_BUCKET is not set"},
      {"an empty bucket passes this step", {{"STORAGE_DRIVER", "s3"}, {"S3_BUCKET", ""}}, ""},
      {"database keys before storage keys",
       {{"DB_DRIVER", "postgres"}, {"STORAGE_DRIVER", "s3"}},
       "Environment variable DB_HOST is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    // Later calls override earlier ones: clear everything, lay down the complete set, then apply
    // the case.
    for (const auto& k : kKeys) env.Set(k, std::nullopt);
    for (const auto& [k, v] : complete) env.Set(k, v);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    // Both paths compare with c.err, so a missing exception fails a case that expects one, and an
    // unexpected exception fails a case that expects none.
    try {
      ensureRequiredEnvVars();
      EXPECT_EQ(c.err, "");
    } catch (const platform::errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
    }
  }
}

TEST(ApplyEnvDefaults, FillsOnlyAbsentKeys) {
  testsupport::ScopedEnv env;
  for (const auto& [k, v] : infrastructure::config::envDefaults) env.Set(k, std::nullopt);
  // PORT has a value and DB_DRIVER is present but empty; both must survive, while the cleared keys
  // receive their defaults.
  env.Set("PORT", "9000");
  env.Set("DB_DRIVER", "");
  applyEnvDefaults();
  EXPECT_STREQ(std::getenv("PORT"), "9000");
  EXPECT_STREQ(std::getenv("DB_DRIVER"), "");
  EXPECT_STREQ(std::getenv("ENVIRONMENT"), "production");
  EXPECT_STREQ(std::getenv("WEBAUTHN_ORIGINS"), "");
  EXPECT_STREQ(std::getenv("UPDATE_FEED_URL"), "https://releases.kestrune.org");
}

}  // namespace
}  // namespace kestrune::cmd::server
