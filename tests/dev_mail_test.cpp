// The newcomer's path of `make run`: a development server sends the first
// registration's verification mail to the mail catcher, which prints the
// link decoded, whole, on a line of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/http/testclient.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
using testsupport::Process;
using testsupport::ProcessOptions;

// Runs two real processes against each other and judges them by their output, answers and exit
// status. The catcher starts first on a free port, the server learns that port from its
// environment, and one registration over HTTP sends the mail from the server to the catcher's
// standard output. Both must then end with status 0 on SIGTERM.
constexpr std::chrono::seconds kLimit{60};
constexpr const char* kPython = "/usr/bin/python3";

TEST(DevelopmentMail, TheVerificationLinkIsPrintedOnALineOfItsOwn) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  testsupport::TempDir dir;
  const int smtpPort = testsupport::FreePort();
  ProcessOptions c;
  c.args = {std::string(KESTRUNE_SOURCE_DIR) + "/scripts/mailcatcher/mailcatcher.py", "127.0.0.1",
            std::to_string(smtpPort)};
  c.timeout = kLimit;
  Process catcher(kPython, c);
  // The banner must be out before the server starts, or the mail could be sent while nothing
  // listens on the port.
  ASSERT_TRUE(catcher.WaitForStdout("mail catcher on 127.0.0.1:")) << catcher.Stderr();

  ProcessOptions s;
  s.env = testsupport::ServerEnv(dir.path(), "development");
  (*s.env)["DATA_DIR"] = dir.File("data");
  (*s.env)["SMTP_HOST"] = "127.0.0.1";
  (*s.env)["SMTP_PORT"] = std::to_string(smtpPort);
  (*s.env)["SMTP_LOGIN"] = "";
  (*s.env)["SMTP_PASSWORD"] = "";
  s.cwd = dir.path();
  s.timeout = kLimit;
  Process server(KESTRUNE_BINARY, s);
  const int port = testsupport::ListeningPort(server);
  ASSERT_NE(port, 0) << server.Stderr();

  auto reg = httptest::Do(port, "POST", "/v1/auth/register", "Content-Type: application/json\r\n",
                          R"({"username":"ada","password":"correct horse battery","email":"ada@example.com"})");
  ASSERT_EQ(reg.Status, 200) << reg.Body;
  auto link = catcher.WaitForStdoutLine("/register/validate?c=");
  ASSERT_TRUE(link) << catcher.Stdout();
  const std::string_view prefix = "http://localhost:8080/register/validate?c=";
  ASSERT_TRUE(link->starts_with(prefix)) << *link;
  // The prefix ends in "c=", so the rest is the code alone: 36 characters, the length of a UUID
  // with its dashes. A link left in quoted-printable would read "c=3D" and fail below, being two
  // characters longer and holding a capital D.
  const std::string code = link->substr(prefix.size());
  EXPECT_EQ(code.size(), 36u) << *link;
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef-"), std::string::npos) << *link;
  EXPECT_TRUE(catcher.WaitForStdoutLine("To:      ada@example.com")) << catcher.Stdout();
  EXPECT_NE(catcher.Stdout().find("\n\n----- mail "), std::string::npos) << catcher.Stdout();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().status, 0);
  catcher.Signal(SIGTERM);
  EXPECT_EQ(catcher.Wait().status, 0) << catcher.Stderr();
}

}  // namespace
}  // namespace kestrune
