// SQLite in write-ahead-log mode keeps the answers of statements that follow
// from the data alone for the whole pool (see also
// SQLiteLaneTest.AStampNamesOneStateOfTheFileOnEveryConnection): the callers
// that come while a reading is under way wait for it instead of running the
// statement too.
#include <gtest/gtest.h>

#include <future>
#include <optional>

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
  errors::Error left;
  try {
    leaving.get();
  } catch (const errors::Error& e) {
    left = e;
  }
  EXPECT_TRUE(errors::Is(left, context::ErrCanceled)) << "a cancelled caller left with: " << left.Text();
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

// A reading begun before a commit serves only its own waiters: the first
// caller after the commit reads again, and the callers after it wait for
// that reading rather than each reading beside it. The earlier reading,
// ending last, leaves the later answer kept.
TEST_F(FileKeptTest, AfterACommitOneCallerReadsAgainForTheOthers) {
  auto read = [&] { return db_.QueryUntilChanged(kCount); };
  std::promise<void> entered;
  std::promise<void> release = HoldNextStatement(entered);
  auto first = std::async(std::launch::async, read);
  entered.get_future().wait();
  db_.Exec("INSERT INTO t (n) VALUES (2)");
  std::promise<void> entered_again;
  std::promise<void> release_again = HoldNextStatement(entered_again);
  auto second = std::async(std::launch::async, read);
  entered_again.get_future().wait();
  const int sent = probe_->Sent();
  auto third = std::async(std::launch::async, read);
  auto fourth = std::async(std::launch::async, read);
  ASSERT_TRUE(kestrune::testsupport::Until([&] { return db_.PoolStats().readers_waiting == 2; }));
  release_again.set_value();
  auto answer = second.get();
  EXPECT_EQ(CountIn(*answer), 2);
  EXPECT_EQ(third.get().get(), answer.get());
  EXPECT_EQ(fourth.get().get(), answer.get());
  EXPECT_EQ(probe_->Sent(), sent) << "no reading of their own";
  release.set_value();
  first.get();
  EXPECT_EQ(read().get(), answer.get());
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
