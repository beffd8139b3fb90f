// A relying party the WebAuthn settings cannot make stops the start: the
// process ends with status 1 and says why, before it listens.
#include <gtest/gtest.h>

#include "tests/testsupport/server_env.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

TEST(PasskeyStartup, AnAddressAsRelyingPartyIdStopsTheStart) {
  testsupport::TempDir dir;
  tests::testsupport::Env env = tests::testsupport::ServerEnv(dir, "0", "test");
  // The defaults make the relying party id "::1", which no browser accepts.
  env["PUBLIC_URL"] = "http://[::1]:8080";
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
