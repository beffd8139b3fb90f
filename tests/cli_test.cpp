// The kestrune program as a process: its command line, and how it completes
// its environment from .env files and defaults before the settings are read.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using Env = std::map<std::string, std::string>;

// Handed over as the timeout of each run in this file. The cases all expect the program to stop by
// itself, so one that went on to serve requests would be caught by this limit.
constexpr std::chrono::seconds kLimit{60};

// Compared whole with standard error, so the order of the commands, the padding and the final
// newline all count. A command or flag added to the program's usage must be added here too.
const std::string kUsage =
    "usage: kestrune [--version]\n"
    "       kestrune enable-browser-updates [--service NAME] [--binary PATH] [--data-dir DIR] [--port PORT]\n"
    "       kestrune disable-browser-updates [--service NAME] [--data-dir DIR]\n"
    "       kestrune apply-update --binary PATH --data-dir DIR [--service NAME] [--port PORT]\n";

// Runs the program once and waits for its end. Called without an environment, as the command line
// tests do, the program sees no settings at all, so what it prints cannot depend on the machine.
ProcessResult Kestrune(std::vector<std::string> args, Env env = {}, std::string cwd = "") {
  ProcessOptions o;
  o.args = std::move(args);
  // Only what the case gives, so that the test's own environment cannot leak
  // into the configuration; ASan options pass through for the debug build.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
  // Assigned even when the map is empty: the option then holds an empty environment instead of
  // staying unset.
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  o.timeout = kLimit;
  return RunProcess(KESTRUNE_BINARY, o);
}

// The messages of the process log, each checked for its
// "YYYY/MM/DD hh:mm:ss " prefix.
std::vector<std::string> LogMessages(const std::string& err) {
  std::vector<std::string> messages;
  size_t start = 0;
  // Takes one line per round. For "a\nb" the first round ends at 1 and restarts at 2; the second
  // finds no newline, ends at the size 3 and sets start to 4, which stops the loop. Empty input
  // gives an empty list.
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    start = end + 1;
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // The length is checked first, so a line shorter than the 20 characters of the shape fails
    // before any of its characters is indexed.
    bool ok = line.size() >= shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i) {
      // A 'd' accepts any digit and the other characters must match exactly. Ranges are not
      // checked, so month 99 would pass. The cast is needed because isdigit is undefined for
      // negative char values.
      ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    }
    EXPECT_TRUE(ok) << "not a log line: " << line;
    // A malformed line is kept whole, so the caller's comparison also fails and shows the line as
    // it came.
    messages.push_back(ok ? line.substr(shape.size()) : line);
  }
  return messages;
}

TEST(CommandLine, Version) {
  ProcessResult r = Kestrune({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(KESTRUNE_VERSION) + "\n");
  EXPECT_EQ(r.err, "");
}

// The empty string is one argument of zero length, which is wrong use; no argument at all starts
// the server instead. Commands and flags are matched by case, and --version accepts nothing after
// it.
TEST(CommandLine, WrongUsePrintsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version", "now"}, {"-version"}, {"--VERSION"}, {"help"}, {"-h"}, {"serve"}, {""}, {"Apply-Update"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    ProcessResult r = Kestrune(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, MaintenanceCommandsSkipTheEnvironment) {
  // A command never reads .env files nor checks the required keys: none of
  // the environment lines appears, only the command's own outcome. The cases
  // stop before the machine is looked at, so they hold on any machine.
  testsupport::TempDir dir;
  // A line without an equals sign is one the .env reader warns about. Since the commands run in
  // this directory, reading the file would add a warning to standard error and break the exact
  // comparison.
  dir.Write(".env", "export\n");
  const std::string flagList =
      "  -binary string\n    \tpath of the Kestrune binary\n"
      "  -data-dir string\n    \tdirectory that holds DB_FILE\n"
      "  -port string\n    \tport Kestrune listens on\n"
      "  -service string\n    \tsystemd service name of Kestrune\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // An empty value counts as a missing one. In the third case parsing stops at "stray", so the
  // --data-dir behind it is never seen. Asking for help with -h also ends with status 2, and
  // messages show flags with one dash however they were typed.
  const Case cases[] = {
      {{"apply-update", "--data-dir", dir.path()}, 2, "apply-update needs --binary and --data-dir.\n"},
      {{"apply-update", "--binary", "/opt/kestrune", "--data-dir="},
       2,
       "apply-update needs --binary and --data-dir.\n"},
      {{"apply-update", "--binary", "b", "stray", "--data-dir", "d"},
       2,
       "apply-update needs --binary and --data-dir.\n"},
      {{"enable-browser-updates", "--colour"},
       2,
       "flag provided but not defined: -colour\nUsage of enable-browser-updates:\n" + flagList},
      {{"disable-browser-updates", "-h"}, 2, "Usage of disable-browser-updates:\n" + flagList},
      {{"enable-browser-updates", "--port"},
       2,
       "flag needs an argument: -port\nUsage of enable-browser-updates:\n" + flagList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProcessResult r = Kestrune(c.args, {}, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Having nothing to do is a success: status 0, one line in the log format and no result file. The
// binary named here does not exist, which does not matter without a request.
TEST(CommandLine, ApplyUpdateWithoutARequestDoesNothing) {
  testsupport::TempDir dir;
  ProcessResult r = Kestrune({"apply-update", "--binary", dir.path() + "/kestrune", "--data-dir", dir.path()});
  EXPECT_EQ(r.status, 0);
  const auto messages = LogMessages(r.err);
  EXPECT_EQ(messages, std::vector<std::string>{"no restart request found, nothing to do"});
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/update-result.json"));
}

// The required keys, complete and valid.
Env RequiredKeys() {
  return {{"PUBLIC_URL", "https://cms.example.com"},
          {"JWT_SECRET", "0123456789abcdef0123456789abcdef"},
          {"SMTP_LOGIN", "mailer"},
          {"SMTP_SENDER", "cms@example.com"},
          {"SMTP_PASSWORD", "pw"},
          {"SMTP_HOST", "smtp.example.com"},
          {"SMTP_PORT", "587"}};
}

// Expected whenever neither file loads, whether the files are absent or broken.
const std::string kNoEnvFile = "WARNING: Could not load any .env file";

// Every required key is missing, yet only PUBLIC_URL is reported: the start ends at the first one.
// Its status is 1, where wrong use gives 2.
TEST(Environment, BareStartInAnEmptyDirectory) {
  testsupport::TempDir dir;
  dir.Write("app/.keep", "");  // the working directory; its parent holds no .env either
  ProcessResult r = Kestrune({}, {}, dir.File("app"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LogMessages(r.err), (std::vector<std::string>{kNoEnvFile, "Environment variable PUBLIC_URL is not set"}));
}

TEST(Environment, Precedence) {
  // AUTH_RATE_LIMIT_MAX_ATTEMPTS is read early and its conversion error
  // quotes the text it got, which shows where the value came from. The start
  // is stopped on purpose in every case, before anything is opened.
  const std::string stopper = "IMAGE_VARIANT_MAX_CONCURRENT_RENDERS";
  // This line can only appear once the rate limit value has been converted, so a case that ends
  // with it proves that a valid number was found there.
  const std::string stopped =
      "IMAGE_VARIANT_MAX_CONCURRENT_RENDERS must be a whole number of renders greater than zero, got \"0\"";
  // nullopt leaves the file out altogether. The log is the complete expected output in order, so
  // an extra warning fails the case as well.
  struct Case {
    std::string name;
    std::optional<std::string> dotenv;        // the working directory's .env
    std::optional<std::string> parentDotenv;  // ../.env
    Env env;
    std::vector<std::string> log;
  };
  // A broken file is dropped as a whole: the valid first line before the bad third one has no
  // effect, and the parent's value shows up in the error. Where the first file loads, the parent
  // holds text that would fail conversion earlier, so reaching the later stop proves it was not
  // used.
  const std::vector<Case> cases = {
      {"the environment wins over the file",
       "AUTH_RATE_LIMIT_MAX_ATTEMPTS=from-file\n",
       std::nullopt,
       {{"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "from-env"}},
       {R"(strconv.ParseInt: parsing "from-env": invalid syntax)"}},
      {"the file wins over the defaults",
       "AUTH_RATE_LIMIT_MAX_ATTEMPTS=from-file\n",
       std::nullopt,
       {},
       {R"(strconv.ParseInt: parsing "from-file": invalid syntax)"}},
      {"an empty value in the file is kept, not replaced by the default",
       "AUTH_RATE_LIMIT_MAX_ATTEMPTS=\n",
       std::nullopt,
       {},
       {R"(strconv.ParseInt: parsing "": invalid syntax)"}},
      {"the defaults fill what neither gives", std::nullopt, std::nullopt, {{stopper, "0"}}, {kNoEnvFile, stopped}},
      {"only the first file that loads is used",
       "IMAGE_VARIANT_MAX_CONCURRENT_RENDERS=0\n",
       "AUTH_RATE_LIMIT_MAX_ATTEMPTS=from-parent\n",
       {},
       {stopped}},
      {"a broken file is skipped with one warning and the parent's is loaded",
       "AUTH_RATE_LIMIT_MAX_ATTEMPTS=from-broken\n\nexport\n",
       "AUTH_RATE_LIMIT_MAX_ATTEMPTS=from-parent\n",
       {},
       {"WARNING: Could not parse env file: .env: line 3: expected NAME=value",
        R"(strconv.ParseInt: parsing "from-parent": invalid syntax)"}},
      {"two broken files: two warnings, then the defaults",
       "A='x\n",
       "B=\"y\n",
       {{stopper, "0"}},
       {"WARNING: Could not parse env file: .env: line 1: unterminated single quote",
        "WARNING: Could not parse env file: ../.env: line 1: unterminated double quote", kNoEnvFile, stopped}},
      {"required keys may come from the file",
       "PUBLIC_URL=https://cms.example.com\nIMAGE_VARIANT_MAX_CONCURRENT_RENDERS=0\n",
       std::nullopt,
       {{"PUBLIC_URL", std::string()}},
       {stopped}},
      {"the database driver of the file decides the required keys",
       "DB_DRIVER=postgresql\nDB_USER=u\nDB_PASSWORD=p\n",
       std::nullopt,
       {},
       {"Environment variable DB_HOST is not set"}},
      {"the storage driver of the environment decides the required keys",
       "STORAGE_DRIVER=local\n",
       std::nullopt,
       {{"STORAGE_DRIVER", "s3"}},
       {"Environment variable S3_BUCKET is not set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.Write("app/.keep", "");
    if (c.dotenv) dir.Write("app/.env", *c.dotenv);
    if (c.parentDotenv) dir.Write(".env", *c.parentDotenv);
    Env env = RequiredKeys();
    // Assignment lets the case replace a required key; emplace would keep the value already there.
    for (const auto& [k, v] : c.env) env[k] = v;
    // An empty PUBLIC_URL in the case means: absent from the environment.
    if (env["PUBLIC_URL"].empty()) env.erase("PUBLIC_URL");
    ProcessResult r = Kestrune({}, env, dir.File("app"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LogMessages(r.err), c.log);
  }
}

}  // namespace
}  // namespace kestrune
