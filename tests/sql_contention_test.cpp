// Lock contention on the three databases, through the connections start-up
// opens: a row lock refused at once (NOWAIT; on SQLite, a second writer of
// the thread that writes already), and a deadlock between two transactions
// on the servers (on SQLite the writers queue, so none arises). Contention
// must be recognised as such, so the transaction runner reports it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/infrastructure/persistence/database/database.h"
#include "platform/sql/testsupport/scratch.h"

namespace kestrune {
namespace {

namespace database = infrastructure::persistence::database;
namespace sql = platform::sql;
namespace errors = platform::errors;
namespace sqltest = platform::sql::testsupport;
using sql::Dialect;

class ContentionTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    scratch_.emplace(GetParam());
    auto s = scratch_->server();
    switch (GetParam()) {
      case Dialect::kSQLite:
        conn_ = database::Connect("sqlite", scratch_->name(), std::nullopt);
        break;
      case Dialect::kMySQL:
        conn_ = database::Connect("mysql", database::MySQLDSN(s.host, s.port, s.user, s.password, s.name, "false"),
                                  database::PoolSettings{10, 5, {}});
        break;
      case Dialect::kPostgres:
        conn_ =
            database::Connect("postgres", database::PostgresDSN(s.host, s.port, s.user, s.password, s.name, "disable"),
                              database::PoolSettings{10, 5, {}});
        break;
    }
    db_ = conn_.DB;
    db_.Exec("CREATE TABLE rows_t (id integer PRIMARY KEY, n integer)" + database::tableOptionsFor(db_));
    db_.Exec("INSERT INTO rows_t (id, n) VALUES (1, 0), (2, 0)");
  }
  void TearDown() override {
    if (!db_.DialectName().empty()) conn_.Close();
  }

  std::optional<sqltest::ScratchDatabase> scratch_;
  database::Connection conn_;
  sql::DB db_;
};

TEST_P(ContentionTest, ALockRefusedAtOnceIsContention) {
  sql::Tx holder = db_.Begin();
  // Takes the row (on SQLite: the database's write lock).
  holder.db().QueryRow("SELECT id FROM rows_t WHERE id = 1" + std::string(holder.db().LockClause(sql::Lock::kUpdate)));
  holder.db().Exec("UPDATE rows_t SET n = n + 1 WHERE id = 1");

  sql::Tx other = db_.Begin();
  errors::Error refused;
  try {
    // SQLite has no NOWAIT: a reader that tries to write while another
    // connection writes is refused at once, without waiting.
    other.db().QueryRow("SELECT id FROM rows_t WHERE id = 1" +
                        std::string(other.db().LockClause(sql::Lock::kUpdateNoWait)));
    if (GetParam() == Dialect::kSQLite) other.db().Exec("UPDATE rows_t SET n = n + 1 WHERE id = 1");
  } catch (const errors::Error& e) {
    refused = e;
  }
  ASSERT_TRUE(refused) << "the second lock was granted";
  EXPECT_TRUE(database::IsLockContention(db_, refused)) << refused.Text();
  EXPECT_FALSE(database::IsUniqueViolation(db_, refused));
  other.Rollback();
  holder.Commit();
  EXPECT_EQ(db_.QueryRow("SELECT n FROM rows_t WHERE id = 1")->Values().at(0).As<int>(), 1);
}

TEST_P(ContentionTest, ADeadlockIsContention) {
  const bool sqlite = GetParam() == Dialect::kSQLite;
  // Each transaction takes one row, then asks for the other's.
  std::promise<void> a_locked, b_locked;
  auto a_ready = a_locked.get_future().share();
  auto b_ready = b_locked.get_future().share();
  auto run = [&](int first, int second, std::promise<void>& mine, std::shared_future<void> theirs) -> errors::Error {
    try {
      // On SQLite the second writer of the process starts only once the
      // first holds the write lock.
      if (sqlite && first == 2) theirs.wait();
      sql::Tx tx = db_.Begin();
      if (sqlite) {
        // Both read first, then both try to write.
        tx.db().QueryRow("SELECT n FROM rows_t WHERE id = ?", {first});
      } else {
        tx.db().Exec("UPDATE rows_t SET n = n + 1 WHERE id = ?", {first});
      }
      mine.set_value();
      if (!sqlite) theirs.wait();
      tx.db().Exec("UPDATE rows_t SET n = n + 1 WHERE id = ?", {second});
      tx.Commit();
      return errors::Error();
    } catch (const errors::Error& e) {
      return e;
    }
  };
  auto a = std::async(std::launch::async, [&] { return run(1, 2, a_locked, b_ready); });
  auto b = std::async(std::launch::async, [&] { return run(2, 1, b_locked, a_ready); });
  errors::Error ea = a.get(), eb = b.get();
  if (sqlite) {
    // No deadlock can arise: the writers queue in the process, the second
    // beginning (with its read) only after the first has committed.
    EXPECT_FALSE(ea) << ea.Text();
    EXPECT_FALSE(eb) << eb.Text();
    EXPECT_EQ(db_.QueryRow("SELECT SUM(n) FROM rows_t")->Values().at(0).As<int>(), 2);
    return;
  }
  // One of them is chosen to fail; the other completes.
  ASSERT_TRUE(static_cast<bool>(ea) != static_cast<bool>(eb)) << ea.Text() << " / " << eb.Text();
  errors::Error failed = ea ? ea : eb;
  EXPECT_TRUE(database::IsLockContention(db_, failed)) << failed.Text();
  int total = db_.QueryRow("SELECT SUM(n) FROM rows_t")->Values().at(0).As<int>();
  EXPECT_EQ(total, 2) << "only the survivor's writes remain";
}

INSTANTIATE_TEST_SUITE_P(Dialects, ContentionTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune
