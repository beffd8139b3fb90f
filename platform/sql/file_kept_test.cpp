// SQLite in write-ahead-log mode keeps the answers of statements that follow
// from the data alone for the whole pool: a version there names one state of
// the file, so one reading serves every connection, and the callers that come
// while it is under way wait for it instead of running the statement too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "platform/errors/errors.h"
#include "platform/sched/blocking.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"
#include "platform/sql/testsupport/probed_conn.h"
#include "testsupport/testsupport.h"

namespace kestrune::platform::sql {
namespace {

using testsupport::Probe;
using testsupport::ProbedConn;

const char* const kCount = "SELECT COUNT(*) FROM t";

int64_t CountIn(const KeptRows& answer) { return answer.rows.at(0).at(0).As<int64_t>(); }

class FileKeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = std::make_shared<Probe>();
    auto connect = detail::SQLiteConnector(Options(), "", nullptr);
    db_ = detail::OpenPool(Dialect::kSQLite,
                           [connect, probe = probe_] { return std::make_unique<ProbedConn>(connect(), probe); }, {});
    db_.Exec("CREATE TABLE t (n integer)");
    db_.Exec("INSERT INTO t (n) VALUES (1)");
  }
  void TearDown() override { db_.Close(); }

  SQLiteOptions Options() const {
    return {.path = dir_.File("kept.db"), .busy_timeout = std::chrono::milliseconds(5000), .write_ahead_log = true};
  }
  // The rows as a pool without kept answers reads them.
  int64_t Rows() const {
    DB plain = OpenSQLite(Options());
    return plain.QueryRow(kCount)->Values().at(0).As<int64_t>();
  }
  // Makes the next statement sent wait until the returned promise is set;
  // entered is set once it waits.
  std::promise<void> HoldNextStatement(std::promise<void>& entered) {
    std::promise<void> release;
    std::lock_guard lock(probe_->mu);
    probe_->before_send = [&entered, gate = release.get_future().share()] {
      entered.set_value();
      gate.wait();
    };
    return release;
  }

  kestrune::testsupport::TempDir dir_;
  std::shared_ptr<Probe> probe_;
  DB db_;
};

// Two scopes look at once, each keeping its own connection until both have
// read: after every kind of commit they get one answer, read once, and in
// between nothing is read again.
TEST_F(FileKeptTest, OneReadingServesEveryConnectionUntilTheFileChanges) {
  DB pool = OpenSQLite(Options());
  sqlite3* process = nullptr;  // another process: a handle outside this driver
  ASSERT_EQ(sqlite3_open(dir_.File("kept.db").c_str(), &process), SQLITE_OK);
  sqlite3_busy_timeout(process, 5000);
  auto readTwice = [&] {
    std::latch both(2);
    std::shared_ptr<const KeptRows> answers[2];
    auto read = [&](std::shared_ptr<const KeptRows>& out) {
      ConnectionScope scope;
      out = db_.QueryUntilChanged(kCount);
      both.arrive_and_wait();
    };
    std::thread other(read, std::ref(answers[1]));
    read(answers[0]);
    other.join();
    return std::pair{answers[0], answers[1]};
  };
  struct Step {
    const char* name;
    std::function<void()> make;
    bool commits;
  };
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"a statement of this pool", [&] { db_.Exec("INSERT INTO t (n) VALUES (2)"); }, true},
      {"another pool of this process", [&] { pool.Exec("INSERT INTO t (n) VALUES (3)"); }, true},
      {"another process",
       [&] { ASSERT_EQ(sqlite3_exec(process, "INSERT INTO t (n) VALUES (4)", nullptr, nullptr, nullptr), SQLITE_OK); },
       true},
      {"a transaction", [&] { db_.Transaction([](const DB& tx) { tx.Exec("DELETE FROM t WHERE n = 1"); }); }, true},
      {"a statement after the log started over",
       [&] {
         db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
         db_.Exec("INSERT INTO t (n) VALUES (5)");
       },
       true},
      {"a change of the schema", [&] { db_.Exec("ALTER TABLE t ADD COLUMN m integer"); }, true},
      {"nothing again", [] {}, false},
  };
  auto last = readTwice().first;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.make();
    const int sent = probe_->Sent();
    auto [a, b] = readTwice();
    EXPECT_EQ(probe_->Sent() - sent, step.commits ? 1 : 0) << "statements read";
    EXPECT_EQ(a.get(), b.get()) << "one answer for both connections";
    EXPECT_EQ(CountIn(*a), Rows());
    EXPECT_EQ(a != last, step.commits);
    last = a;
  }
  EXPECT_GE(db_.PoolStats().open, 2) << "the reads took two connections";
  sqlite3_close(process);
}

// While one caller reads, the others that looked under the same version
// wait for its answer; one whose context ends leaves, and one that must not
// wait (a request tried on the thread that read it) unwinds.
TEST_F(FileKeptTest, CallersThatComeWhileOneReadsWaitForItsAnswer) {
  db_.Exec("INSERT INTO t (n) VALUES (2)");
  const int sent = probe_->Sent();
  std::promise<void> entered;
  std::promise<void> release = HoldNextStatement(entered);
  auto read = [&] { return db_.QueryUntilChanged(kCount); };
  auto first = std::async(std::launch::async, read);
  entered.get_future().wait();
  auto second = std::async(std::launch::async, read);
  auto third = std::async(std::launch::async, read);
  auto waiting = [&](int n) {
    return kestrune::testsupport::Until([&] { return db_.PoolStats().readers_waiting == n; });
  };
  ASSERT_TRUE(waiting(2));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto leaving =
      std::async(std::launch::async, [&, ctx = ctx] { return db_.WithContext(ctx).QueryUntilChanged(kCount); });
  ASSERT_TRUE(waiting(3));
  cancel();
  try {
    leaving.get();
    ADD_FAILURE() << "a cancelled caller was answered";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, context::ErrCanceled)) << e.Text();
  }
  ASSERT_TRUE(waiting(2));
  {
    sched::AtOnce at_once;
    EXPECT_THROW(read(), sched::WouldWait);
  }
  release.set_value();
  auto answer = first.get();
  EXPECT_EQ(CountIn(*answer), 2);
  EXPECT_EQ(second.get().get(), answer.get());
  EXPECT_EQ(third.get().get(), answer.get());
  EXPECT_EQ(probe_->Sent() - sent, 1) << "one reading for all of them";
  EXPECT_EQ(db_.PoolStats().readers_waiting, 0);
  {
    sched::AtOnce at_once;
    EXPECT_EQ(read().get(), answer.get()) << "a kept answer needs no wait";
  }
}

// The reader's failure is its own: the callers that waited for it read for
// themselves.
TEST_F(FileKeptTest, WhenTheReadingFailsTheWaitersReadForThemselves) {
  db_.Exec("INSERT INTO t (n) VALUES (2)");
  std::promise<void> entered;
  std::promise<void> release;
  {
    std::lock_guard lock(probe_->mu);
    probe_->before_send = [&, gate = release.get_future().share()] {
      entered.set_value();
      gate.wait();
      throw errors::New("the reading broke off");
    };
  }
  auto read = [&] { return db_.QueryUntilChanged(kCount); };
  auto first = std::async(std::launch::async, read);
  entered.get_future().wait();
  auto second = std::async(std::launch::async, read);
  ASSERT_TRUE(kestrune::testsupport::Until([&] { return db_.PoolStats().readers_waiting == 1; }));
  release.set_value();
  EXPECT_THROW(first.get(), errors::Error);
  EXPECT_EQ(CountIn(*second.get()), 2);
  EXPECT_EQ(CountIn(*read()), 2);
}

}  // namespace
}  // namespace kestrune::platform::sql
