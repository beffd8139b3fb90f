/*
 * Runs real backups of a small SQLite database in a temporary directory and looks at the files
 * left behind. A fake clock decides the file names, while retention goes by the modification times
 * the file system sets, so the two are controlled separately. The checks cover the name format,
 * file modes, readable contents, a name already taken, pruning and the clean-up after a failed
 * copy.
 */
#include "internal/infrastructure/persistence/database/sqlite_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/infrastructure/persistence/database/database.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;

// Sorted, because a directory is listed in no particular order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SQLiteBackup, FileName) {
  EXPECT_EQ(backupFileName(Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000), ".db"),
            "kestrune-20250314T091502.042000000Z.db");
  EXPECT_EQ(backupFileName(Time::FromCivil(2024, 12, 31, 23, 59, 59, 999999999), ".sql"),
            "kestrune-20241231T235959.999999999Z.sql");
}

TEST(SQLiteBackup, CopiesTheDatabaseAndKeepsTheThreeNewest) {
  testsupport::TempDir dir;
  Connection c = Connect("sqlite", dir.File("data/kestrune.db"), std::nullopt);
  c.DB.Exec("CREATE TABLE t (v text)");
  c.DB.Exec("INSERT INTO t (v) VALUES ('secret')");
  FakeClock clock(Time::FromCivil(2025, 3, 14, 9, 15, 2, 42000000));
  const std::string backups = dir.File("data/backups");
  // The clock is captured by reference, so each Advance below changes the name of the next backup.
  SQLiteBackup backup(c.DB, backups, [&] { return clock.Now(); });

  const std::string first = backup.Backup(platform::context::Background());
  EXPECT_EQ(first, backups + "/kestrune-20250314T091502.042000000Z.db");
  struct stat st;
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(backups.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // The copy is opened as a database of its own and closed again, since side files of its
    // write-ahead log could otherwise appear in the listing below.
    Connection copy = Connect("sqlite", first, std::nullopt);
    auto row = copy.DB.QueryRow("SELECT v FROM t");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].As<std::string>(), "secret");
    copy.Close();
  }

  // A hand-made file counts as a backup of its kind; other kinds and
  // directories are left alone.
  fs::create_directories(backups + "/old.db");
  dir.Write("data/backups/notes.db", "x");
  dir.Write("data/backups/kestrune-20200101T000000.000000000Z.sql", "dump");
  // Dated a day back, this is the oldest ".db" file, although its name sorts after the stamped
  // ones.
  fs::last_write_time(backups + "/notes.db", fs::file_time_type::clock::now() - std::chrono::hours(24));

  // The same time again: the name is taken.
  EXPECT_THROW(
      {
        try {
          backup.Backup(platform::context::Background());
        } catch (const errors::Error& e) {
          EXPECT_TRUE(errors::Is(e, errBackupExists));
          // Thrown on, because EXPECT_THROW must see the error leave the block.
          throw;
        }
      },
      errors::Error);

  // The first round brings the ".db" files to three. The second makes four and drops notes.db; the
  // third drops the 091502 copy.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::seconds(1));
    backup.Backup(platform::context::Background());
  }
  EXPECT_EQ(Names(backups), (std::vector<std::string>{
                                "kestrune-20200101T000000.000000000Z.sql",
                                "kestrune-20250314T091503.042000000Z.db",
                                "kestrune-20250314T091504.042000000Z.db",
                                "kestrune-20250314T091505.042000000Z.db",
                                "old.db",
                            }));
  c.Close();
}

TEST(SQLiteBackup, AFailedCopyLeavesNoFile) {
  testsupport::TempDir dir;
  Connection c = Connect("sqlite", dir.File("kestrune.db"), std::nullopt);
  FakeClock clock(Time::FromCivil(2025, 1, 1));
  SQLiteBackup backup(c.DB, dir.File("backups"), [&] { return clock.Now(); });
  // With the database closed, the copy fails only after the directory and the empty target exist,
  // which is the case where Backup has to remove its file.
  c.Close();
  EXPECT_THROW(backup.Backup(platform::context::Background()), errors::Error);
  EXPECT_TRUE(Names(dir.File("backups")).empty());
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
