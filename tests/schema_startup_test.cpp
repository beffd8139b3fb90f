// The storage and database steps of start-up on each database: what a fresh,
// a current, a newer and an unversioned database lead to, the log lines and
// the failure prefixes.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/database/startup.h"
#include "internal/infrastructure/persistence/models/ddl.h"
#include "platform/fsutil/fsutil.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::CountRows;
using testing::TestDatabase;

// The process logger's lines while it lives, without their time prefix.
class LogCapture {
 public:
  // The sink captures this object, so it must be in place only while the object lives; the
  // destructor puts the earlier sink back.
  LogCapture() {
    previous_ = platform::log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // The prefix is 20 characters. The minimum matters for short lines: a line of 5 characters
      // gives substr(5), which is empty, where substr(20) would throw.
      std::string text(line.substr(std::min(line.size(), size_t{20})));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(text);
    });
  }
  ~LogCapture() { platform::log::SetSink(previous_); }
  std::vector<std::string> lines() {
    // Takes the sink's lock and returns a copy, so a line logged meanwhile cannot disturb the
    // comparison.
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  platform::log::Sink previous_;
};

class Startup : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A null result means that no server is configured for this dialect. Skipping in SetUp keeps
    // the test body from running, so the bodies may use t_ without a check.
    t_ = TestDatabase::Open(GetParam());
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
    settings_.PublicURL = "https://example.org";
    settings_.Version = "v1.4.0";
    settings_.UploadDir = t_->dir().File("uploads");
    settings_.Storage.Driver = "local";
    if (GetParam() == "sqlite") {
      settings_.DBFile = t_->path();
    } else {
      settings_.DBFile = t_->dir().File("data/kestrune.db");
      auto& d = settings_.Database;
      d.Driver = GetParam();
      d.Host = t_->account().host;
      d.Port = t_->account().port;
      d.User = t_->account().user;
      d.Password = t_->account().password;
      d.Name = t_->name();
      d.TLS = "false";
      d.SSLMode = "disable";
      d.MaxOpenConns = 4;
      d.MaxIdleConns = 2;
    }
  }
  const sql::DB& db() { return t_->db(); }
  // Makes the database look as if release v9.0.0 had prepared it, with schema_versions as its one
  // table. compatibleFrom is the oldest schema a binary may support and still run: Stamp(2, 1)
  // admits a binary of schema 1, Stamp(3, 2) does not.
  void Stamp(int version, int compatibleFrom) {
    for (const auto& s : models::CreateTableStatements(db().dialect(), *models::FindTable("schema_versions"))) {
      db().Exec(s);
    }
    db().Exec(
        "INSERT INTO schema_versions (id, version, compatible_from, written_by, written_at) VALUES (1, ?, ?, 'v9.0.0', "
        "?)",
        {version, compatibleFrom, Time::FromCivil(2030, 1, 1)});
  }

  std::unique_ptr<TestDatabase> t_;
  config::Settings settings_;
  // A fixed time makes the backup's file name predictable; the last argument is nanoseconds, so
  // 42000000 appears as .042000000.
  FakeClock clock_{Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000)};
};

TEST_P(Startup, FreshDatabaseThenASecondStart) {
  LogCapture log;
  OpenLocalImageDirectory(settings_);
  EXPECT_TRUE(fs::is_directory(settings_.UploadDir));
  Connection c = PrepareDatabase(settings_, clock_);
  // A fresh database is set up silently: neither an upgrade nor a backup is reported.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  for (const auto& t : models::Tables()) EXPECT_TRUE(TableExists(c.DB, t.name)) << t.name;
  EXPECT_EQ(CountRows(c.DB, "SELECT count(*) FROM roles WHERE built_in = ?", {true}), 3);
  EXPECT_EQ(CountRows(c.DB, "SELECT count(*) FROM sites WHERE site_key = 'default' AND is_default = ?", {true}), 1);
  // The default site starts without languages; choosing them is left to the language setup.
  EXPECT_EQ(CountRows(c.DB, "SELECT count(*) FROM site_languages"), 0);
  EXPECT_EQ(CountRows(c.DB, "SELECT count(*) FROM schema_versions WHERE version = 1 AND written_by = 'v1.4.0'"), 1);
  c.Close();

  std::vector<std::string> tables;
  for (const auto& t : models::Tables()) {
    // The version table stays out of the comparison, so this test says nothing about its row after
    // a second start.
    if (t.name != "schema_versions") tables.push_back(t.name);
  }
  const auto before = testing::Snapshot(db(), tables);
  Connection again = PrepareDatabase(settings_, clock_);
  EXPECT_EQ(testing::Snapshot(again.DB, tables), before);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  again.Close();
  // Neither a fresh nor a current database is worth a backup, so not even the directory is made.
  EXPECT_FALSE(fs::exists(fs::path(settings_.DataDir()) / "backups"));
}

TEST_P(Startup, NewerCompatibleDatabaseRunsWithAWarning) {
  Stamp(2, 1);
  LogCapture log;
  Connection c = PrepareDatabase(settings_, clock_);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING: the database has schema version 2, newer than this "
                                                  "binary's 1 but compatible with it: running without migrating"});
  // Stamp made no users table, so its absence shows that no migration ran.
  EXPECT_FALSE(TableExists(c.DB, "users"));
  c.Close();
}

TEST_P(Startup, NewerIncompatibleDatabaseStopsTheStart) {
  Stamp(3, 2);
  try {
    PrepareDatabase(settings_, clock_);
    // FAIL() records the failure and returns from the test; it does not throw, so the handler
    // below cannot take it for the expected error.
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(),
              "Failed to prepare the database: the database has schema version 3 (written by Kestrune v9.0.0), which "
              "needs a binary that supports schema 2 or later; this binary supports schema 1. Upgrade Kestrune, or "
              "restore a backup taken before the upgrade");
    // The typed error can still be found under the prefix that start-up adds to the text.
    EXPECT_NE(errors::As<SchemaTooNewError>(e), nullptr);
  }
}

TEST_P(Startup, UnversionedDatabaseIsBackedUpFirst) {
  // Tables without a schema_versions table count as version 0, which is what triggers the backup
  // and the upgrade.
  for (const auto& s : models::CreateTableStatements(db().dialect(), *models::FindTable("users"))) db().Exec(s);
  db().Exec("INSERT INTO users (username, password, email) VALUES ('ann', 'h', 'a@x.org')");
  LogCapture log;
  Connection c = PrepareDatabase(settings_, clock_);
  const std::string backup =
      (fs::path(settings_.DataDir()) / "backups" /
       ("kestrune-20250314T091502.042000000Z" + std::string(GetParam() == "sqlite" ? ".db" : ".sql")))
          .string();
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"database schema upgraded from version 0 to 1; the previous "
                                                  "database was backed up to " +
                                                  backup});
  if (GetParam() == "sqlite") {
    Connection copy = Connect("sqlite", backup, std::nullopt);
    // The migration creates roles, so a copy without it was taken before the migration began.
    EXPECT_FALSE(TableExists(copy.DB, "roles"));
    EXPECT_EQ(CountRows(copy.DB, "SELECT count(*) FROM users"), 1);
    copy.Close();
  } else {
    // The dump was taken before the migration: the one table and its row.
    const std::string dump = platform::fsutil::ReadFile(backup);
    EXPECT_NE(dump.find("'ann'"), std::string::npos);
    EXPECT_NE(dump.find("CREATE TABLE"), std::string::npos);
    // The first and the last match are at the same place, so the dump holds exactly one table.
    EXPECT_EQ(dump.find("CREATE TABLE"), dump.rfind("CREATE TABLE"));
  }
  c.Close();
}

INSTANTIATE_TEST_SUITE_P(Dialects, Startup, ::testing::ValuesIn(testing::AllDialects()), testing::DialectParamName);

TEST(StartupFailures, Prefixes) {
  testsupport::TempDir dir;
  config::Settings s;
  s.DBFile = dir.File("kestrune.db");
  s.Database.Driver = "oracle";
  try {
    PrepareDatabase(s);
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "Unable to open the database: unsupported database driver \"oracle\"");
  }

  // A plain file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the test runs with.
  dir.Write("file", "x");
  s.UploadDir = dir.File("file/uploads");
  try {
    OpenLocalImageDirectory(s);
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    // rfind with position 0 tests for a prefix; the rest of the text comes from the system and may
    // differ.
    EXPECT_EQ(e.Text().rfind("Unable to open the image storage: ", 0), 0u) << e.Text();
  }
}

TEST(StartupFailures, DatabaseConfig) {
  config::Settings s;
  s.DBFile = "data/kestrune.db";
  // The fields are given by position: the "true" is the TLS setting used for MySQL, and the empty
  // string after it is SSLMode, which PostgreSQL uses instead.
  s.Database = {"mysql", "db.local", "3306", "u", "p", "n", "true", "", 10, 5, std::chrono::seconds(60)};
  DatabaseConfig c = databaseConfig(s);
  EXPECT_EQ(c.driver, "mysql");
  EXPECT_EQ(c.dsn, MySQLDSN("db.local", "3306", "u", "p", "n", "true"));
  ASSERT_TRUE(c.pool);
  EXPECT_EQ(c.pool->MaxOpenConns, 10);
  EXPECT_EQ(c.pool->MaxIdleConns, 5);
  EXPECT_EQ(c.pool->ConnMaxLifetime, std::chrono::seconds(60));

  s.Database.Driver = "postgres";
  s.Database.SSLMode = "require";
  c = databaseConfig(s);
  EXPECT_EQ(c.dsn, PostgresDSN("db.local", "3306", "u", "p", "n", "require"));

  // An empty driver means SQLite. Its DSN is the plain file path, and the pool settings still
  // present in s.Database are ignored.
  for (const std::string driver : {"sqlite", ""}) {
    s.Database.Driver = driver;
    c = databaseConfig(s);
    EXPECT_EQ(c.driver, "sqlite");
    EXPECT_EQ(c.dsn, "data/kestrune.db");
    EXPECT_FALSE(c.pool);
  }
  // An unknown driver is passed on with an empty DSN instead of being refused here; the refusal
  // comes when the database is opened, as the Prefixes test shows.
  s.Database.Driver = "oracle";
  c = databaseConfig(s);
  EXPECT_EQ(c.driver, "oracle");
  EXPECT_EQ(c.dsn, "");
  EXPECT_FALSE(c.pool);
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
