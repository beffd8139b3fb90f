// The server as a process on each database: a fresh database gets its
// tables, its schema version and its seeds before the port is bound; a
// second start finds nothing to do; a database written by a newer,
// incompatible schema, a database that cannot be opened and an image
// directory that cannot be created each stop the start with status 1 and the
// step's prefix.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/sql/testsupport/scratch.h"
#include "tests/testsupport/server_env.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
using sql::Dialect;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

constexpr std::chrono::seconds kLimit{90};

Env BaseEnv(const testsupport::TempDir& dir) {
  Env env = testsupport::ServerEnv(dir.path(), "test");
  env["DB_FILE"] = dir.File("data/kestrune.db");
  return env;
}

// The environment that points the server at the scratch database.
Env DatabaseEnv(const testsupport::TempDir& dir, const sql::testsupport::ScratchDatabase& db) {
  Env env = BaseEnv(dir);
  switch (db.dialect()) {
    case Dialect::kSQLite:
      env["DB_FILE"] = db.name();
      env["DATA_DIR"] = dir.File("data");
      break;
    case Dialect::kMySQL:
    case Dialect::kPostgres: {
      auto s = db.server();
      env["DB_DRIVER"] = db.dialect() == Dialect::kMySQL ? "mysql" : "postgres";
      env["DB_HOST"] = s.host;
      env["DB_PORT"] = s.port;
      env["DB_USER"] = s.user;
      env["DB_PASSWORD"] = s.password;
      env["DB_NAME"] = s.name;
      env["DATA_DIR"] = dir.File("data");
      break;
    }
  }
  return env;
}

// Starts the server, waits until it listens (or ends), stops it with
// SIGTERM and gives back what it wrote.
testsupport::ProcessResult StartAndStop(const testsupport::TempDir& dir, const Env& env) {
  ProcessOptions o;
  o.env = env;
  o.cwd = dir.path();
  o.timeout = kLimit;
  Process proc(KESTRUNE_BINARY, o);
  if (proc.WaitForStderr("listening on")) proc.Signal(SIGTERM);
  return proc.Wait();
}

int64_t Count(const sql::DB& db, const std::string& query) {
  auto row = db.QueryRow(query);
  EXPECT_TRUE(row.has_value()) << query;
  int64_t n = -1;
  if (row) row->Scan(n);
  return n;
}

class StartupDatabase : public ::testing::TestWithParam<Dialect> {};

TEST_P(StartupDatabase, PreparesAFreshDatabaseBeforeServingAndChangesNothingTheSecondTime) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  testsupport::TempDir dir;
  sql::testsupport::ScratchDatabase scratch(GetParam());
  Env env = DatabaseEnv(dir, scratch);

  auto first = StartAndStop(dir, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("listening on"), std::string::npos) << first.err;
  // The whole wiring stood on this database and came down in order.
  EXPECT_EQ(first.err.find("error closing database"), std::string::npos) << first.err;

  sql::DB db = scratch.Open();
  std::string tables;
  switch (GetParam()) {
    case Dialect::kSQLite:
      tables = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
      break;
    case Dialect::kMySQL:
      tables = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()";
      break;
    case Dialect::kPostgres:
      tables = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema()";
      break;
  }
  // MySQL also holds the counters its change triggers raise.
  EXPECT_EQ(Count(db, tables), GetParam() == Dialect::kMySQL ? 30 : 29);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM schema_versions"), 1);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM roles"), 3);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sites"), 1);
  const int64_t languages = Count(db, "SELECT COUNT(*) FROM site_languages");

  auto second = StartAndStop(dir, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM roles"), 3);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sites"), 1);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM site_languages"), languages);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM schema_versions"), 1);
  db.Close();
}

TEST_P(StartupDatabase, ADatabaseOfANewerIncompatibleSchemaStopsTheStart) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  testsupport::TempDir dir;
  sql::testsupport::ScratchDatabase scratch(GetParam());
  Env env = DatabaseEnv(dir, scratch);
  ASSERT_EQ(StartAndStop(dir, env).status, 0);

  sql::DB db = scratch.Open();
  db.Exec("UPDATE schema_versions SET version = 9000, compatible_from = 9000, written_by = 'v99.0.0'");
  db.Close();

  auto result = StartAndStop(dir, env);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("Failed to prepare the database: the database has schema version 9000"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("listening on"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Dialects, StartupDatabase, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

TEST(StartupFailures, StopWithTheStepsPrefixAndStatusOne) {
  struct Case {
    std::string name;
    std::function<void(const testsupport::TempDir&, Env&)> setup;
    std::string message;
  };
  std::vector<Case> cases = {
      {"image directory under a file",
       [](const testsupport::TempDir& dir, Env& env) {
         dir.Write("blocker", "not a directory");
         env["UPLOAD_DIR"] = dir.File("blocker/uploads");
       },
       "Unable to open the image storage: "},
      {"unknown database driver", [](const testsupport::TempDir&, Env& env) { env["DB_DRIVER"] = "oracle"; },
       "Unable to open the database: unsupported database driver \"oracle\""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    Env env = BaseEnv(dir);
    c.setup(dir, env);
    auto result = StartAndStop(dir, env);
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << "\n" << result.err;
    EXPECT_EQ(result.err.find("listening on"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
