// The child-process helper that the process-level suites rely on.
#include <gtest/gtest.h>

#include <csignal>

#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune::testsupport {
namespace {

constexpr std::chrono::seconds kLimit{60};

TEST(ProcessSupport, ArgumentsEnvironmentDirectoryAndInput) {
  TempDir dir;
  ProcessOptions o;
  // "sh" becomes $0 and "an arg" becomes $1, so the space inside it proves that arguments reach
  // the child unsplit. cat then copies the input to its end before the exit status 3 is set.
  o.args = {"-c", "printf '%s|%s|%s|' \"$1\" \"$GREETING\" \"$(pwd)\"; cat; echo oops >&2; exit 3", "sh", "an arg"};
  o.env = std::map<std::string, std::string>{{"GREETING", "hello"}};
  o.cwd = dir.path();
  o.input = std::string(200000, 'x');  // larger than a pipe holds
  o.timeout = kLimit;
  ProcessResult r = RunProcess("/bin/sh", o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "an arg|hello|" + dir.path() + "|" + std::string(200000, 'x'));
  EXPECT_EQ(r.err, "oops\n");
}

TEST(ProcessSupport, WaitForOutputThenSignal) {
  ProcessOptions o;
  // exec puts tail in the shell's place, so SIGTERM reaches the process that holds the output
  // open.
  o.args = {"-c", "echo up >&2; exec tail -f /dev/null"};
  Process p("/bin/sh", o);
  ASSERT_TRUE(p.WaitForStderr("up", kLimit));
  p.Signal(SIGTERM);
  ProcessResult r = p.Wait(kLimit);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "up\n");
}

TEST(ProcessSupport, LimitKillsAHangingChild) {
  ProcessOptions o;
  o.args = {"-f", "/dev/null"};
  // tail -f never ends by itself, so the limit has to end it.
  o.timeout = std::chrono::milliseconds(1);
  ProcessResult r = RunProcess("/usr/bin/tail", o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessSupport, OutputNeverSeenWhenTheChildEnds) {
  ProcessOptions o;
  o.args = {"-c", "echo other"};
  Process p("/bin/sh", o);
  // The text cannot come once the child has ended, which gives false rather than an error; what
  // was printed stays readable.
  EXPECT_FALSE(p.WaitForStdout("missing", kLimit));
  EXPECT_EQ(p.Wait().status, 0);
  EXPECT_EQ(p.Stdout(), "other\n");
}

TEST(ProcessSupport, ProgramThatCannotRun) {
  ProcessResult r = RunProcess("/nonexistent/program", ProcessOptions{});
  // 127 is the status shells use for a command that was not found.
  EXPECT_EQ(r.status, 127);
}

}  // namespace
}  // namespace kestrune::testsupport
