// Stopping a statement whose context ends at the awkward moments: after the
// pool has checked the context but before the statement has been sent, when
// a cancel sent at once finds nothing to stop on the server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"
#include "platform/sql/testsupport/probed_conn.h"
#include "platform/sql/testsupport/scratch.h"

namespace kestrune::platform::sql {
namespace {

using testsupport::Probe;
using testsupport::ProbedConn;
using testsupport::ScratchDatabase;

class StatementCancelTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    scratch_.emplace(GetParam());
    probe_ = std::make_shared<Probe>();
    detail::Connector connect;
    PoolOptions pool;
    switch (GetParam()) {
      case Dialect::kSQLite: {
        SQLiteOptions o;
        o.path = scratch_->name();
        o.busy_timeout = std::chrono::milliseconds(5000);
        connect = detail::SQLiteConnector(o, "", nullptr);
        break;
      }
      case Dialect::kMySQL: {
        auto s = scratch_->server();
        connect = detail::MySQLConnector(testsupport::MySQLOptionsFor(s, s.name), s.password);
        // Should a cancel be lost, the lock wait fails on its own after a
        // while rather than holding the test for ever.
        pool.setup = [](Conn& c) { c.ExecDirect("SET SESSION innodb_lock_wait_timeout = 30"); };
        break;
      }
      case Dialect::kPostgres: {
        auto s = scratch_->server();
        connect = detail::PostgresConnector(testsupport::PostgresOptionsFor(s, s.name), s.password);
        pool.setup = [](Conn& c) { c.ExecDirect("SET lock_timeout = '30s'"); };
        break;
      }
    }
    db_ = detail::OpenPool(
        GetParam(),
        [connect, probe = probe_] {
          auto conn = std::make_unique<ProbedConn>(connect(), probe);
          probe->HandingOut();
          return conn;
        },
        std::move(pool));
    db_.Exec(GetParam() == Dialect::kMySQL ? "CREATE TABLE vals (id int PRIMARY KEY, i int) ENGINE=InnoDB"
                                           : "CREATE TABLE vals (id integer PRIMARY KEY, i integer)");
    db_.Exec("INSERT INTO vals (id, i) VALUES (1, 0)");
  }
  void TearDown() override {
    holder_.reset();
    db_.Close();
  }

  // A statement that does not end by itself: an update of a row another
  // transaction holds on the servers; on SQLite, whose writers do not wait
  // on rows, a query that counts for a long while.
  std::string StuckStatement() {
    if (GetParam() == Dialect::kSQLite) {
      return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
             "SELECT COUNT(*) FROM c";
    }
    holder_.emplace(db_.Begin());
    holder_->db().Exec("UPDATE vals SET i = 1 WHERE id = 1");
    return "UPDATE vals SET i = 2 WHERE id = 1";
  }

  // The row as the holder left it, once it has committed: the stopped
  // statement changed nothing.
  void ExpectRowUntouched() {
    if (holder_) holder_->Commit();
    EXPECT_EQ(db_.QueryRow("SELECT i FROM vals WHERE id = 1")->Values().at(0).As<int64_t>(), holder_ ? 1 : 0);
  }

  errors::Error Run(const context::Context& ctx, const std::string& statement) {
    try {
      if (GetParam() == Dialect::kSQLite) {
        db_.WithContext(ctx).QueryRow(statement);
      } else {
        db_.WithContext(ctx).Exec(statement);
      }
    } catch (const errors::Error& e) {
      return e;
    }
    return errors::Error();
  }

  std::optional<ScratchDatabase> scratch_;
  std::shared_ptr<Probe> probe_;
  DB db_;
  std::optional<Tx> holder_;
};

// The context ends after the pool's checks, and the first cancel is over
// before the statement leaves: that cancel stops nothing, so only a cancel
// sent again once the statement runs ends it.
TEST_P(StatementCancelTest, AContextEndingJustBeforeTheStatementIsSentStillStopsIt) {
  std::string stuck = StuckStatement();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  const int interrupts = probe_->Interrupts();
  {
    std::lock_guard lock(probe_->mu);
    probe_->before_send = [&, cancel = cancel] {
      cancel();
      probe_->WaitForInterrupts(interrupts + 1);
    };
  }
  errors::Error err = Run(ctx, stuck);
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled)) << err.Text();
  EXPECT_GE(probe_->Interrupts(), interrupts + 2) << "the cancel was repeated once the statement ran";
  ExpectRowUntouched();
}

// The context ends while the pool hands out a connection, after it was
// checked on entry: the statement is not sent at all, and no cancel goes to
// a connection with nothing running on it.
TEST_P(StatementCancelTest, AContextEndedBeforeSendingSendsNothing) {
  std::string stuck = StuckStatement();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  const int sent = probe_->Sent();
  {
    std::lock_guard lock(probe_->mu);
    probe_->on_hand_out = [cancel = cancel] { cancel(); };
  }
  errors::Error err = Run(ctx, stuck);
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled)) << err.Text();
  EXPECT_EQ(probe_->Sent(), sent);
  EXPECT_EQ(probe_->Interrupts(), 0);
  ExpectRowUntouched();
}

// The context ends as the connection goes back to a pool that keeps none
// idle, after the statement has returned (PostgreSQL hands the connection
// back before the rows are read): no cancel may follow it, to a connection
// closed or handed on to another statement. A cancel that did follow would
// come from a thread of its own, so the connection's closing waits a little
// for it, in each of a few rounds.
TEST_P(StatementCancelTest, AContextEndingAsTheConnectionGoesBackSendsItNoCancel) {
  db_.SetMaxIdleConns(0);
  for (int round = 0; round < 10; ++round) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    {
      std::lock_guard lock(probe_->mu);
      probe_->on_close = [&, cancel = cancel] {
        cancel();
        EXPECT_FALSE(probe_->WaitForInterrupts(1, std::chrono::milliseconds(20))) << "round " << round;
      };
    }
    auto row = db_.WithContext(ctx).QueryRow("SELECT i FROM vals WHERE id = 1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Values().at(0).As<int64_t>(), 0);
    ASSERT_TRUE(ctx.Done()) << "the connection was closed once the statement was over";
  }
  EXPECT_EQ(probe_->Interrupts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementCancelTest, testsupport::AllDialects(), testsupport::DialectName);

}  // namespace
}  // namespace kestrune::platform::sql
