// A relying party the WebAuthn settings cannot make stops the start: the
// process ends with status 1 and says why, before it listens.
#include <gtest/gtest.h>

#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

TEST(PasskeyStartup, AnAddressAsRelyingPartyIdStopsTheStart) {
  testsupport::TempDir dir;
  std::map<std::string, std::string> env = {
      {"PORT", std::to_string(testsupport::FreePort())},
      // The defaults make the relying party id "::1", which no browser accepts.
      {"PUBLIC_URL", "http://[::1]:8080"},
      {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
      {"SMTP_LOGIN", "mailer"},
      {"SMTP_SENDER", "cms@example.com"},
      {"SMTP_PASSWORD", "mail-password"},
      {"SMTP_HOST", "localhost"},
      {"SMTP_PORT", "2525"},
      {"DB_FILE", dir.File("kestrune.db")},
      {"UPLOAD_DIR", dir.File("uploads")},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
  testsupport::ProcessOptions o;
  o.env = env;
  o.cwd = dir.path();
  o.timeout = std::chrono::seconds(60);
  testsupport::ProcessResult r = testsupport::RunProcess(KESTRUNE_BINARY, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Failed to configure WebAuthn: invalid WebAuthn relying party: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrune
