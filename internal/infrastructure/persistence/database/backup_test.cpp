/*
 * Runs backups against real databases and temporary directories and checks what is left on disk:
 * names, modes, contents and the files that retention keeps. A fake clock supplies the time in
 * each backup name, so the tests can predict names exactly and force two backups to collide by not
 * advancing it. The SQLite and retention tests need no server. The dump tests run once per server
 * dialect through a shared fixture and are skipped where that server is not configured. Failures
 * are caught as error values and, in most cases, followed by a listing of the directory to show
 * that nothing half-written stayed behind.
 */
#include "internal/infrastructure/persistence/database/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/infrastructure/persistence/database/backup_testing.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "platform/fsutil/fsutil.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
using platform::context::Background;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::TestDatabase;

// Sorted because directory iteration has no defined order, while the tests compare whole lists.
// Subdirectories are listed too, and a missing directory throws, so an empty result also proves
// that the directory exists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
// type. A failed stat gives 0, which matches none of the modes the tests expect.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets a file's modification time to the given Unix second.
void Touch(const std::string& path, int64_t unixSeconds) {
  fs::last_write_time(path,
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))));
}

// Gives the error f throws, or an empty one, which tests as false, when f returns normally.
// Exceptions of other types pass through and fail the test.
template <typename F>
errors::Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

TEST(Backup, FileName) {
  struct Case {
    Time at;
    std::string extension, want;
  };
  // The fraction always has nine digits, padded with zeros: 42000000 ns becomes .042000000. With
  // this fixed width, names of one kind sort as text in the order of their times.
  const std::vector<Case> cases = {
      {Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000), ".db", "kestrune-20250314T091502.042000000Z.db"},
      {Time::FromCivil(2024, 12, 31, 23, 59, 59, 999999999), ".sql", "kestrune-20241231T235959.999999999Z.sql"},
      {Time::FromCivil(2025, 1, 1), ".sql", "kestrune-20250101T000000.000000000Z.sql"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupFileName(c.at, c.extension), c.want);
}

TEST(SQLiteBackup, CopiesThePopulatedDatabase) {
  auto t = TestDatabase::Open("sqlite");
  Migrate(t->db(), "https://example.org");
  testing::PopulateTables(t->db(), 1, 3);
  FakeClock clock(Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000));
  // Missing parents are created too.
  const std::string backups = t->dir().File("data/more/backups");
  // The clock is captured by reference and read at each Backup call, so the test decides the name
  // of every backup.
  auto backup = drivers().at("sqlite")->NewBackup(t->db(), backups, [&] { return clock.Now(); });

  const std::string path = backup->Backup(Background());
  EXPECT_EQ(path, backups + "/kestrune-20250314T091502.042000000Z.db");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(backups), 0700u);
  // The copy is opened as a database of its own and compared row by row with the source, which
  // shows that it is complete without any other file.
  sql::DB copy = TestDatabase::OpenSQLiteFile(path);
  const auto tables = testing::TableNames();
  const auto want = testing::ExactSnapshot(t->db(), tables);
  EXPECT_EQ(testing::ExactSnapshot(copy, tables), want);
  // Guards against two empty snapshots comparing equal: rows 1 to 3 were inserted into every
  // table.
  EXPECT_GE(want.at("users").size(), 3u);
  copy.Close();

  // The same time again: the name is taken and the copy stays as it was.
  EXPECT_TRUE(errors::Is(ErrorOf([&] { backup->Backup(Background()); }), errBackupExists));
  EXPECT_EQ(Names(backups), std::vector<std::string>{"kestrune-20250314T091502.042000000Z.db"});
}

TEST(SQLiteBackup, KeepsTheThreeNewestOfItsKind) {
  testsupport::TempDir dir;
  sql::DB db = TestDatabase::OpenSQLiteFile(dir.File("kestrune.db"));
  db.Exec("CREATE TABLE t (v text)");
  FakeClock clock(Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000));
  const std::string backups = dir.File("backups");
  SQLiteBackup backup(db, backups, [&] { return clock.Now(); });
  backup.Backup(Background());

  // A hand-made file counts as a backup of its kind (it is older than the
  // copies to come); dumps, partial dumps and directories are left alone.
  dir.Write("backups/notes.db", "x");
  // Second 1000 of the Unix epoch makes this file older than any copy the test writes. The old.db
  // directory below gets 500, so it would be the first to go if retention counted directories.
  Touch(backups + "/notes.db", 1000);
  fs::create_directories(backups + "/old.db");
  Touch(backups + "/old.db", 500);
  dir.Write("backups/kestrune-20200101T000000.000000000Z.sql", "dump");
  dir.Write("backups/kestrune-20200101T000000.000000000Z.db.partial", "x");

  // With the backup made before the loop, the ".db" files go through these states: after :03 there
  // are notes.db, :02 and :03, and all stay; after :04 notes.db is removed; after :05 the :02 copy
  // is removed. The copies carry real modification times, not the fake clock's, and should two be
  // equal the greater path, here the later name, counts as newer.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(backup.Backup(Background()), backups + "/" + backupFileName(clock.Now(), ".db"));
  }
  EXPECT_EQ(Names(backups), (std::vector<std::string>{
                                "kestrune-20200101T000000.000000000Z.db.partial",
                                "kestrune-20200101T000000.000000000Z.sql",
                                "kestrune-20250314T091503.042000000Z.db",
                                "kestrune-20250314T091504.042000000Z.db",
                                "kestrune-20250314T091505.042000000Z.db",
                                "old.db",
                            }));
  db.Close();
}

TEST(SQLiteBackup, AFailedCopyLeavesNoFile) {
  testsupport::TempDir dir;
  sql::DB db = TestDatabase::OpenSQLiteFile(dir.File("kestrune.db"));
  FakeClock clock(Time::FromCivil(2025, 1, 1));
  SQLiteBackup backup(db, dir.File("backups"), [&] { return clock.Now(); });
  // Closing the source makes the copy itself fail, after the target directory has been created;
  // the listing below would throw if it were missing.
  db.Close();
  EXPECT_TRUE(ErrorOf([&] { backup.Backup(Background()); }));
  EXPECT_TRUE(Names(dir.File("backups")).empty());
}

TEST(Backup, RetentionOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> files;  // name, modification time
    std::string extension;
    std::vector<std::string> kept;
  };
  // In the first case four ".sql" files compete, so d.sql with time 1 goes, while e.db with time 0
  // is older but of another kind. In the last case kestrune-2.db goes because its time is 1,
  // although kestrune-1.db has the smaller name.
  const std::vector<Case> cases = {
      {"oldest goes",
       {{"a.sql", 4}, {"b.sql", 3}, {"c.sql", 2}, {"d.sql", 1}, {"e.db", 0}},
       ".sql",
       {"a.sql", "b.sql", "c.sql", "e.db"}},
      {"equal times: the greater path survives",
       {{"a.db", 7}, {"b.db", 7}, {"c.db", 7}, {"d.db", 7}},
       ".db",
       {"b.db", "c.db", "d.db"}},
      {"partial dumps are not dumps",
       {{"a.sql", 1}, {"b.sql", 2}, {"c.sql", 3}, {"d.sql.partial", 0}},
       ".sql",
       {"a.sql", "b.sql", "c.sql", "d.sql.partial"}},
      {"the time decides, not the name",
       {{"kestrune-2.db", 1}, {"kestrune-1.db", 2}, {"kestrune-3.db", 3}, {"kestrune-4.db", 4}},
       ".db",
       {"kestrune-1.db", "kestrune-3.db", "kestrune-4.db"}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    for (const auto& [name, at] : c.files) {
      dir.Write(name, "x");
      Touch(dir.File(name), at);
    }
    pruneBackups(dir.path(), c.extension);
    EXPECT_EQ(Names(dir.path()), c.kept) << c.name;
  }
  // A directory that cannot be read is an error, not an empty set of backups.
  EXPECT_TRUE(ErrorOf([] { pruneBackups("/nonexistent/backups", ".db"); }));
}

// Sets or clears the immutable flag of a file; false when the file system or
// the process's rights do not allow it.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The current flags are read first and only the immutable bit is changed, so other attributes
    // of the file survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(SQLiteBackup, FailedRetentionReportsAnErrorAndKeepsTheCopy) {
  testsupport::TempDir dir;
  sql::DB db = TestDatabase::OpenSQLiteFile(dir.File("kestrune.db"));
  db.Exec("CREATE TABLE t (v text)");
  const std::string backups = dir.File("backups");
  fs::create_directories(backups);
  // Modification times run from 1000 for old-1 to 4000 for old-4, all far older than the copy to
  // come.
  for (int i = 1; i <= 4; ++i) {
    dir.Write("backups/old-" + std::to_string(i) + ".db", "x");
    Touch(backups + "/old-" + std::to_string(i) + ".db", 1000 * i);
  }
  // The first file retention removes (the fourth newest once the new copy
  // is there) cannot be removed.
  const std::string stuck = backups + "/old-2.db";
  // Setting the flag needs a file system that supports it and a privileged process; without both,
  // the removal would succeed and the test would prove nothing.
  if (!SetImmutable(stuck, true)) GTEST_SKIP() << "the file system cannot make a file immutable here";
  FakeClock clock(Time::FromCivil(2025, 3, 14));
  SQLiteBackup backup(db, backups, [&] { return clock.Now(); });
  const errors::Error err = ErrorOf([&] { backup.Backup(Background()); });
  // Cleared before the checks, since an immutable file cannot be deleted and would block any later
  // removal of the directory.
  SetImmutable(stuck, false);
  EXPECT_TRUE(err);
  // Newest first, the order is the new copy, old-4, old-3, old-2, old-1. Removal starts at old-2,
  // fails there and stops, so old-1 survives although it is older still.
  EXPECT_EQ(Names(backups), (std::vector<std::string>{"kestrune-20250314T000000.000000000Z.db", "old-1.db", "old-2.db",
                                                      "old-3.db", "old-4.db"}));
  // Retention runs after the copy is complete, so its failure leaves a backup that can be opened
  // and used.
  sql::DB copy = TestDatabase::OpenSQLiteFile(backups + "/kestrune-20250314T000000.000000000Z.db");
  EXPECT_TRUE(TableExists(copy, "t"));
  copy.Close();
  db.Close();
}

TEST(Backup, TargetDirectory) {
  testsupport::TempDir dir;
  dir.Write("file", "x");
  // A file where the directory should be.
  EXPECT_TRUE(ErrorOf([&] { newBackupTarget(dir.File("file"), Time::FromCivil(2025, 1, 1), ".db"); }));
  // Here the file stands in the place of a parent, so creating the directories fails one level
  // higher.
  EXPECT_TRUE(ErrorOf([&] { newBackupTarget(dir.File("file/backups"), Time::FromCivil(2025, 1, 1), ".db"); }));
  // A directory of the target's name.
  fs::create_directories(dir.File("backups/kestrune-20250101T000000.000000000Z.db"));
  EXPECT_TRUE(errors::Is(ErrorOf([&] { newBackupTarget(dir.File("backups"), Time::FromCivil(2025, 1, 1), ".db"); }),
                         errBackupExists));
  // An existing directory is accepted as it is; only the full name, here that of the next day, has
  // to be free.
  EXPECT_EQ(newBackupTarget(dir.File("backups"), Time::FromCivil(2025, 1, 2), ".db"),
            dir.File("backups/kestrune-20250102T000000.000000000Z.db"));
}

// ---- dumps of the server databases ----

class DumpBackupTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip here also keeps the test body from running, so the tests may use t_ without checking
  // it. The backup directory is not created: that is left to the backup or to the test.
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
    backups_ = t_->dir().File("data/backups");
    Migrate(t_->db(), "https://example.org");
    testing::PopulateTables(t_->db(), 1, 2);
  }
  // The returned backup reads the fixture's clock through this, so it must not outlive the
  // fixture.
  std::unique_ptr<domain::update::DatabaseBackup> NewBackup() {
    return drivers().at(GetParam())->NewBackup(t_->db(), backups_, [this] { return clock_.Now(); });
  }
  const dumpDialect& Dialect() { return GetParam() == "mysql" ? mysqlDumpDialect() : postgresDumpDialect(); }
  std::unique_ptr<DumpSource> OpenSource(const sql::DB& db) {
    return GetParam() == "mysql" ? openMySQLDumpSource(db) : openPostgresDumpSource(db);
  }

  std::unique_ptr<TestDatabase> t_;
  std::string backups_;
  FakeClock clock_{Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000)};
};

TEST_P(DumpBackupTest, WritesDumpsAndKeepsTheThreeNewest) {
  auto backup = NewBackup();
  const std::string first = backup->Backup(Background());
  EXPECT_EQ(first, backups_ + "/kestrune-20250314T091502.042000000Z.sql");
  EXPECT_EQ(Mode(first), 0600u);
  EXPECT_EQ(Mode(backups_), 0700u);
  const std::string dump = platform::fsutil::ReadFile(first);
  // The dump has to open with the dialect's preamble, ahead of any table.
  EXPECT_TRUE(dump.starts_with(Dialect().preamble.front() + "\n")) << dump.substr(0, 100);
  // Every table, once.
  for (const auto& table : testing::TableNames()) {
    // The quoted name and the opening parenthesis make the match exact, so a table whose name
    // begins with another's is not counted for it. The second search starts one character further
    // on and must find nothing.
    const std::string create = "CREATE TABLE " + Dialect().quote(table) + " (";
    const size_t at = dump.find(create);
    EXPECT_NE(at, std::string::npos) << table;
    EXPECT_EQ(dump.find(create, at + 1), std::string::npos) << table;
  }

  t_->dir().Write("data/backups/kestrune-20200101T000000.000000000Z.db", "copy");
  for (int i = 0; i < 3; ++i) {
    // One millisecond is enough for a new name. After the third pass there are four dumps, .042 to
    // .045, and .042 is removed; the ".db" file does not count among them.
    clock_.Advance(std::chrono::milliseconds(1));
    backup->Backup(Background());
  }
  EXPECT_EQ(Names(backups_), (std::vector<std::string>{
                                 "kestrune-20200101T000000.000000000Z.db",
                                 "kestrune-20250314T091502.043000000Z.sql",
                                 "kestrune-20250314T091502.044000000Z.sql",
                                 "kestrune-20250314T091502.045000000Z.sql",
                             }));
}

// Cancels the backup's context once the first table is written: the next
// statement of the dump fails, as when an update download is cancelled.
class CancelAfterFirstTable final : public DumpSource {
 public:
  CancelAfterFirstTable(std::unique_ptr<DumpSource> inner, std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  std::vector<std::string> Tables() override { return inner_->Tables(); }
  std::string CreateStatement(const std::string& table) override {
    // The counter is 0 on the first call and 1 on the second, so the cancel comes when the second
    // table starts and the first has already reached the dump. The statement that follows then
    // runs on a cancelled context.
    if (tables_++ == 1) cancel_();
    return inner_->CreateStatement(table);
  }
  std::unique_ptr<DumpRows> Rows(const std::string& table) override { return inner_->Rows(table); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<DumpSource> inner_;
  std::function<void()> cancel_;
  int tables_ = 0;
};

TEST_P(DumpBackupTest, AFailedDumpLeavesNoFile) {
  const std::string target = backups_ + "/kestrune-20250314T091502.042000000Z.sql";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::function<std::string()> run;
    errors::Error want;
    std::vector<std::string> left;  // what the directory holds afterwards
  };
  // A separate connection is closed here, so that opening a source on it fails while the fixture's
  // own database stays usable.
  sql::DB closed = testing::OpenServer(GetParam(), t_->account(), t_->name());
  closed.Close();
  // The clock stands still, so every case aims at the same target name. In the first one the stale
  // partial file blocks the dump, since the file must be new, and is gone afterwards.
  const std::vector<Case> cases = {
      {"the partial file exists",
       [&] { t_->dir().Write("data/backups/" + fs::path(target).filename().string() + ".partial", "stale"); },
       [&] { return NewBackup()->Backup(Background()); },
       platform::fsutil::ErrExist,
       {}},
      {"the source cannot be opened",
       [] {},
       [&] {
         DumpBackup backup([&](const platform::context::Context&) { return OpenSource(closed); }, backups_,
                           [this] { return clock_.Now(); }, Dialect());
         return backup.Backup(Background());
       },
       sql::ErrClosed,
       {}},
      {"cancelled half-way",
       [] {},
       [&] {
         auto [ctx, cancel] = platform::context::WithCancel(Background());
         DumpBackup backup(
             [&, cancel = cancel](const platform::context::Context& c) -> std::unique_ptr<DumpSource> {
               // The database is bound to the context handed to the opener, the one given to
               // Backup; this is how the cancel reaches the dump's queries.
               return std::make_unique<CancelAfterFirstTable>(OpenSource(t_->db().WithContext(c)), cancel);
             },
             backups_, [this] { return clock_.Now(); }, Dialect());
         return backup.Backup(ctx);
       },
       platform::context::ErrCanceled,
       {}},
      {"a backup of that name exists",
       [&] { t_->dir().Write("data/backups/" + fs::path(target).filename().string(), "earlier"); },
       [&] { return NewBackup()->Backup(Background()); },
       errBackupExists,
       {fs::path(target).filename().string()}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory, otherwise a file left by one would change the
    // outcome of the next.
    fs::remove_all(backups_);
    fs::create_directories(backups_);
    c.prepare();
    const errors::Error err = ErrorOf(c.run);
    EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Text();
    EXPECT_EQ(Names(backups_), c.left) << c.name;
  }
  // Relies on the name collision being the last case: its file is still there and must hold its
  // earlier content.
  EXPECT_EQ(platform::fsutil::ReadFile(target), "earlier");
}

TEST_P(DumpBackupTest, ASearchPathLeadingElsewhereFails) {
  if (GetParam() != "postgres") GTEST_SKIP() << "the search path is PostgreSQL's";
  t_->db().Exec("CREATE SCHEMA elsewhere");
  t_->db().Exec("CREATE TABLE elsewhere.notes (id bigint)");
  // PostgreSQL applies a setting altered on the database to new sessions only, which is why a
  // fresh connection is opened next. The schema "elsewhere" comes first and holds a table, but
  // none of the application's.
  t_->db().Exec("ALTER DATABASE " + t_->db().QuoteIdent(t_->name()) + " SET search_path TO elsewhere, public");
  sql::DB db = testing::OpenServer(GetParam(), t_->account(), t_->name());
  auto backup = drivers().at(GetParam())->NewBackup(db, backups_, [this] { return clock_.Now(); });
  const errors::Error err = ErrorOf([&] { backup->Backup(Background()); });
  EXPECT_TRUE(errors::Is(err, errDumpWithoutApplicationTables)) << err.Text();
  EXPECT_EQ(err.Text(), "dump of the schema \"elsewhere\": the current schema holds none of the application's tables");
  // The failure comes after the directory was created, and no partial dump may remain in it.
  EXPECT_TRUE(Names(backups_).empty());
  db.Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, DumpBackupTest, ::testing::Values("mysql", "postgres"), testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
