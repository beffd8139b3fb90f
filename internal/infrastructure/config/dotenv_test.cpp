/*
 * Pins down the .env grammar, the loading into the environment and the required-key helpers,
 * mostly with tables of input and expected result. The grammar tests call ParseDotenv on text
 * alone, while the loading tests write temporary files and work on real environment variables
 * prepared through ScopedEnv. Error texts are compared whole, so a change of wording in the parser
 * or the loader fails here.
 */
#include "internal/infrastructure/config/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/fsutil/fsutil.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::config {
namespace {

namespace errors = platform::errors;
using Vars = std::map<std::string, std::string>;

// Returns the empty text when nothing was thrown, so an expected error can never be empty. An
// exception of another type passes through and fails the test.
std::string ParseError(std::string_view content) {
  try {
    ParseDotenv(content);
  } catch (const errors::Error& e) {
    return e.Text();
  }
  return "";
}

TEST(ParseDotenv, SingleLines) {
  struct Case {
    std::string line;
    Vars want;
    std::string err;  // set when the line must fail
  };
  // Rows with an empty err have to parse to want; the others have to fail with exactly that text.
  // Backslashes are doubled for C++, so the row with C:\\data hands the parser a single one. Two
  // rows mark the edges of the comment rule: a tab before "#" does not start a comment, and
  // neither does a "#" that opens the value. The word export alone is refused because it has no
  // "=", while exportFOO is an ordinary name.
  const std::vector<Case> cases = {
      {"export FOO=bar", {{"FOO", "bar"}}, ""},
      {"export  FOO = bar", {{"FOO", "bar"}}, ""},
      {"exportFOO=bar", {{"exportFOO", "bar"}}, ""},
      {"export", {}, "line 1: expected NAME=value"},
      {"export\tFOO=bar", {}, "line 1: expected NAME=value"},
      {"=value", {}, "line 1: expected NAME=value"},
      {"MY-KEY=x", {}, "line 1: expected NAME=value"},
      {"no equals sign", {}, "line 1: expected NAME=value"},
      {"1KEY=x", {{"1KEY", "x"}}, ""},
      {"app.name=x", {{"app.name", "x"}}, ""},
      {"A = b # note", {{"A", "b"}}, ""},
      {"A=b#c", {{"A", "b#c"}}, ""},
      {"A=b\t#c", {{"A", "b\t#c"}}, ""},
      {"A = # note", {{"A", "# note"}}, ""},
      {"A=", {{"A", ""}}, ""},
      {"A =   spaced  value  ", {{"A", "spaced  value"}}, ""},
      {"A='x # y' trailing", {{"A", "x # y"}}, ""},
      {"A='it''s'", {{"A", "it"}}, ""},
      {"A='a\\nb'", {{"A", "a\\nb"}}, ""},
      {"A='open", {}, "line 1: unterminated single quote"},
      {"A=\"a\\tb\"", {{"A", "a\tb"}}, ""},
      {"A=\"a\\nb\\r\\\\c\"", {{"A", "a\nb\r\\c"}}, ""},
      {"A=\"C:\\data\"", {{"A", "C:\\data"}}, ""},
      {"A=\"say \\\"hi\\\"\"", {{"A", "say \"hi\""}}, ""},
      {"A=\"x\\\"", {}, "line 1: unterminated double quote"},
      {"A=\"x\\", {}, "line 1: unterminated double quote"},
      {"A=\"open", {}, "line 1: unterminated double quote"},
      {"A=\"x\" y", {{"A", "x"}}, ""},
      {"A=b=c", {{"A", "b=c"}}, ""},
      {"A=1\r", {{"A", "1"}}, ""},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}},
       ""},
      {"   # a comment", {}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A failing row stops here; its want is left empty and not looked at.
    if (!c.err.empty()) {
      EXPECT_EQ(ParseError(c.line), c.err);
      continue;
    }
    EXPECT_EQ(ParseDotenv(c.line), c.want);
  }
}

TEST(ParseDotenv, WholeFiles) {
  struct Case {
    std::string name, content;
    Vars want;
    std::string err;
  };
  // The limit rows sit on either side of 1024 * 1024 = 1048576 bytes. "A=" plus 1048573 letters
  // makes 1048575 and is read; "B=" plus 1048576 letters is two over and fails the whole text,
  // although A=1 before it was good. The literals with byte-order marks are split because A and B
  // are hex digits and would be taken into the escape.
  const std::vector<Case> cases = {
      {"a failing line fails the file, lines counted from 1 with blanks and comments",
       "A=1\n# comment\nexport\nB=2\n",
       {},
       "line 3: expected NAME=value"},
      {"byte-order marks are removed from every line",
       "\xEF\xBB\xBF"
       "A=1\n\xEF\xBB\xBF"
       "B=2\n",
       {{"A", "1"}, {"B", "2"}},
       ""},
      {"the last assignment wins", "A=1\nB=x\nA=2", {{"A", "2"}, {"B", "x"}}, ""},
      {"carriage returns before line feeds are dropped", "A=1\r\nB=\"two\"\r\n", {{"A", "1"}, {"B", "two"}}, ""},
      {"values never continue on the next line", "A=\"one\ntwo\"\n", {}, "line 1: unterminated double quote"},
      {"a line just under the limit is read",
       "A=" + std::string(1024 * 1024 - 3, 'x') + "\nB=1",
       {{"A", std::string(1024 * 1024 - 3, 'x')}, {"B", "1"}},
       ""},
      {"a line over the limit is a read error without a line number",
       "A=1\nB=" + std::string(1024 * 1024, 'x'),
       {},
       "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.err.empty()) {
      EXPECT_EQ(ParseError(c.content), c.err);
      continue;
    }
    EXPECT_EQ(ParseDotenv(c.content), c.want);
    // The stream overload has to agree with the one for text; failing rows are tried with text
    // alone.
    std::istringstream in(c.content);
    EXPECT_EQ(ParseDotenv(in), c.want);
  }
}

TEST(LoadDotenv, SetsOnlyAbsentVariables) {
  testsupport::TempDir dir;
  dir.Write(".env", "KT_DOTENV_SET=from-file\nKT_DOTENV_EMPTY=from-file\nKT_DOTENV_NEW=from file\n");
  // Covers the three states a variable can be in: set, set to nothing, and absent.
  testsupport::ScopedEnv env({{"KT_DOTENV_SET", "from-env"}, {"KT_DOTENV_EMPTY", ""}, {"KT_DOTENV_NEW", std::nullopt}});
  LoadDotenv(dir.File(".env"));
  EXPECT_STREQ(std::getenv("KT_DOTENV_SET"), "from-env");
  // Being present is what counts, so the file's value must not replace the empty one.
  EXPECT_STREQ(std::getenv("KT_DOTENV_EMPTY"), "");
  EXPECT_STREQ(std::getenv("KT_DOTENV_NEW"), "from file");
}

TEST(LoadDotenv, Failures) {
  testsupport::TempDir dir;
  // The bad line comes after two good ones, which shows that nothing is set until the whole file
  // has parsed.
  dir.Write("broken.env", "KT_DOTENV_A=1\nKT_DOTENV_B=2\nexport\n");
  // Written so that sub is a directory: opening it for reading works, and the first read then
  // fails.
  dir.Write("sub/keep", "");
  // The length is given because the text holds a NUL byte, where a plain literal would end. The
  // first line has 14 bytes and the second 16, together 30.
  dir.Write("nul.env", std::string("KT_DOTENV_A=1\nKT_DOTENV_B=x\0y\n", 30));
  testsupport::ScopedEnv env({{"KT_DOTENV_A", std::nullopt}, {"KT_DOTENV_B", std::nullopt}});

  struct Case {
    std::string name, path, err;
    bool notExist;
    bool aSet;  // whether KT_DOTENV_A is set afterwards
  };
  // The NUL row has to stay last. It leaves KT_DOTENV_A set, and a row after it that expects the
  // variable to be absent would fail.
  const std::vector<Case> cases = {
      {"missing file", dir.File("none.env"), "open " + dir.File("none.env") + ": no such file or directory", true,
       false},
      {"parse error: path, line and reason; nothing set", dir.File("broken.env"),
       dir.File("broken.env") + ": line 3: expected NAME=value", false, false},
      {"read error", dir.File("sub"), dir.File("sub") + ": read " + dir.File("sub") + ": is a directory", false, false},
      {"a variable that cannot be set; those set before it stay", dir.File("nul.env"), "setenv: invalid argument",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LoadDotenv(c.path);
      // Marks the test as failed without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "loaded";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
      EXPECT_EQ(errors::Is(e, platform::fsutil::ErrNotExist), c.notExist);
    }
    EXPECT_EQ(std::getenv("KT_DOTENV_A") != nullptr, c.aSet);
    // Absent after all four rows: in the first three nothing is set, and in the last this is the
    // variable that is refused.
    EXPECT_EQ(std::getenv("KT_DOTENV_B"), nullptr);
  }
}

TEST(RequiredKeys, MissingEnvVarError) {
  // EMPTY is known but has no text, so the lookup below finds it and it does not count as missing.
  const Vars known = {{"A", "1"}, {"EMPTY", ""}};
  const EnvLookup lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = known.find(k);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::vector<std::string> keys;
    std::string err;
  };
  // No keys means nothing is missing, and the nil error has an empty text. The last two rows show
  // that list order, not the alphabet, picks the key that is named.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"A", "EMPTY"}, ""},
      {{"A", "B", "C"}, "Environment variable B is not set"},
      {{"C", "B"}, "Environment variable C is not set"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MissingEnvVarError(c.keys, lookup).Text(), c.err);
  }

  testsupport::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"KT_DOTENV_EMPTY", ""}});
  // The same empty variable passes one lookup and is missing for the other.
  EXPECT_FALSE(MissingEnvVarError({"KT_DOTENV_EMPTY"}, LookupEnv));
  EXPECT_EQ(MissingEnvVarError({"KT_DOTENV_EMPTY"}, nonEmptyEnvLookup).Text(),
            "Environment variable KT_DOTENV_EMPTY is not set");
}

TEST(RequiredKeys, ByDriver) {
  const std::vector<std::string> db = {"DB_HOST", "DB_USER", "DB_PASSWORD", "DB_NAME"};
  struct Case {
    std::string driver, normalized;
    std::vector<std::string> keys;
  };
  // Case and blanks count: "MySQL" and " mysql" come back unchanged and ask for no keys. Only the
  // exact spelling "postgresql" is rewritten.
  const std::vector<Case> cases = {
      {"mysql", "mysql", db},   {"postgres", "postgres", db}, {"postgresql", "postgres", db},   {"MySQL", "MySQL", {}},
      {" mysql", " mysql", {}}, {"sqlite", "sqlite", {}},     {"PostgreSQL", "PostgreSQL", {}}, {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    EXPECT_EQ(NormalizeDatabaseDriver(c.driver), c.normalized);
    EXPECT_EQ(DatabaseRequiredEnvVars(c.driver), c.keys);
  }
  EXPECT_EQ(StorageRequiredEnvVars("s3"), std::vector<std::string>{"S3_BUCKET"});
  // Storage drivers are matched exactly as well, so capitals ask for no bucket.
  EXPECT_TRUE(StorageRequiredEnvVars("S3").empty());
  EXPECT_TRUE(StorageRequiredEnvVars("local").empty());
}

}  // namespace
}  // namespace kestrune::infrastructure::config
