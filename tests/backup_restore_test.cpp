// Dumps of populated server databases, taken while another connection
// writes, restored with the servers' own command-line clients into empty
// databases: the rows come back identical, the dump shows one consistent
// state, and new rows get the ids that follow.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/infrastructure/persistence/database/backup.h"
#include "internal/infrastructure/persistence/database/backup_testing.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/models/schema.h"
#include "platform/fsutil/fsutil.h"
#include "testsupport/process.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace fs = std::filesystem;
using platform::context::Background;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::CountRows;
using testing::TestDatabase;

// The two tables the writer fills, always together in one transaction.
constexpr const char* kWrittenA = "webhooks";
constexpr const char* kWrittenB = "webhook_deliveries";
// A table left empty.
constexpr const char* kEmpty = "passkeys";

// Inserts a row into both written tables per transaction until stopped,
// counting the commits.
class Writer {
 public:
  explicit Writer(sql::DB db) : db_(std::move(db)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Writer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (error_) throw error_;
  }
  int committed() {
    std::lock_guard lock(mu_);
    return committed_;
  }
  // The transactions begun so far: a commit the database holds may not be
  // counted as committed yet, but it was counted here before it began.
  int begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }
  // Waits until at least n transactions have committed (or the writer failed).
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return committed_ >= n || failed_; });
  }

 private:
  void Run() {
    try {
      for (int n = 100; !stop_; ++n) {
        {
          std::lock_guard lock(mu_);
          ++begun_;
        }
        db_.Transaction([&](const sql::DB& tx) {
          testing::InsertGeneratedRow(tx, *models::FindTable(kWrittenA), n);
          testing::InsertGeneratedRow(tx, *models::FindTable(kWrittenB), n);
        });
        std::lock_guard lock(mu_);
        ++committed_;
        cv_.notify_all();
      }
    } catch (const platform::errors::Error& e) {
      error_ = e;
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
    }
  }

  sql::DB db_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int committed_ = 0;
  int begun_ = 0;
  bool failed_ = false;
  platform::errors::Error error_;
};

// Lets the writer commit more transactions once the dump's snapshot is
// taken (after the first table's rows), so writes certainly happen while the
// dump runs. The pause counts the transactions begun, not those counted as
// committed: one may have committed before the snapshot and be counted only
// after it.
class WaitForWrites final : public DumpSource {
 public:
  WaitForWrites(std::unique_ptr<DumpSource> inner, Writer& writer, int& begunAtPause)
      : inner_(std::move(inner)), writer_(writer), begunAtPause_(begunAtPause) {}
  std::vector<std::string> Tables() override { return inner_->Tables(); }
  std::string CreateStatement(const std::string& table) override {
    if (tables_++ == 1) {
      begunAtPause_ = writer_.begun();
      writer_.WaitFor(begunAtPause_ + 5);
    }
    return inner_->CreateStatement(table);
  }
  std::unique_ptr<DumpRows> Rows(const std::string& table) override { return inner_->Rows(table); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<DumpSource> inner_;
  Writer& writer_;
  int& begunAtPause_;
  int tables_ = 0;
};

// Runs the dump through the server's own client into the database.
void Restore(const std::string& dialect, const TestDatabase& into, const std::string& dump) {
  const auto& a = into.account();
  testsupport::ProcessOptions options;
  options.env = testsupport::Environ();
  options.timeout = std::chrono::minutes(2);
  std::string binary;
  if (dialect == "postgres") {
    binary = "/usr/bin/psql";
    (*options.env)["PGPASSWORD"] = a.password;
    options.args = {"-X", "-q",   "-v", "ON_ERROR_STOP=1", "-h", a.host, "-p", a.port,
                    "-U", a.user, "-d", into.name(),       "-f", dump};
  } else {
    binary = "/usr/bin/mariadb";
    const std::string defaults = into.dir().File("client.cnf");
    platform::fsutil::WriteFile(defaults, "[client]\npassword=" + a.password + "\n", 0600);
    options.args = {"--defaults-extra-file=" + defaults,
                    "--host=" + a.host,
                    "--port=" + a.port,
                    "--user=" + a.user,
                    "--protocol=TCP",
                    into.name()};
    options.input = platform::fsutil::ReadFile(dump);
  }
  const auto result = testsupport::RunProcess(binary, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

std::optional<uint64_t> MaxID(const sql::DB& db, const std::string& table) {
  auto row = db.QueryRow("SELECT MAX(id) FROM " + db.QuoteIdent(table));
  return (*row)[0].As<std::optional<uint64_t>>();
}

class BackupRestore : public ::testing::TestWithParam<std::string> {};

TEST_P(BackupRestore, RestoresTheSnapshotWithTheServersClient) {
  auto source = TestDatabase::Open(GetParam());
  if (!source) GTEST_SKIP() << GetParam() << " test server not configured";
  Migrate(source->db(), "https://example.org");
  testing::PopulateTables(source->db(), 1, 4, {kEmpty});

  Writer writer(testing::OpenServer(GetParam(), source->account(), source->name()));
  writer.WaitFor(3);
  int begunAtPause = 0;
  FakeClock clock(Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000));
  const sql::DB db = source->db();
  const bool mysql = GetParam() == "mysql";
  DumpBackup backup(
      [&](const platform::context::Context&) -> std::unique_ptr<DumpSource> {
        return std::make_unique<WaitForWrites>(mysql ? openMySQLDumpSource(db) : openPostgresDumpSource(db), writer,
                                               begunAtPause);
      },
      source->dir().File("backups"), [&] { return clock.Now(); }, mysql ? mysqlDumpDialect() : postgresDumpDialect());
  const int committedBefore = writer.committed();
  const std::string path = backup.Backup(Background());
  writer.Stop();

  auto restored = TestDatabase::Open(GetParam());
  Restore(GetParam(), *restored, path);
  if (HasFatalFailure()) return;

  const auto tables = testing::TableNames();
  const auto want = testing::ExactSnapshot(source->db(), tables);
  const auto got = testing::ExactSnapshot(restored->db(), tables);
  for (const auto& table : tables) {
    if (table == kWrittenA || table == kWrittenB) continue;
    EXPECT_EQ(got.at(table), want.at(table)) << table;
  }
  // The written tables hold a consistent earlier state: the writer's rows up
  // to some commit before the pause, in both tables, each row unchanged.
  const int64_t base = 4;
  const int64_t a = CountRows(restored->db(), std::string("SELECT count(*) FROM ") + kWrittenA) - base;
  const int64_t b = CountRows(restored->db(), std::string("SELECT count(*) FROM ") + kWrittenB) - base;
  EXPECT_EQ(a, b);
  EXPECT_GE(a, committedBefore) << "every write answered before the backup began";
  EXPECT_LE(a, begunAtPause);
  EXPECT_GE(writer.committed(), begunAtPause + 5);
  for (const char* table : {kWrittenA, kWrittenB}) {
    for (const auto& row : got.at(table)) {
      EXPECT_TRUE(std::binary_search(want.at(table).begin(), want.at(table).end(), row)) << table << ": " << row;
    }
  }
  EXPECT_TRUE(got.at(kEmpty).empty());

  // New rows continue after the restored ids: on PostgreSQL the sequences
  // were reset to the highest id (an empty table starts at 1); on MySQL the
  // table's counter came with its CREATE statement.
  for (const auto& t : models::Tables()) {
    if (t.columns.empty() || t.columns.front().name != "id" || !t.columns.front().AutoIncrement()) continue;
    const auto max = MaxID(restored->db(), t.name);
    const auto id = testing::InsertGeneratedRow(restored->db(), t, 1000);
    ASSERT_TRUE(id) << t.name;
    if (!mysql || (t.name != kWrittenA && t.name != kWrittenB)) {
      EXPECT_EQ(*id, max.value_or(0) + 1) << t.name;
    } else {
      EXPECT_GT(*id, max.value_or(0)) << t.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, BackupRestore, ::testing::Values("mysql", "postgres"), testing::DialectParamName);

// The operator's restore of a SQLite backup: with the server stopped, the
// backup replaces the database file, and the log and shared-memory files of
// the replaced database go (a log left beside the restored file would be
// replayed into it on the next opening).
void RestoreSQLite(const std::string& backup, const std::string& database) {
  platform::fsutil::WriteFile(database + ".restoring", platform::fsutil::ReadFile(backup), 0600);
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(database + suffix);
  fs::rename(database + ".restoring", database);
}

// A copy taken while another task commits (as requests do while an update
// downloads): it holds every write committed before it began, in both
// tables of each transaction, and is an intact database of its own, also
// restored over a database whose log still held commits.
TEST(SQLiteBackupRestore, HoldsEveryWriteCommittedBeforeItBegan) {
  auto source = TestDatabase::Open("sqlite");
  Migrate(source->db(), "https://example.org");
  testing::PopulateTables(source->db(), 1, 4, {kEmpty});
  Writer writer(source->db());
  writer.WaitFor(20);
  FakeClock clock(Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000));
  SQLiteBackup backup(source->db(), source->dir().File("backups"), [&] { return clock.Now(); });
  const int committedBefore = writer.committed();
  const std::string path = backup.Backup(Background());
  writer.WaitFor(committedBefore + 20);
  writer.Stop();

  // The database to restore over, abandoned with commits in its log.
  const std::string target = source->dir().File("restored/kestrune.db");
  {
    sql::DB other = TestDatabase::OpenSQLiteFile(target);
    other.Exec("PRAGMA wal_autocheckpoint = 0");
    other.Exec("CREATE TABLE leftover (x integer)");
    platform::fsutil::WriteFile(target + ".keep-wal", platform::fsutil::ReadFile(target + "-wal"), 0600);
    other.Close();
    platform::fsutil::WriteFile(target + "-wal", platform::fsutil::ReadFile(target + ".keep-wal"), 0600);
  }
  RestoreSQLite(path, target);
  EXPECT_FALSE(fs::exists(target + "-wal"));
  EXPECT_FALSE(fs::exists(target + "-shm"));

  sql::DB restored = TestDatabase::OpenSQLiteFile(target);
  EXPECT_EQ(restored.QueryRow("PRAGMA integrity_check")->Values().at(0).As<std::string>(), "ok");
  EXPECT_FALSE(
      restored.QueryRow("SELECT count(*) FROM sqlite_master WHERE name = 'leftover'")->Values().at(0).As<int64_t>());
  const int64_t base = 4;
  const int64_t a = CountRows(restored, std::string("SELECT count(*) FROM ") + kWrittenA) - base;
  const int64_t b = CountRows(restored, std::string("SELECT count(*) FROM ") + kWrittenB) - base;
  EXPECT_EQ(a, b);
  EXPECT_GE(a, committedBefore) << "every write answered before the backup began";
  EXPECT_LT(a, writer.committed()) << "and none from after it";
  const auto tables = testing::TableNames();
  const auto want = testing::ExactSnapshot(source->db(), tables);
  const auto got = testing::ExactSnapshot(restored, tables);
  for (const char* table : {kWrittenA, kWrittenB}) {
    for (const auto& row : got.at(table)) {
      EXPECT_TRUE(std::binary_search(want.at(table).begin(), want.at(table).end(), row)) << table << ": " << row;
    }
  }
  restored.Close();
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
