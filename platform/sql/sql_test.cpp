#include "platform/sql/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/http/workerpool.h"
#include "platform/sched/blocking.h"
#include "platform/sched/testsupport/held_up_observer.h"
#include "platform/sched/testsupport/urgent.h"
#include "platform/sched/turns.h"
#include "platform/sql/driver.h"
#include "platform/sql/testsupport/outside.h"
#include "platform/sql/testsupport/scratch.h"
#include "testsupport/testsupport.h"

namespace kestrune::platform::sql {
namespace {

using testsupport::ScratchDatabase;
using timeutil::Time;

std::string Pick(Dialect d, std::string sqlite, std::string mysql, std::string postgres) {
  switch (d) {
    case Dialect::kSQLite:
      return sqlite;
    case Dialect::kMySQL:
      return mysql;
    case Dialect::kPostgres:
      return postgres;
  }
  return "";
}

void CreateValues(const DB& db) {
  db.Exec(Pick(db.dialect(),
               "CREATE TABLE vals (id integer PRIMARY KEY AUTOINCREMENT, i integer, u integer, flag numeric, "
               "d real, s text, b blob, t datetime, v varchar(10))",
               "CREATE TABLE vals (id int unsigned AUTO_INCREMENT PRIMARY KEY, i bigint, u int unsigned, flag "
               "boolean, d double, s longtext, b longblob, t datetime(3) NULL, v varchar(10)) DEFAULT "
               "CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
               "CREATE TABLE vals (id bigserial PRIMARY KEY, i bigint, u bigint, flag boolean, d double precision, "
               "s text, b bytea, t timestamptz, v varchar(10))"));
}

int64_t Count(const DB& db, std::string_view table) {
  return db.QueryRow("SELECT COUNT(*) FROM " + std::string(table))->Values().at(0).As<int64_t>();
}

class SQLTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    scratch_.emplace(GetParam());
    db_ = scratch_->Open();
  }
  void TearDown() override {
    db_.Close();
    db_ = DB();
  }
  std::optional<ScratchDatabase> scratch_;
  DB db_;
};

TEST_P(SQLTest, RoundTripsEveryKindOfValue) {
  CreateValues(db_);
  std::string big(100000, 'x');
  big += "é\n";
  const std::string blob("\0\x01\xff\x7f", 4);
  const Time t = Time::FromCivil(2024, 5, 1, 10, 0, 0, 123000000);
  auto r = db_.Insert("INSERT INTO vals (i, u, flag, d, s, b, t, v) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      {int64_t{-9000000000}, uint32_t{4294967295}, true, 2.5, big, Bytes{blob}, t, "ÀÉÎ"});
  ASSERT_TRUE(r.last_insert_id.has_value());
  db_.Insert("INSERT INTO vals (i, u, flag, d, s, b, t, v) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {nullptr, nullptr, false, nullptr, "", Bytes{}, std::optional<Time>(), nullptr});

  auto rows = db_.Query("SELECT i, u, flag, d, s, b, t, v FROM vals ORDER BY id");
  ASSERT_TRUE(rows.Next());
  int64_t i = 0;
  uint32_t u = 0;
  bool flag = false;
  double d = 0;
  std::string s, v;
  Bytes b;
  Time got;
  rows.Scan(i, u, flag, d, s, b, got, v);
  EXPECT_EQ(i, -9000000000);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_TRUE(flag);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, big);
  EXPECT_EQ(b.data, blob);
  EXPECT_EQ(got, t);
  EXPECT_EQ(v, "ÀÉÎ");
  EXPECT_EQ(rows[5].kind(), Value::Kind::kBytes);
  EXPECT_EQ(rows[6].kind(), Value::Kind::kTime);

  ASSERT_TRUE(rows.Next());
  std::optional<int64_t> ni;
  std::optional<uint32_t> nu;
  std::optional<double> nd;
  std::optional<std::string> ns, nv;
  std::optional<Bytes> nb;
  std::optional<Time> nt;
  rows.Scan(ni, nu, flag, nd, ns, nb, nt, nv);
  EXPECT_FALSE(ni || nu || nd || nt || nv);
  EXPECT_FALSE(flag);
  EXPECT_EQ(ns, "");
  ASSERT_TRUE(nb.has_value());
  EXPECT_EQ(nb->data, "");
  EXPECT_FALSE(rows.Next());
}

TEST_P(SQLTest, TimesKeepThePrecisionOfEachDatabase) {
  CreateValues(db_);
  const Time t = Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789);
  const Time want = Pick(GetParam(), "ns", "ms", "us") == "ns"   ? t
                    : Pick(GetParam(), "ns", "ms", "us") == "ms" ? t.Truncate(std::chrono::milliseconds(1))
                                                                 : t.Truncate(std::chrono::microseconds(1));
  db_.Exec("INSERT INTO vals (id, t) VALUES (1, ?)", {t});
  db_.Exec("INSERT INTO vals (id, t) VALUES (2, ?)", {Time()});
  db_.Exec("INSERT INTO vals (id, t) VALUES (3, ?)", {Time::FromCivil(2024, 5, 1, 10)});
  EXPECT_EQ(db_.QueryRow("SELECT t FROM vals WHERE id = 1")->Values().at(0).As<Time>(), want);
  EXPECT_EQ(db_.QueryRow("SELECT t FROM vals WHERE id = 2")->Values().at(0).As<Time>(), Time());
  EXPECT_EQ(db_.QueryRow("SELECT t FROM vals WHERE id = ?", {3})->Values().at(0).As<Time>(),
            Time::FromCivil(2024, 5, 1, 10));
  // Comparisons with a bound time find the row.
  EXPECT_EQ(
      db_.QueryRow("SELECT id FROM vals WHERE t = ?", {Time::FromCivil(2024, 5, 1, 10)})->Values().at(0).As<int>(), 3);
  if (GetParam() == Dialect::kSQLite) {
    EXPECT_EQ(db_.QueryRow("SELECT CAST(t AS TEXT) FROM vals WHERE id = 3")->Values().at(0).As<std::string>(),
              "2024-05-01 10:00:00+00:00");
  }
  if (GetParam() == Dialect::kMySQL) {
    EXPECT_EQ(db_.QueryRow("SELECT CAST(t AS CHAR) FROM vals WHERE id = 2")->Values().at(0).As<std::string>(),
              "0000-00-00 00:00:00.000");
  }
}

TEST_P(SQLTest, RowsAffectedCountTheRowsTheConditionMatched) {
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id, s) VALUES (1, 'same'), (2, 'other')");
  struct Case {
    std::string query;
    std::vector<Value> args;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"UPDATE vals SET s = ? WHERE id = ?", {"same", 1}, 1},  // already held the value
      {"UPDATE vals SET s = ? WHERE id = ?", {"new", 2}, 1},
      {"UPDATE vals SET s = ? WHERE id = ?", {"x", 99}, 0},
      {"UPDATE vals SET s = ?", {"all"}, 2},
      {"DELETE FROM vals WHERE id = ?", {2}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(db_.Exec(c.query, c.args).rows_affected, c.want) << c.query;
}

TEST_P(SQLTest, InsertReportsTheAssignedIDs) {
  CreateValues(db_);
  auto first = db_.Insert("INSERT INTO vals (s) VALUES (?)", {"a"});
  auto second = db_.Insert("INSERT INTO vals (s) VALUES (?)", {"b"});
  ASSERT_TRUE(first.last_insert_id && second.last_insert_id);
  EXPECT_EQ(*first.last_insert_id, 1u);
  EXPECT_EQ(*second.last_insert_id, 2u);
  EXPECT_EQ(first.rows_affected, 1);
  EXPECT_EQ(db_.QueryRow("SELECT s FROM vals WHERE id = ?", {*second.last_insert_id})->Values().at(0).As<std::string>(),
            "b");
}

TEST_P(SQLTest, TransactionsCommitAndRollBack) {
  CreateValues(db_);
  db_.Transaction([](const DB& tx) {
    EXPECT_TRUE(tx.InTransaction());
    tx.Exec("INSERT INTO vals (id) VALUES (1)");
  });
  EXPECT_THROW(db_.Transaction([](const DB& tx) {
    tx.Exec("INSERT INTO vals (id) VALUES (2)");
    throw errors::New("stop");
  }),
               errors::Error);
  {
    Tx tx = db_.Begin();
    tx.db().Exec("INSERT INTO vals (id) VALUES (3)");
    // Destroyed without a commit: rolled back.
  }
  Tx done = db_.Begin();
  done.Commit();
  EXPECT_THROW(done.Commit(), errors::Error);
  try {
    done.db().Exec("INSERT INTO vals (id) VALUES (4)");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrTxDone));
  }
  EXPECT_EQ(Count(db_, "vals"), 1);
  EXPECT_EQ(db_.PoolStats().open, db_.PoolStats().idle) << "every connection went back";
}

TEST_P(SQLTest, SavepointRolledBackInsideACommittedTransactionLeavesTheOuterWrites) {
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id, s) VALUES (100, 'taken')");
  Tx tx = db_.Begin();
  const DB& h = tx.db();
  h.Exec("INSERT INTO vals (id, s) VALUES (1, 'outer')");
  // A nested unit that fails rolls back alone, even after a refused statement.
  EXPECT_THROW(h.Transaction([](const DB& inner) {
    inner.Exec("INSERT INTO vals (id, s) VALUES (2, 'inner')");
    inner.Exec("INSERT INTO vals (id, s) VALUES (100, 'duplicate')");
  }),
               errors::Error);
  h.Transaction([](const DB& inner) { inner.Exec("INSERT INTO vals (id, s) VALUES (3, 'kept')"); });
  tx.Savepoint("before_four");
  h.Exec("INSERT INTO vals (id, s) VALUES (4, 'undone')");
  tx.RollbackTo("before_four");
  tx.Release("before_four");
  h.Exec("INSERT INTO vals (id, s) VALUES (5, 'after')");
  EXPECT_THROW(tx.Savepoint("bad name"), errors::Error);
  tx.Commit();
  std::vector<int> ids;
  for (auto rows = db_.Query("SELECT id FROM vals ORDER BY id"); rows.Next();) ids.push_back(rows[0].As<int>());
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 5, 100}));
}

TEST_P(SQLTest, ACommitAfterARefusedStatementIsReportedOnPostgres) {
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id) VALUES (1)");
  Tx tx = db_.Begin();
  tx.db().Exec("INSERT INTO vals (id) VALUES (2)");
  EXPECT_THROW(tx.db().Exec("INSERT INTO vals (id) VALUES (1)"), errors::Error);
  if (GetParam() == Dialect::kPostgres) {
    // The server ends such a transaction with a rollback; that is no commit.
    EXPECT_THROW(tx.Commit(), errors::Error);
    EXPECT_EQ(Count(db_, "vals"), 1);
  } else {
    tx.Commit();
    EXPECT_EQ(Count(db_, "vals"), 2);
  }
}

TEST_P(SQLTest, ACancelledContextEndsTheTransaction) {
  CreateValues(db_);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Tx tx = db_.WithContext(ctx).Begin();
  tx.db().Exec("INSERT INTO vals (id) VALUES (1)");
  cancel();
  try {
    tx.db().Exec("INSERT INTO vals (id) VALUES (2)");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, context::ErrCanceled));
  }
  EXPECT_THROW(tx.Commit(), errors::Error);
  EXPECT_EQ(Count(db_, "vals"), 0);
  EXPECT_THROW(db_.WithContext(ctx).Exec("SELECT 1"), errors::Error);
}

TEST_P(SQLTest, AStatementPastItsDeadlineIsStoppedOnTheServer) {
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id, i) VALUES (1, 0)");
  // Something that would never end by itself: a row another transaction
  // holds (the servers), an endless query (SQLite, whose writers do not
  // wait on rows).
  std::optional<Tx> holder;
  std::string stuck;
  if (GetParam() == Dialect::kSQLite) {
    stuck = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c";
  } else {
    holder.emplace(db_.Begin());
    holder->db().Exec("UPDATE vals SET i = 1 WHERE id = 1");
    stuck = "UPDATE vals SET i = 2 WHERE id = 1";
  }
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
  errors::Error err;
  try {
    db_.WithContext(ctx).Exec(stuck);
  } catch (const errors::Error& e) {
    err = e;
  }
  EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded)) << err.Text();
  // The holder goes on and commits; the stopped statement changed nothing,
  // and the pool's connections serve the next statement.
  if (holder) holder->Commit();
  EXPECT_EQ(db_.QueryRow("SELECT i FROM vals WHERE id = 1")->Values().at(0).As<int64_t>(),
            GetParam() == Dialect::kSQLite ? 0 : 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Count(db_, "vals"), 1);
}

TEST_P(SQLTest, PoolWaitsForAFreeConnection) {
  CreateValues(db_);
  db_.SetMaxOpenConns(1);
  Tx holder = db_.Begin();
  holder.db().Exec("INSERT INTO vals (id) VALUES (1)");

  // A waiter with a context gives up when it is cancelled.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  errors::Error waited;
  std::thread canceller_side([&, ctx = ctx] {
    try {
      db_.WithContext(ctx).Exec("SELECT 1");
    } catch (const errors::Error& e) {
      waited = e;
    }
  });
  while (db_.PoolStats().waits < 1) std::this_thread::yield();
  cancel();
  canceller_side.join();
  EXPECT_TRUE(errors::Is(waited, context::ErrCanceled)) << waited.Text();

  // A plain waiter gets the connection once it is given back.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(Count(db_, "vals"), 1);
    done = true;
  });
  while (db_.PoolStats().waits < 2) std::this_thread::yield();
  EXPECT_FALSE(done);
  holder.Commit();
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(db_.PoolStats().open, 1);
}

// With no idle connections kept, a connection given back while others wait
// goes to them: closing it and dialling anew would cost every busy period a
// connection set-up per statement.
TEST_P(SQLTest, PoolHandsAReturnedConnectionToAWaiter) {
  CreateValues(db_);
  db_.SetMaxOpenConns(1);
  db_.SetMaxIdleConns(0);
  Tx holder = db_.Begin();
  const int64_t opened = db_.PoolStats().opened;

  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread plain([&] { EXPECT_EQ(Count(db_, "vals"), 0); });
  std::thread with_context([&, ctx = ctx] {
    EXPECT_EQ(db_.WithContext(ctx).QueryRow("SELECT COUNT(*) FROM vals")->Values().at(0).As<int64_t>(), 0);
  });
  while (db_.PoolStats().waiting < 2) std::this_thread::yield();
  holder.Commit();
  plain.join();
  with_context.join();
  EXPECT_EQ(db_.PoolStats().opened, opened) << "both waiters ran on the returned connection";
  EXPECT_EQ(db_.PoolStats().open, 0) << "with nobody waiting it is closed, as the idle limit says";
}

// First come, first served: a connection given back goes to the caller that
// has waited longest, never to one that arrives meanwhile.
TEST_P(SQLTest, PoolServesWaitersInArrivalOrder) {
  db_.SetMaxOpenConns(1);
  Tx holder = db_.Begin();
  constexpr int kWaiters = 6;
  std::mutex mu;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&, i] {
      Tx tx = db_.Begin();  // holds the one connection while it notes its turn
      std::lock_guard lock(mu);
      served.push_back(i);
    });
    while (db_.PoolStats().waiting < i + 1) std::this_thread::yield();
  }
  holder.Commit();
  for (auto& t : waiters) t.join();
  std::vector<int> want(kWaiters);
  for (int i = 0; i < kWaiters; i++) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(served, want);
  EXPECT_EQ(db_.PoolStats().open, 1);
}

TEST_P(SQLTest, PoolKeepsAtMostTheIdleLimit) {
  std::vector<Tx> txs;
  for (int i = 0; i < 3; i++) txs.push_back(db_.Begin());
  EXPECT_EQ(db_.PoolStats().open, 3);
  EXPECT_EQ(db_.PoolStats().idle, 0);
  txs.clear();
  EXPECT_EQ(db_.PoolStats().idle, 2) << "the default idle limit";
  EXPECT_EQ(db_.PoolStats().open, 2);
  db_.SetMaxIdleConns(1);
  EXPECT_EQ(db_.PoolStats().open, 1);
  db_.SetMaxOpenConns(3);
  db_.SetMaxIdleConns(5);  // capped at the open limit
  for (int i = 0; i < 3; i++) txs.push_back(db_.Begin());
  txs.clear();
  EXPECT_EQ(db_.PoolStats().idle, 3);
  db_.SetMaxIdleConns(0);
  EXPECT_EQ(db_.PoolStats().open, 0);
  EXPECT_EQ(db_.QueryRow("SELECT 1")->Values().at(0).As<int>(), 1);
  EXPECT_EQ(db_.PoolStats().open, 0) << "no idle connection is kept";
}

// Within a scope the statements of its handles follow one another on the
// connection the first one took; it goes back to the pool when the scope
// ends, and at once on a pool with a limit, where others may wait for it.
TEST_P(SQLTest, AConnectionScopeKeepsItsConnectionOnlyWhereThePoolHasNoLimit) {
  CreateValues(db_);
  auto elsewhere = [&] { std::thread([&] { db_.Exec("SELECT 1"); }).join(); };
  {
    ConnectionScope scope(context::Background());
    const DB db = db_.WithContext(scope.Context());
    db.Exec("INSERT INTO vals (id) VALUES (1)");
    const int64_t opened = db_.PoolStats().opened;
    EXPECT_EQ(db_.PoolStats().idle, 0) << "kept for the scope";
    elsewhere();
    EXPECT_EQ(db_.PoolStats().opened, opened + 1) << "a handle without the scope dials its own";
    EXPECT_EQ(db_.PoolStats().idle, 1);
    {
      ConnectionScope inner(scope.Context());
      const DB nested = db_.WithContext(inner.Context());
      nested.Transaction([](const DB& tx) { tx.Exec("INSERT INTO vals (id) VALUES (2)"); });
      Rows rows = nested.QueryStream("SELECT id FROM vals ORDER BY id");
      EXPECT_EQ(Count(nested, "vals"), 2) << "a second connection while the first streams";
      int n = 0;
      while (rows.Next()) EXPECT_EQ(rows[0].As<int>(), ++n);
      EXPECT_EQ(n, 2);
    }
    EXPECT_EQ(db_.PoolStats().open, 2);
    EXPECT_EQ(db_.PoolStats().idle, 1) << "the inner scope's end gives back nothing the outer keeps";
  }
  EXPECT_EQ(db_.PoolStats().idle, 2) << "the idle limit";
  EXPECT_EQ(db_.PoolStats().open, 2);

  db_.SetMaxOpenConns(1);
  {
    ConnectionScope scope(context::Background());
    EXPECT_EQ(Count(db_.WithContext(scope.Context()), "vals"), 2);
    EXPECT_EQ(db_.PoolStats().idle, 1) << "under a limit it goes back at once";
    elsewhere();
    EXPECT_EQ(db_.PoolStats().waits, 0);
  }

  db_.SetMaxOpenConns(0);
  {
    ConnectionScope scope(context::Background());
    EXPECT_EQ(Count(db_.WithContext(scope.Context()), "vals"), 2);
    db_.Close();
    EXPECT_EQ(db_.PoolStats().open, 1) << "the kept one is in use";
  }
  EXPECT_EQ(db_.PoolStats().open, 0) << "closed when the scope gave it back";
  ConnectionScope scope(context::Background());
  try {
    db_.WithContext(scope.Context()).Exec("SELECT 1");
    ADD_FAILURE() << "a closed pool ran a statement";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrClosed)) << e.Text();
  }
}

// Only SQLite in write-ahead-log mode names the tables a statement reads
// (SQLiteLaneTest); a server, or a journal's connection, leaves every table
// in the tally, kept answers included.
TEST_P(SQLTest, AScopeTalliesEveryTableWhereItsReadsAreNotKnown) {
  CreateValues(db_);
  EXPECT_EQ(ConnectionScope::TablesRead(context::Background()), kEveryTable) << "outside a scope";
  {
    ConnectionScope scope(context::Background());
    EXPECT_EQ(ConnectionScope::TablesRead(scope.Context()), 0u) << "nothing read yet";
    db_.WithContext(scope.Context()).QueryRowUntilChanged("SELECT COUNT(*) FROM vals");
    EXPECT_EQ(ConnectionScope::TablesRead(scope.Context()), kEveryTable);
  }
  ConnectionScope scope(context::Background());
  EXPECT_EQ(ConnectionScope::TablesRead(scope.Context()), 0u) << "each scope tallies its own";
  db_.WithContext(scope.Context()).QueryRowUntilChanged("SELECT COUNT(*) FROM vals");
  EXPECT_EQ(ConnectionScope::TablesRead(scope.Context()), kEveryTable) << "a kept answer";
}

// On a server a kept answer or a stamp may come from another caller's
// reading or look, with no connection taken: without the request's
// context it would be missing from the scope's tally all the same.
TEST_P(SQLTest, AKeptAnswerOrStampWithoutTheScopeOnAThreadServingOneEndsTheTestRun) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CreateValues(db_);
  struct Read {
    std::function<void(const DB&)> read;
    bool on_mysql;  // MySQL has no stamp: nothing is read
  };
  const Read reads[] = {
      {[](const DB& d) { d.QueryRowUntilChanged("SELECT COUNT(*) FROM vals"); }, true},
      {[](const DB& d) { d.QueryUntilChanged("SELECT id FROM vals"); }, true},
      {[](const DB& d) { d.Stamp(); }, false},
  };
  for (const auto& [read, on_mysql] : reads) {
    if (GetParam() == Dialect::kMySQL && !on_mysql) continue;
    read(db_);
    EXPECT_DEATH(
        {
          ConnectionScope scope(context::Background());
          read(db_);
        },
        "a statement without the request's context ran on a thread serving a request");
  }
#endif
}

TEST_P(SQLTest, LifetimeRetiresConnectionsAndSetUpRunsOnEachNewOne) {
  std::atomic<int64_t> now{0};
  std::atomic<int> setups{0};
  PoolOptions options;
  options.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load())); };
  const std::string set =
      Pick(GetParam(), "PRAGMA cache_size = -4321", "SET @kt_marker = -4321", "SET application_name = 'kt-4321'");
  const std::string get =
      Pick(GetParam(), "PRAGMA cache_size", "SELECT @kt_marker", "SELECT current_setting('application_name')");
  options.setup = [&](Conn& c) {
    setups++;
    c.ExecDirect(set);
  };
  DB db = scratch_->Open(options);
  EXPECT_EQ(setups, 1);
  db.SetConnMaxLifetime(std::chrono::hours(1));
  EXPECT_EQ(db.QueryRow(get)->Values().at(0).As<std::string>(), Pick(GetParam(), "-4321", "-4321", "kt-4321"));
  now = 1800;
  db.QueryRow("SELECT 1");
  EXPECT_EQ(setups, 1);
  now = 7200;
  EXPECT_EQ(db.QueryRow(get)->Values().at(0).As<std::string>(), Pick(GetParam(), "-4321", "-4321", "kt-4321"));
  EXPECT_EQ(setups, 2) << "the old connection was retired";
  EXPECT_EQ(db.PoolStats().opened, 2);
  EXPECT_EQ(db.PoolStats().open, 1);
  db.Close();
}

TEST_P(SQLTest, LongInListsInChunks) {
  CreateValues(db_);
  std::vector<uint32_t> ids;
  db_.Transaction([&](const DB& tx) {
    for (uint32_t i = 1; i <= 1200; i++) {
      tx.Exec("INSERT INTO vals (id) VALUES (?)", {i});
      ids.push_back(i);
    }
  });
  ids.push_back(5000);  // absent
  size_t found = 0;
  ForEachChunk(ids, kInListChunk, [&](std::span<const uint32_t> chunk) {
    auto rows = db_.Query("SELECT id FROM vals WHERE id IN (?) AND id > ?",
                          {In(std::vector<uint32_t>(chunk.begin(), chunk.end())), 0});
    while (rows.Next()) found++;
  });
  EXPECT_EQ(found, 1200u);
  EXPECT_FALSE(db_.QueryRow("SELECT id FROM vals WHERE id IN (?)", {In(std::vector<int>{})}));
}

TEST_P(SQLTest, ColumnsReportTheClientsTypeNames) {
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id) VALUES (1)");
  auto rows = db_.Query("SELECT id, i, u, flag, d, s, b, t, v FROM vals");
  std::vector<std::string> names, types;
  for (const auto& c : rows.Columns()) {
    names.push_back(c.name);
    types.push_back(c.type);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "i", "u", "flag", "d", "s", "b", "t", "v"}));
  const std::vector<std::string> want[] = {
      {"INTEGER", "INTEGER", "INTEGER", "NUMERIC", "REAL", "TEXT", "BLOB", "DATETIME", "VARCHAR(10)"},
      {"UNSIGNED INT", "BIGINT", "UNSIGNED INT", "TINYINT", "DOUBLE", "TEXT", "BLOB", "DATETIME", "VARCHAR"},
      {"INT8", "INT8", "INT8", "BOOL", "FLOAT8", "TEXT", "BYTEA", "TIMESTAMPTZ", "VARCHAR"},
  };
  EXPECT_EQ(types, want[static_cast<int>(GetParam())]);
}

// PostgreSQL's client library holds a whole result itself, so the connection
// serves the next statement while the rows are still being read: under load
// others would otherwise wait for it meanwhile.
TEST_P(SQLTest, ABufferedResultGivesItsConnectionBackBeforeItsRowsAreRead) {
  if (GetParam() != Dialect::kPostgres) GTEST_SKIP() << "the rows are read from the connection";
  CreateValues(db_);
  for (int i = 1; i <= 3; i++) db_.Exec("INSERT INTO vals (id) VALUES (?)", {i});
  db_.SetMaxOpenConns(1);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  const DB db = db_.WithContext(ctx);
  Rows rows = db.Query("SELECT id FROM vals ORDER BY id");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM vals")->Values().at(0).As<int>(), 3);
  std::vector<int> ids;
  while (rows.Next()) ids.push_back(rows[0].As<int>());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(db_.PoolStats().open, 1);
  cancel();
}

TEST_P(SQLTest, StreamedRowsKeepTheirConnectionBusy) {
  CreateValues(db_);
  db_.Transaction([&](const DB& tx) {
    for (int i = 1; i <= 2000; i++) tx.Exec("INSERT INTO vals (id, s) VALUES (?, ?)", {i, std::string(300, 'a')});
  });
  Tx tx = db_.Begin(TxOptions{.isolation = Isolation::kRepeatableRead, .read_only = GetParam() != Dialect::kSQLite});
  Rows rows = tx.db().QueryStream("SELECT id, s FROM vals ORDER BY id");
  int n = 0;
  while (rows.Next()) {
    n++;
    EXPECT_EQ(rows[0].As<int>(), n);
    if (n == 10) {
      try {
        tx.db().Exec("SELECT 1");
        ADD_FAILURE();
      } catch (const errors::Error& e) {
        EXPECT_TRUE(errors::Is(e, ErrConnBusy));
      }
    }
  }
  EXPECT_EQ(n, 2000);
  EXPECT_EQ(tx.db().QueryRow("SELECT COUNT(*) FROM vals")->Values().at(0).As<int>(), 2000);
  tx.Commit();
}

TEST_P(SQLTest, SchemaChangesReachStatementsPreparedBefore) {
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id) VALUES (1)");
  // Read-only: on SQLite one thread cannot hold two write transactions.
  const TxOptions reading{.read_only = true};
  {
    // Two connections, each with the statement prepared.
    Tx a = db_.Begin(reading), b = db_.Begin(reading);
    EXPECT_EQ(a.db().QueryRow("SELECT * FROM vals")->size(), 9u);
    EXPECT_EQ(b.db().QueryRow("SELECT * FROM vals")->size(), 9u);
  }
  db_.Exec("ALTER TABLE vals ADD COLUMN extra integer");
  Tx a = db_.Begin(reading), b = db_.Begin(reading);
  EXPECT_EQ(a.db().QueryRow("SELECT * FROM vals")->size(), 10u);
  EXPECT_EQ(b.db().QueryRow("SELECT * FROM vals")->size(), 10u);
}

class SQLServerTest : public SQLTest {};

TEST_P(SQLServerTest, AConnectionTheServerClosedIsReplaced) {
  std::atomic<int64_t> now{0};
  PoolOptions options;
  options.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load())); };
  DB db = scratch_->Open(options);
  db.SetMaxIdleConns(1);
  const std::string id_query = Pick(GetParam(), "", "SELECT CONNECTION_ID()", "SELECT pg_backend_pid()");
  const int64_t victim = db.QueryRow(id_query)->Values().at(0).As<int64_t>();
  // PostgreSQL waits until the backend has exited (and so closed its socket).
  db_.Exec(Pick(GetParam(), "", "KILL ?", "SELECT pg_terminate_backend(?, 10000)"), {victim});
  const std::string gone = Pick(GetParam(), "", "SELECT COUNT(*) FROM information_schema.processlist WHERE id = ?",
                                "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ?");
  while (db_.QueryRow(gone, {victim})->Values().at(0).As<int>() != 0) std::this_thread::yield();
  // A connection idle for a while is looked at before it is handed out.
  now = 2;
  EXPECT_NE(db.QueryRow(id_query)->Values().at(0).As<int64_t>(), victim);
  EXPECT_EQ(db.PoolStats().opened, 2);
  db.Close();
}

TEST_P(SQLTest, ErrorsCarryTheDatabasesCodes) {
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id) VALUES (1)");
  try {
    db_.Exec("INSERT INTO vals (id) VALUES (1)");
    FAIL();
  } catch (const errors::Error& e) {
    auto* d = errors::As<DBError>(e);
    ASSERT_NE(d, nullptr) << e.Text();
    EXPECT_EQ(d->dialect(), GetParam());
    switch (GetParam()) {
      case Dialect::kSQLite:
        EXPECT_EQ(d->code(), 1555);
        EXPECT_EQ(e.Text(), "UNIQUE constraint failed: vals.id");
        break;
      case Dialect::kMySQL:
        EXPECT_EQ(d->code(), 1062);
        EXPECT_EQ(e.Text(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
        break;
      case Dialect::kPostgres:
        EXPECT_EQ(d->sqlstate(), "23505");
        EXPECT_EQ(e.Text(), "ERROR: duplicate key value violates unique constraint \"vals_pkey\" (SQLSTATE 23505)");
        break;
    }
  }
}

TEST_P(SQLTest, TheArgumentCountMustMatch) {
  EXPECT_THROW(db_.Exec("SELECT ?", {1, 2}), errors::Error);
  EXPECT_THROW(db_.Query("SELECT ?, ?", {1}), errors::Error);
  EXPECT_EQ(db_.QueryRow("SELECT 1")->Values().at(0).As<int>(), 1) << "the connection is still usable";
}

TEST_P(SQLTest, LockClausesPerDialect) {
  EXPECT_EQ(db_.LockClause(Lock::kUpdate), Pick(GetParam(), "", " FOR UPDATE", " FOR UPDATE"));
  EXPECT_EQ(db_.LockClause(Lock::kUpdateNoWait), Pick(GetParam(), "", " FOR UPDATE NOWAIT", " FOR UPDATE NOWAIT"));
  EXPECT_EQ(db_.QuoteIdent("a\"b`c"), Pick(GetParam(), "\"a\"\"b`c\"", "`a\"b``c`", "\"a\"\"b`c\""));
  CreateValues(db_);
  db_.Exec("INSERT INTO vals (id) VALUES (1)");
  db_.Transaction([&](const DB& tx) {
    EXPECT_TRUE(tx.QueryRow("SELECT id FROM vals WHERE id = ?" + std::string(tx.LockClause(Lock::kUpdateNoWait)), {1}));
  });
}

// One change to table t (n integer) of each kind that kept answers and
// stamps must see: a statement of db's connection, another pool on the same
// file (as another process would be), a transaction, and a delete elsewhere.
struct Change {
  const char* name;
  std::function<void()> make;
};
std::vector<Change> EveryKindOfChange(const DB& db, const DB& other) {
  return {
      {"a statement of this connection", [db] { db.Exec("INSERT INTO t (n) VALUES (1)"); }},
      {"another pool on the file", [other] { other.Exec("INSERT INTO t (n) VALUES (2)"); }},
      {"a transaction", [db] { db.Transaction([](const DB& tx) { tx.Exec("INSERT INTO t (n) VALUES (3)"); }); }},
      {"a delete elsewhere", [other] { other.Exec("DELETE FROM t WHERE n = 2"); }},
  };
}

// A kept answer never outlives a change, whoever makes it: this connection
// (one connection only, so each statement below runs on it), another pool
// on the same file (as another process would), or a transaction.
TEST_P(SQLTest, KeptAnswersGoWithEveryChangeOfTheData) {
  DB& db = db_;
  db.SetMaxOpenConns(1);
  DB other = scratch_->Open();
  db.Exec("CREATE TABLE t (n integer)");
  const Value one[] = {1};
  auto count = [&] {
    auto row = db.QueryRowUntilChanged("SELECT COUNT(*) FROM t WHERE n >= ?", one);
    return row ? (*row)[0].As<int64_t>() : -1;
  };
  const std::vector<Change> changes = EveryKindOfChange(db, other);
  int64_t expected = 0;
  EXPECT_EQ(count(), expected);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count(), expected);  // kept
    c.make();
    expected = Count(other, "t");
    EXPECT_EQ(count(), expected);
  }
  // Inside a transaction the answer is the transaction's own.
  db.Transaction([&](const DB& tx) {
    tx.Exec("INSERT INTO t (n) VALUES (4)");
    auto row = tx.QueryRowUntilChanged("SELECT COUNT(*) FROM t WHERE n >= ?", one);
    EXPECT_EQ((*row)[0].As<int64_t>(), expected + 1);
  });
  EXPECT_EQ(count(), expected + 1);
  other.Close();
}

// A thread that must answer at once unwinds where it would wait, before it
// has taken anything: nothing is written, nobody queues, and the pool and
// the writer lane serve the next callers at once.
TEST_P(SQLTest, UnderAtOnceWhatWouldWaitUnwindsAndLeavesThePoolAsItWas) {
  CreateValues(db_);
  db_.SetMaxOpenConns(1);
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"a statement", [&] { db_.Exec("INSERT INTO vals (id) VALUES (1)"); }},
      {"a query", [&] { (void)Count(db_, "vals"); }},
      {"a transaction's first statement",
       [&] {
         Tx tx = db_.Begin();
         tx.db().Exec("INSERT INTO vals (id) VALUES (1)");
         tx.Commit();
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    {
      sched::AtOnce at_once;
      EXPECT_THROW(step(), sched::WouldWait);
      EXPECT_TRUE(at_once.Yielded());
    }
    EXPECT_EQ(Count(db_, "vals"), 0) << "nothing was written";
  }
  // With the pool's one connection taken, a caller would have to queue.
  Tx holder = db_.Begin();
  holder.db().Exec("INSERT INTO vals (id) VALUES (1)");
  std::thread([&] {
    sched::AtOnce at_once;
    EXPECT_THROW(db_.Exec("SELECT 1"), sched::WouldWait);
  }).join();
  EXPECT_EQ(db_.PoolStats().waits, 0) << "nobody queued";
  holder.Commit();
  db_.Transaction([&](const DB& tx) { tx.Exec("INSERT INTO vals (id) VALUES (2)"); });
  EXPECT_EQ(Count(db_, "vals"), 2);
  EXPECT_EQ(db_.PoolStats().open, 1);
}

// Equal stamps mean no commit came between them, whoever made it. One
// connection first, so that each call below runs on it.
TEST_P(SQLTest, AStampStaysUntilACommitOfAnyConnectionOrProcess) {
  if (GetParam() == Dialect::kMySQL) {
    EXPECT_FALSE(db_.Stamp()) << "MySQL is not asked";
    return;
  }
  DB& db = db_;
  db.SetMaxOpenConns(1);
  DB other = scratch_->Open();
  db.Exec("CREATE TABLE t (n integer)");
  const std::vector<Change> changes = EveryKindOfChange(db, other);
  if (GetParam() == Dialect::kPostgres) {
    // The other tests' commits move the server's snapshot at any time:
    // within one connection scope the stamp holds until this process
    // writes, and the scope after a change, whoever made it, finds it moved.
    ChangeStamp last;
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name);
      {
        ConnectionScope scope(context::Background());
        const DB scoped = db.WithContext(scope.Context());
        last = *scoped.Stamp();
        EXPECT_EQ(scoped.Stamp()->value, last.value);
      }
      c.make();
      ConnectionScope next(context::Background());
      ChangeStamp after = *db.WithContext(next.Context()).Stamp();
      EXPECT_GT(after.value, last.value);
      EXPECT_TRUE(after.moved);
    }
    db.Transaction([&](const DB& tx) { EXPECT_FALSE(tx.Stamp()) << "a transaction has no stamp"; });
    other.Close();
    return;
  }
  ChangeStamp last = *db.Stamp();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    ChangeStamp same = *db.Stamp();
    EXPECT_EQ(same.value, last.value);
    EXPECT_FALSE(same.moved);
    c.make();
    ChangeStamp after = *db.Stamp();
    EXPECT_NE(after.value, last.value);
    EXPECT_TRUE(after.moved);
    last = after;
  }
  db.Transaction([&](const DB& tx) { EXPECT_FALSE(tx.Stamp()) << "a transaction has no stamp"; });
  other.Close();
}

// A request (one connection scope) checks its kept answers and its stamp
// once against the data version: a commit of another process after that is
// seen from the next scope on, one of this process at once, whichever
// connection made it. On MySQL, which keeps nothing, every change is seen
// at once.
TEST_P(SQLTest, InAConnectionScopeKeptAnswersSeeThisProcessAtOnceAndOthersFromTheNextScope) {
  const bool sqlite = GetParam() == Dialect::kSQLite;
  const bool keeps = GetParam() != Dialect::kMySQL;
  db_.Exec("CREATE TABLE t (n integer)");
  DB pool = scratch_->Open();
  // Another process: a handle of its own on the database, outside this
  // process's driver. On MySQL, another pool.
  sqlite3* process = nullptr;
  std::optional<testsupport::OutsidePostgres> server;
  if (sqlite) {
    ASSERT_EQ(sqlite3_open(scratch_->name().c_str(), &process), SQLITE_OK);
    sqlite3_busy_timeout(process, 5000);
  }
  if (GetParam() == Dialect::kPostgres) server.emplace(*scratch_);
  auto elsewhere = [&] {
    if (sqlite) {
      ASSERT_EQ(sqlite3_exec(process, "INSERT INTO t (n) VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    } else if (server) {
      server->Exec("INSERT INTO t (n) VALUES (1)");
    } else {
      // Outside any request: on a thread of its own.
      std::thread([&] { pool.Exec("INSERT INTO t (n) VALUES (1)"); }).join();
    }
  };
  auto count = [&](const DB& db) {
    auto row = db.QueryRowUntilChanged("SELECT COUNT(*) FROM t");
    return row ? (*row)[0].As<int64_t>() : -1;
  };
  auto stamp = [&](const DB& db) { return keeps ? db.Stamp()->value : 0; };
  uint64_t last_stamp = 0;
  {
    ConnectionScope scope(context::Background());
    const DB db = db_.WithContext(scope.Context());
    const DB other = pool.WithContext(scope.Context());
    int64_t seen = count(db);
    last_stamp = stamp(db);
    struct Step {
      const char* name;
      std::function<void()> make;
      bool shown;  // the scope's next answer counts it
    };
    const Step steps[] = {
        {"another process", elsewhere, !keeps},
        {"a statement of this connection", [&] { db.Exec("INSERT INTO t (n) VALUES (2)"); }, true},
        {"another process again", elsewhere, !keeps},
        {"another pool of this process", [&] { other.Exec("INSERT INTO t (n) VALUES (3)"); }, true},
        {"a transaction", [&] { db.Transaction([](const DB& tx) { tx.Exec("INSERT INTO t (n) VALUES (4)"); }); }, true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.make();
      const int64_t all = Count(other, "t");
      if (step.shown) seen = all;
      EXPECT_EQ(count(db), seen);
      EXPECT_EQ(Count(db, "t"), all) << "a statement that is not kept reads the data";
      if (keeps) {
        EXPECT_EQ(stamp(db) != last_stamp, step.shown) << "the stamp";
        last_stamp = stamp(db);
      }
    }
    elsewhere();
  }
  ConnectionScope next(context::Background());
  const DB db = db_.WithContext(next.Context());
  if (keeps) {
    EXPECT_NE(stamp(db), last_stamp);
  }
  EXPECT_EQ(count(db), Count(pool.WithContext(next.Context()), "t"));
  if (process) sqlite3_close(process);
  pool.Close();
}

// Across the pool's connections: readers take a stamp and count the rows,
// a writer commits only between their readings, through db and through
// other. Readings under one stamp must have counted the same. With
// ownConnections each reader keeps a connection of its own (a scope for
// its whole run), so that the readings take place on four connections
// however quickly they go; without, each call takes whichever connection
// is free, and the stamp and the count of one reading may come from two.
// db has a table t.
void ExpectReadingsUnderOneStampSawTheSameData(const DB& db, const DB& other, bool ownConnections) {
  std::latch holding(ownConnections ? 4 : 0);
  // Readers in their window hold the writer off; a waiting writer holds
  // new readers off, so it is not starved.
  std::mutex gate;
  std::condition_variable turn;
  int inside = 0;
  bool writing = false;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<uint64_t, std::set<int64_t>> counts;  // by stamp
  if (!ownConnections) {
    // Two connections open at once and left idle in the pool, so that the
    // readers' looks fall on more than one whether or not they happen to
    // overlap (on a loaded machine they may run one after the other).
    std::latch both(2);
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i) {
      openers.emplace_back([&] {
        ConnectionScope scope(context::Background());
        (void)Count(db.WithContext(scope.Context()), "t");
        both.arrive_and_wait();
      });
    }
    for (auto& t : openers) t.join();
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      std::optional<ConnectionScope> own;
      DB reader = db;
      if (ownConnections) {
        own.emplace(context::Background());
        reader = db.WithContext(own->Context());
        (void)Count(reader, "t");  // takes the reader's connection
        holding.count_down();
      }
      while (!stop.load()) {
        {
          std::unique_lock lk(gate);
          turn.wait(lk, [&] { return !writing; });
          ++inside;
        }
        ChangeStamp st = *reader.Stamp();
        int64_t n = Count(reader, "t");
        {
          std::lock_guard lk(gate);
          --inside;
        }
        turn.notify_all();
        std::lock_guard g(mu);
        counts[st.value].insert(n);
      }
    });
  }
  holding.wait();
  if (ownConnections) {
    EXPECT_GE(db.PoolStats().open, 4) << "each reader has a connection of its own";
  }
  for (int i = 0; i < 200; ++i) {
    std::unique_lock lk(gate);
    writing = true;
    turn.wait(lk, [&] { return inside == 0; });
    (i % 2 ? other : db).Exec("INSERT INTO t (n) VALUES (1)");
    writing = false;
    lk.unlock();
    turn.notify_all();
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  for (const auto& [stamp, seen] : counts) EXPECT_EQ(seen.size(), 1u) << "stamp " << stamp;
  if (!ownConnections) {
    EXPECT_GT(db.PoolStats().open, 1) << "the readers took more than one connection";
  }
}

TEST_P(SQLTest, ReadingsUnderOneStampOnAnyConnectionSawTheSameData) {
  if (GetParam() != Dialect::kSQLite) GTEST_SKIP() << "only SQLite gives stamps";
  db_.Exec("CREATE TABLE t (n integer)");
  DB other = scratch_->Open();
  ExpectReadingsUnderOneStampSawTheSameData(db_, other, false);
  other.Close();
}

// While writers keep writing, a database server's answer is read again at
// once, together with its version; every call must still see every change,
// whoever made it.
TEST_P(SQLTest, KeptAnswersFollowWritersThatKeepWritingAndStayOnceTheyStop) {
  DB& db = db_;
  db.SetMaxOpenConns(1);
  DB other = scratch_->Open();
  db.Exec("CREATE TABLE t (n integer)");
  const std::string query = Pick(GetParam(), "SELECT COUNT(*), random() FROM t", "SELECT COUNT(*), RAND() FROM t",
                                 "SELECT COUNT(*), random() FROM t");
  struct Answer {
    int64_t count;
    std::string draw;  // another draw means the statement ran again
  };
  auto read = [&] {
    auto row = db.QueryRowUntilChanged(query, {});
    return row ? Answer{(*row)[0].As<int64_t>(), (*row)[1].As<std::string>()} : Answer{-1, ""};
  };
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    (i % 2 ? other : db).Exec("INSERT INTO t (n) VALUES (1)");
    EXPECT_EQ(read().count, i);
    EXPECT_EQ(read().count, i);
  }
  // A change before every call.
  for (int i = 5; i <= 8; ++i) {
    SCOPED_TRACE(i);
    (i % 2 ? other : db).Exec("INSERT INTO t (n) VALUES (1)");
    EXPECT_EQ(read().count, i);
  }
  other.Exec("DELETE FROM t");
  EXPECT_EQ(read().count, 0);
  const Answer settled = read();
  EXPECT_EQ(settled.count, 0);
  // Kept again once the writes stop. Only SQLite's file is this test's
  // alone: a server's version moves with the other tests' writes.
  if (GetParam() == Dialect::kSQLite) {
    EXPECT_EQ(read().draw, settled.draw);
  }
  other.Close();
}

// While the data keeps changing, the callers of one kept statement wait for
// one reading instead of each running it, and none of them is given a
// reading that began before its call.
TEST_P(SQLTest, CallersAtOnceShareOneReadingThatBeganAfterTheirCall) {
  if (GetParam() != Dialect::kPostgres) GTEST_SKIP() << "only PostgreSQL reads its version with the row";
  CreateValues(db_);
  db_.Exec("CREATE SEQUENCE kt_reads");
  db_.SetMaxOpenConns(1);
  const DB other = scratch_->Open();
  // Each reading counts itself, and waits while the gate's lock is held.
  const std::string q =
      "SELECT (SELECT COUNT(*) FROM vals) AS n, nextval('kt_reads') AS run "
      "FROM (SELECT pg_advisory_xact_lock_shared(4242)) AS gate";
  auto count = [&](const DB& db) { return db.QueryRowUntilChanged(q, {})->Values().at(0).As<int64_t>(); };
  auto one = [&](const std::string& query) { return other.QueryRow(query)->Values().at(0).As<int64_t>(); };
  auto waiting = [&](int n) {
    return kestrune::testsupport::Until([&] { return db_.PoolStats().readers_waiting == n; });
  };
  EXPECT_EQ(count(db_), 0);
  other.Exec("INSERT INTO vals (id) VALUES (1)");
  EXPECT_EQ(count(db_), 1) << "found changed: the next call takes its turn with the others";
  const int64_t runs = one("SELECT last_value FROM kt_reads");

  std::future<int64_t> first, second, leaving, third;
  // Declared after the callers, so that it lets them go before they are
  // waited for, should an assertion end the test early.
  std::optional<Tx> gate = other.Begin();
  gate->db().Exec("SELECT pg_advisory_xact_lock(4242)");
  first = std::async(std::launch::async, [&] { return count(db_); });
  const std::string gated =
      "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND NOT granted "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  ASSERT_TRUE(kestrune::testsupport::Until([&] { return one(gated) > 0; }));
  other.Exec("INSERT INTO vals (id) VALUES (2)");
  second = std::async(std::launch::async, [&] { return count(db_); });
  ASSERT_TRUE(waiting(1));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  leaving = std::async(std::launch::async, [&, ctx = ctx] { return count(db_.WithContext(ctx)); });
  ASSERT_TRUE(waiting(2));
  cancel();
  try {
    leaving.get();
    ADD_FAILURE() << "a cancelled caller was answered";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, context::ErrCanceled)) << e.Text();
  }
  ASSERT_TRUE(waiting(1));
  third = std::async(std::launch::async, [&] { return count(db_); });
  ASSERT_TRUE(waiting(2));
  gate->Commit();
  EXPECT_EQ(first.get(), 1) << "its reading began before the second row";
  EXPECT_EQ(second.get(), 2) << "not the reading that was under way when it came";
  EXPECT_EQ(third.get(), 2);
  EXPECT_EQ(one("SELECT last_value FROM kt_reads") - runs, 2) << "one reading for the first, one for the two after";
  EXPECT_EQ(db_.PoolStats().readers_waiting, 0);
}

// All the rows of a statement, kept (shared by the callers) until the data
// changes; read by every call on MySQL and in a transaction.
TEST_P(SQLTest, KeptRowsGoWithEveryChangeAndStayWithinTheirBound) {
  DB& db = db_;
  db.SetMaxOpenConns(1);
  DB other = scratch_->Open();
  db.Exec("CREATE TABLE t (n integer, s text)");
  for (int n : {3, 1, 2}) db.Exec("INSERT INTO t (n, s) VALUES (?, ?)", {n, std::string(10, 'a' + n)});
  const std::string query = "SELECT n, s FROM t WHERE n >= ? ORDER BY n";
  auto read = [&](const DB& on) { return on.QueryUntilChanged(query, {1}); };
  auto numbers = [](const KeptRows& answer) {
    std::vector<int> out;
    for (const auto& row : answer.rows) out.push_back(row.at(0).As<int>());
    return out;
  };
  const bool keeps = GetParam() != Dialect::kMySQL;
  {
    // A server's snapshot moves with the other tests' commits too: within
    // one connection scope the version looked at holds.
    ConnectionScope scope(context::Background());
    const DB scoped = db.WithContext(scope.Context());
    auto first = read(scoped);
    EXPECT_EQ(numbers(*first), (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(first->columns);
    EXPECT_EQ(first->columns->at(1).name, "s");
    EXPECT_EQ(first->rows.at(0).at(1).As<std::string>(), std::string(10, 'b'));
    EXPECT_EQ(read(scoped) == first, keeps) << "the same rows, shared";
  }
  other.Exec("DELETE FROM t WHERE n = 2");
  EXPECT_EQ(numbers(*read(db)), (std::vector<int>{1, 3}));
  db.Exec("INSERT INTO t (n, s) VALUES (4, 'd')");
  EXPECT_EQ(numbers(*read(db)), (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(db.QueryUntilChanged("SELECT n FROM t WHERE n > ?", {10})->rows.empty());
  db.Transaction([&](const DB& tx) {
    tx.Exec("INSERT INTO t (n, s) VALUES (5, 'e')");
    EXPECT_EQ(numbers(*tx.QueryUntilChanged(query, {1})), (std::vector<int>{1, 3, 4, 5}));
  });
  EXPECT_EQ(numbers(*read(db)), (std::vector<int>{1, 3, 4, 5}));
  if (!keeps) return;
  ConnectionScope scope(context::Background());
  // An answer over a connection's bound is answered but never kept, and the
  // smaller ones are kept as before.
  db = db.WithContext(scope.Context());
  other.WithContext(scope.Context())
      .Exec("INSERT INTO t (n, s) VALUES (9, ?)", {std::string(detail::PooledConn::kMaxKeptBytes, 'x')});
  auto big = db.QueryUntilChanged(query, {9});
  ASSERT_EQ(big->rows.size(), 1u);
  EXPECT_EQ(big->rows[0].at(1).As<std::string>().size(), detail::PooledConn::kMaxKeptBytes);
  EXPECT_NE(db.QueryUntilChanged(query, {9}), big);
  auto ids = [&] { return db.QueryUntilChanged("SELECT n FROM t ORDER BY n"); };
  auto small = ids();
  EXPECT_EQ(ids(), small);
  EXPECT_EQ(numbers(*small), (std::vector<int>{1, 3, 4, 5, 9}));
  other.Close();
}

INSTANTIATE_TEST_SUITE_P(Dialects, SQLTest, testsupport::AllDialects(), testsupport::DialectName);

// SQLite's writers of one file queue in the process, in arrival order, for
// as long as the busy time-out or their context allows; readers do not queue
// (the write-ahead log lets them read beside a writer).
class SQLiteLaneTest : public ::testing::Test {
 protected:
  DB Open(std::chrono::milliseconds busy = std::chrono::milliseconds(5000)) const {
    return OpenSQLite({.path = dir_.File("lane.db"), .busy_timeout = busy, .write_ahead_log = true});
  }
  // Commit groups that stay open for as long as writers queue, whatever
  // the pace of the machine.
  DB OpenGrouping() const {
    return OpenSQLite({.path = dir_.File("lane.db"),
                       .busy_timeout = std::chrono::milliseconds(5000),
                       .write_ahead_log = true,
                       .group_window = std::chrono::minutes(1)});
  }
  // Starts each writer and waits until it queues behind the ones before.
  static std::vector<std::thread> Queue(const DB& db, const std::vector<std::function<void()>>& writers) {
    std::vector<std::thread> started;
    for (const auto& w : writers) {
      started.emplace_back(w);
      while (db.PoolStats().writers_waiting < static_cast<int>(started.size())) std::this_thread::yield();
    }
    return started;
  }
  kestrune::testsupport::TempDir dir_;
};

// In write-ahead-log mode a stamp names a state of the file: connections
// that look at once, each in a scope of its own, get the same stamp, and
// only the first look after a commit finds it moved, whoever committed.
// So does a kept answer: one reading serves both connections, until a
// commit.
TEST_F(SQLiteLaneTest, AStampNamesOneStateOfTheFileOnEveryConnection) {
  DB db = Open();
  DB pool = Open();
  db.Exec("CREATE TABLE t (n integer)");
  sqlite3* process = nullptr;  // another process: a handle outside this driver
  ASSERT_EQ(sqlite3_open(dir_.File("lane.db").c_str(), &process), SQLITE_OK);
  sqlite3_busy_timeout(process, 5000);
  struct Look {
    ChangeStamp stamp;
    int64_t count = 0;
    std::shared_ptr<const KeptRows> kept;
  };
  // Each scope keeps its connection until both have looked.
  auto lookTwice = [&] {
    std::latch both(2);
    Look looks[2];
    auto look = [&](Look& out) {
      ConnectionScope scope(context::Background());
      const DB scoped = db.WithContext(scope.Context());
      out.stamp = *scoped.Stamp();
      out.count = Count(scoped, "t");
      out.kept = scoped.QueryUntilChanged("SELECT COUNT(*) FROM t");
      both.arrive_and_wait();
    };
    std::thread other(look, std::ref(looks[1]));
    look(looks[0]);
    other.join();
    return std::pair{looks[0], looks[1]};
  };
  struct Step {
    const char* name;
    std::function<void()> make;
    bool commits;
  };
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"a statement of this pool", [&] { db.Exec("INSERT INTO t (n) VALUES (1)"); }, true},
      {"nothing again", [] {}, false},
      {"another pool of this process", [&] { pool.Exec("INSERT INTO t (n) VALUES (2)"); }, true},
      {"another process",
       [&] { ASSERT_EQ(sqlite3_exec(process, "INSERT INTO t (n) VALUES (3)", nullptr, nullptr, nullptr), SQLITE_OK); },
       true},
      {"a transaction", [&] { db.Transaction([](const DB& tx) { tx.Exec("INSERT INTO t (n) VALUES (4)"); }); }, true},
      {"a statement after the log started over",
       [&] {
         db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
         db.Exec("INSERT INTO t (n) VALUES (5)");
       },
       true},
      {"a change of the schema", [&] { db.Exec("ALTER TABLE t ADD COLUMN m integer"); }, true},
  };
  auto first = lookTwice().first;
  uint64_t last = first.stamp.value;
  auto last_kept = first.kept;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.make();
    auto [a, b] = lookTwice();
    EXPECT_EQ(a.stamp.value, b.stamp.value) << "one state, one stamp";
    EXPECT_EQ(a.count, Count(pool, "t"));
    EXPECT_EQ(b.count, a.count);
    EXPECT_EQ(a.stamp.value != last, step.commits);
    EXPECT_EQ(int(a.stamp.moved) + int(b.stamp.moved), step.commits ? 1 : 0) << "only the first look finds it moved";
    EXPECT_EQ(a.kept.get(), b.kept.get()) << "one reading for both connections";
    EXPECT_EQ(a.kept->rows.at(0).at(0).As<int64_t>(), a.count);
    EXPECT_EQ(a.kept != last_kept, step.commits);
    last = a.stamp.value;
    last_kept = a.kept;
  }
  EXPECT_GE(db.PoolStats().open, 2) << "the looks took two connections";
  sqlite3_close(process);
}

// A commit of this process is known by the tables its statements write
// (with those a delete cascades to): what was read from other tables holds
// through it, a kept answer and a caller's stamp alike, on every pool of
// the file. Any other change touches every table.
TEST_F(SQLiteLaneTest, WhatWasReadHoldsThroughCommitsOfOtherTables) {
  PoolOptions keys;
  keys.setup = [](Conn& c) { c.ExecDirect("PRAGMA foreign_keys = ON"); };
  const SQLiteOptions options{
      .path = dir_.File("lane.db"), .busy_timeout = std::chrono::seconds(5), .write_ahead_log = true};
  DB db = OpenSQLite(options, keys);
  DB pool = OpenSQLite(options, keys);
  db.Exec("CREATE TABLE a (id integer PRIMARY KEY)");
  db.Exec("CREATE TABLE b (n integer)");
  db.Exec("CREATE TABLE c (a_id integer REFERENCES a (id) ON DELETE CASCADE)");
  db.Exec("INSERT INTO a (id) VALUES (1), (2)");
  db.Exec("INSERT INTO c (a_id) VALUES (1), (2)");
  sqlite3* process = nullptr;  // another process: a handle outside this driver
  ASSERT_EQ(sqlite3_open(dir_.File("lane.db").c_str(), &process), SQLITE_OK);
  sqlite3_busy_timeout(process, 5000);
  auto inProcess = [&](const char* statement) {
    ASSERT_EQ(sqlite3_exec(process, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(process);
  };
  struct Read {
    uint64_t stamp = 0;
    std::shared_ptr<const KeptRows> kept;
    TableSet tables = 0;
  };
  auto read = [&](const std::string& table) {
    ConnectionScope scope(context::Background());
    const DB scoped = db.WithContext(scope.Context());
    Read r;
    r.stamp = scoped.Stamp()->value;
    r.kept = scoped.QueryUntilChanged("SELECT COUNT(*) FROM " + table);
    r.tables = ConnectionScope::TablesRead(scope.Context());
    return r;
  };
  struct Step {
    const char* name;
    std::function<void()> make;
    std::string touches;  // the tables whose readers see a change
  };
  const Step steps[] = {
      {"a statement writing b", [&] { db.Exec("INSERT INTO b (n) VALUES (1)"); }, "b"},
      {"a transaction writing b",
       [&] { db.Transaction([](const DB& tx) { tx.Exec("INSERT INTO b (n) VALUES (2)"); }); }, "b"},
      {"another pool of this process writing b", [&] { pool.Exec("INSERT INTO b (n) VALUES (3)"); }, "b"},
      {"a statement writing a", [&] { db.Exec("INSERT INTO a (id) VALUES (3)"); }, "a"},
      {"a delete cascading to c", [&] { db.Exec("DELETE FROM a WHERE id = 1"); }, "ac"},
      {"a transaction rolled back",
       [&] {
         Tx tx = db.Begin();
         tx.db().Exec("INSERT INTO a (id) VALUES (4)");
         tx.Rollback();
       },
       ""},
      {"two commits",
       [&] {
         pool.Exec("INSERT INTO b (n) VALUES (4)");
         db.Exec("DELETE FROM c");
       },
       "bc"},
      {"another process writing b", [&] { inProcess("INSERT INTO b (n) VALUES (5)"); }, "abc"},
      {"a change of the schema", [&] { db.Exec("CREATE TABLE d (n integer)"); }, "abc"},
      {"a statement writing b after the log started over",
       [&] {
         inProcess("PRAGMA wal_checkpoint(TRUNCATE)");
         db.Exec("INSERT INTO b (n) VALUES (6)");
       },
       "abc"},
      {"a statement writing b again", [&] { db.Exec("INSERT INTO b (n) VALUES (7)"); }, "b"},
      {"a statement writing b that starts the log over",
       [&] {
         inProcess("PRAGMA wal_checkpoint(RESTART)");
         db.Exec("INSERT INTO b (n) VALUES (8)");
       },
       "b"},
  };
  std::map<std::string, Read> last;
  for (const std::string table : {"a", "b", "c"}) last[table] = read(table);
  EXPECT_EQ(std::popcount(last["a"].tables), 1) << "a count reads its table alone";
  EXPECT_NE(last["a"].tables, last["b"].tables);
  EXPECT_NE(last["b"].tables, last["c"].tables);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.make();
    for (auto& [table, before] : last) {
      SCOPED_TRACE(table);
      const bool touched = step.touches.find(table) != std::string::npos;
      const Read now = read(table);
      EXPECT_EQ(db.LastChange(before.tables) > before.stamp, touched);
      EXPECT_EQ(now.kept != before.kept, touched) << "the kept answer is read again";
      EXPECT_EQ(now.kept->rows.at(0).at(0).As<int64_t>(), Count(pool, table));
      EXPECT_EQ(now.tables, before.tables) << "a kept answer tallies what it read, found or read";
      before = now;
    }
  }
  sqlite3_close(process);
}

// Without the log a connection's version tells no table apart.
TEST(SQLiteJournal, EveryCommitTouchesEveryTable) {
  kestrune::testsupport::TempDir dir;
  DB db = OpenSQLite({.path = dir.File("journal.db")});
  db.Exec("CREATE TABLE a (n integer)");
  db.Exec("CREATE TABLE b (n integer)");
  uint64_t stamp = 0;
  TableSet tables = 0;
  {
    ConnectionScope scope(context::Background());
    const DB scoped = db.WithContext(scope.Context());
    stamp = scoped.Stamp()->value;
    scoped.QueryUntilChanged("SELECT COUNT(*) FROM a");
    tables = ConnectionScope::TablesRead(scope.Context());
  }
  EXPECT_EQ(tables, kEveryTable);
  db.Exec("INSERT INTO b (n) VALUES (1)");
  ConnectionScope scope(context::Background());
  db.WithContext(scope.Context()).Stamp();
  EXPECT_GT(db.LastChange(tables), stamp);
}

// A scope is found through its context: a handle made from the scope's
// context, or from one derived from it, keeps the scope's connection and
// tallies its reads into the scope's; a handle without it (here on a thread
// of its own, as a background job's would be) does neither.
TEST_F(SQLiteLaneTest, AScopeIsFoundByTheHandlesOfItsContextAndTheContextsDerivedFromIt) {
  struct DerivedKey {
    using type = int;
  };
  DB db = Open();
  db.Exec("CREATE TABLE a (n integer)");
  db.Exec("CREATE TABLE b (n integer)");
  TableSet a_only = 0, b_only = 0;
  {
    ConnectionScope scope(context::Background());
    db.WithContext(scope.Context()).QueryUntilChanged("SELECT COUNT(*) FROM a");
    a_only = ConnectionScope::TablesRead(scope.Context());
  }
  {
    ConnectionScope scope(context::Background());
    db.WithContext(scope.Context()).QueryUntilChanged("SELECT COUNT(*) FROM b");
    b_only = ConnectionScope::TablesRead(scope.Context());
  }
  ASSERT_EQ(std::popcount(a_only), 1);
  ASSERT_EQ(std::popcount(b_only), 1);
  ASSERT_NE(a_only, b_only);

  ConnectionScope scope(context::Background());
  auto [cancellable, cancel] = context::WithCancel(scope.Context());
  const context::Context derived[] = {
      cancellable,
      context::WithValue<DerivedKey>(cancellable, 7),
      context::WithoutCancel(scope.Context()),
  };
  Count(db.WithContext(scope.Context()), "a");
  const int64_t opened = db.PoolStats().opened;
  const int idle = db.PoolStats().idle;
  for (const auto& ctx : derived) {
    const DB handle = db.WithContext(ctx);
    EXPECT_EQ(handle.QueryUntilChanged("SELECT COUNT(*) FROM a")->rows.at(0).at(0).As<int64_t>(), 0);
    Count(handle, "a");
    EXPECT_EQ(db.PoolStats().opened, opened) << "the scope's connection, taken again";
    EXPECT_EQ(db.PoolStats().idle, idle) << "and kept for the scope";
  }
  EXPECT_EQ(ConnectionScope::TablesRead(scope.Context()), a_only);
  EXPECT_EQ(ConnectionScope::TablesRead(derived[1]), a_only) << "the tally, found through a derived context";

  std::thread([&] {
    EXPECT_EQ(db.QueryUntilChanged("SELECT COUNT(*) FROM b")->rows.size(), 1u);
    Count(db.WithContext(context::Background()), "b");
  }).join();
  EXPECT_EQ(ConnectionScope::TablesRead(scope.Context()), a_only) << "handles without the context tally nothing here";
  EXPECT_EQ(db.PoolStats().idle, idle + 1) << "and take no connection of the scope's";

  ConnectionScope nested(derived[0]);
  db.WithContext(nested.Context()).QueryUntilChanged("SELECT COUNT(*) FROM b");
  EXPECT_EQ(ConnectionScope::TablesRead(scope.Context()), a_only | b_only) << "a nested scope tallies into its outer";

  ConnectionScope::LendConnection(derived[1]);
  EXPECT_EQ(db.PoolStats().idle, idle + 2) << "lent to the pool, found through a derived context";
  Count(db.WithContext(derived[2]), "a");
  EXPECT_EQ(db.PoolStats().idle, idle + 1) << "the next statement takes one again, and the scope keeps it";
  EXPECT_EQ(db.PoolStats().opened, opened + 1);
}

// A request tried at once that unwinds starts over with the context it
// came with: the scope of the first try gave its connection back as it
// unwound, and a scope made on a context whose scope ended is a new one,
// nested in nothing; handles of the ended scope keep nothing for it.
TEST_F(SQLiteLaneTest, AScopeThatEndedLeavesNothingToTheNextTry) {
  DB db = Open();
  db.Exec("CREATE TABLE a (n integer)");
  context::Context tried;
  try {
    ConnectionScope scope(context::Background());
    tried = scope.Context();
    db.WithContext(tried).QueryUntilChanged("SELECT COUNT(*) FROM a");
    EXPECT_EQ(db.PoolStats().idle, 0) << "kept for the first try";
    throw errors::New("unwinding");
  } catch (const errors::Error&) {
  }
  EXPECT_EQ(db.PoolStats().idle, 1) << "given back as the try unwound";
  EXPECT_EQ(ConnectionScope::TablesRead(tried), kEveryTable) << "an ended scope tallies for nobody";
  Count(db.WithContext(tried), "a");
  EXPECT_EQ(db.PoolStats().idle, 1) << "nor keeps a connection";

  ConnectionScope again(tried);
  EXPECT_EQ(ConnectionScope::TablesRead(again.Context()), 0u) << "a tally of its own";
  Count(db.WithContext(again.Context()), "a");
  EXPECT_EQ(db.PoolStats().idle, 0) << "and a connection of its own";
}

// A request that hands its context to other work meets it on two threads:
// a connection the scope keeps serves one statement at a time. One thread
// holds the kept connection while another runs, and then both run read
// transactions on the scope at once: a connection shared would begin a
// transaction inside the other's.
TEST_F(SQLiteLaneTest, TwoThreadsOfOneScopeNeverShareAConnection) {
  DB db = Open();
  db.Exec("CREATE TABLE t (n integer)");
  db.Exec("INSERT INTO t (n) VALUES (1), (2)");
  ConnectionScope scope(context::Background());
  const DB scoped = db.WithContext(scope.Context());
  Count(scoped, "t");
  const int64_t opened = db.PoolStats().opened;
  Rows held = scoped.QueryStream("SELECT n FROM t ORDER BY n");  // takes the kept connection
  ASSERT_TRUE(held.Next());
  std::thread([&] { EXPECT_EQ(Count(scoped, "t"), 2); }).join();
  EXPECT_EQ(db.PoolStats().opened, opened + 1) << "the other thread dialled its own";
  ASSERT_TRUE(held.Next());
  held.Close();
  EXPECT_EQ(db.PoolStats().idle, 1) << "one connection kept for the scope, the other back in the pool";

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; round++) {
        try {
          Tx tx = scoped.Begin({.read_only = true});
          if (Count(tx.db(), "t") != 2) failures++;
          tx.Commit();
          if (Count(scoped, "t") != 2) failures++;
        } catch (const errors::Error& e) {
          ADD_FAILURE() << e.Text();
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A statement whose handle lacks the request's context, run on the thread
// that serves the request, would leave its reads out of the scope's tally,
// and an answer kept under them could be served stale: the tests stop there.
TEST_F(SQLiteLaneTest, AStatementWithoutTheScopeOnAThreadServingOneEndsTheTestRun) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DB db = Open();
  db.Exec("CREATE TABLE t (n integer)");
  const std::function<void(const DB&)> statements[] = {
      [](const DB& d) { d.Exec("INSERT INTO t (n) VALUES (1)"); },
      [](const DB& d) { Count(d, "t"); },
      [](const DB& d) { d.QueryUntilChanged("SELECT COUNT(*) FROM t"); },
      [](const DB& d) { d.Transaction([](const DB& tx) { tx.Exec("INSERT INTO t (n) VALUES (2)"); }); },
  };
  for (const auto& statement : statements) {
    EXPECT_DEATH(
        {
          ConnectionScope scope(context::Background());
          statement(db.WithContext(context::Background()));
        },
        "a statement without the request's context ran on a thread serving a request");
    {
      ConnectionScope scope(context::Background());
      statement(db.WithContext(scope.Context()));
    }
    statement(db);  // no request, no check
  }
#endif
}

TEST_F(SQLiteLaneTest, ReadingsUnderOneStampOnAnyConnectionSawTheSameData) {
  DB db = Open();
  DB other = Open();
  db.Exec("CREATE TABLE t (n integer)");
  // A look here reads no statement, so readings that share connections
  // seldom overlap: each reader has its own.
  ExpectReadingsUnderOneStampSawTheSameData(db, other, true);
}

TEST_F(SQLiteLaneTest, WritersTakeTurnsInArrivalOrder) {
  DB db = Open();
  db.Exec("CREATE TABLE log (n integer)");
  Tx holder = db.Begin();
  holder.db().Exec("INSERT INTO log (n) VALUES (0)");
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  for (int i = 1; i <= kWriters; i++) {
    writers.emplace_back([&, i] {
      if (i % 2) {
        db.Exec("INSERT INTO log (n) VALUES (?)", {i});
      } else {
        db.Transaction([&](const DB& tx) { tx.Exec("INSERT INTO log (n) VALUES (?)", {i}); });
      }
    });
    while (db.PoolStats().writers_waiting < i) std::this_thread::yield();
  }
  // Readers go on meanwhile, seeing what was committed.
  EXPECT_EQ(Count(db, "log"), 0);
  holder.Commit();
  for (auto& t : writers) t.join();
  std::vector<int> order;
  for (auto rows = db.Query("SELECT n FROM log ORDER BY rowid"); rows.Next();) order.push_back(rows[0].As<int>());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  db.Close();
}

// A writer that commits while others queue leaves its transaction open
// for them and returns once the last of them has committed the whole: its
// commit makes theirs durable too. Each keeps its own outcome.
TEST_F(SQLiteLaneTest, WritersQueuedBehindACommitShareIt) {
  DB db = OpenGrouping();
  db.Exec("CREATE TABLE log (n integer)");
  Tx holder = db.Begin();
  holder.db().Exec("INSERT INTO log (n) VALUES (0)");
  std::map<int, std::string> failed;
  std::mutex mu;
  auto write = [&](int n, const std::function<void(const DB&)>& body) {
    return [&, n, body] {
      try {
        db.Transaction(body);
      } catch (const errors::Error& e) {
        std::lock_guard lock(mu);
        failed[n] = e.Text();
      }
    };
  };
  auto insert = [](int n) { return [n](const DB& tx) { tx.Exec("INSERT INTO log (n) VALUES (?)", {n}); }; };
  auto writers = Queue(db, {
                               [&] { db.Exec("INSERT INTO log (n) VALUES (1)"); },
                               write(2, insert(2)),
                               // Rolled back: the parts before and after it stay.
                               write(3,
                                     [](const DB& tx) {
                                       tx.Exec("INSERT INTO log (n) VALUES (3)");
                                       throw errors::New("changed its mind");
                                     }),
                               // A unit of its own inside, undone alone.
                               write(4,
                                     [](const DB& tx) {
                                       tx.Exec("INSERT INTO log (n) VALUES (4)");
                                       Tx inner = tx.Begin();
                                       inner.db().Exec("INSERT INTO log (n) VALUES (40)");
                                       inner.Rollback();
                                     }),
                               [&] { db.Exec("UPDATE log SET n = n + 100 WHERE n = 1"); },
                           });
  holder.Commit();
  // Every queued writer's part was committed with the first.
  EXPECT_EQ(Count(db, "log"), 4);
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[3], "changed its mind");
  std::vector<int> rows;
  for (auto r = db.Query("SELECT n FROM log ORDER BY rowid"); r.Next();) rows.push_back(r[0].As<int>());
  EXPECT_EQ(rows, (std::vector<int>{0, 101, 2, 4}));
  EXPECT_EQ(db.PoolStats().writers_waiting, 0);
  db.Close();
}

// Every writer waits for each turn of the lane, so its holder and the
// writers queued for it run ahead of the process's other threads (queued,
// a writer sleeps; granted, it runs at once). Each goes back to the default
// policy when its turn ends, however it ends: handed on with its part,
// committed, rolled back, or given up waiting.
TEST_F(SQLiteLaneTest, TheLanesHolderAndItsQueueRunAheadOfTheOtherThreads) {
  if (!sched::testsupport::MayRunUrgent())
    GTEST_SKIP() << "this process may not raise a thread to the real-time policy";
  DB db = OpenGrouping();
  db.Exec("CREATE TABLE log (n integer)");
  EXPECT_FALSE(sched::RunsUrgent()) << "after a statement of its own";
  Tx holder = db.Begin();
  holder.db().Exec("INSERT INTO log (n) VALUES (0)");
  EXPECT_TRUE(sched::RunsUrgent()) << "the holder";

  struct Seen {
    std::atomic<pid_t> tid{0};
    bool inside = false, after = true;
  };
  std::array<Seen, 2> seen;
  // Seen by the last writer, while the others wait for its commit.
  const pid_t holder_tid = gettid();
  bool waiters_back = false;
  auto back = [](pid_t tid) { return (sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER; };
  auto writer = [&](int i) {
    return [&, i] {
      seen[i].tid = gettid();
      db.Transaction([&](const DB& tx) {
        tx.Exec("INSERT INTO log (n) VALUES (?)", {i + 1});
        seen[i].inside = sched::RunsUrgent();
        if (i == 1) {
          // The others handed the lane on just before: they are ending their
          // turns now, if not ended yet.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          // Sleeping between looks: yielding, a real-time thread would keep
          // the default policy's threads off its processor.
          while (!(waiters_back = back(holder_tid) && back(seen[0].tid)) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }
      });
      seen[i].after = sched::RunsUrgent();
    };
  };
  auto writers = Queue(db, {writer(0), writer(1)});
  for (const auto& w : seen) {
    EXPECT_EQ(sched_getscheduler(w.tid) & ~SCHED_RESET_ON_FORK, SCHED_FIFO) << "a queued writer";
  }
  holder.Commit();
  EXPECT_FALSE(sched::RunsUrgent()) << "after handing its commit on";
  for (auto& t : writers) t.join();
  EXPECT_TRUE(waiters_back) << "a writer waiting for its group's commit still ran ahead";
  for (const auto& w : seen) {
    EXPECT_TRUE(w.inside);
    EXPECT_FALSE(w.after) << "the one that handed its part on, or the one that committed the group";
  }
  EXPECT_EQ(Count(db, "log"), 3);

  EXPECT_THROW(db.Transaction([](const DB& tx) {
    tx.Exec("INSERT INTO log (n) VALUES (9)");
    throw errors::New("changed its mind");
  }),
               errors::Error);
  EXPECT_FALSE(sched::RunsUrgent()) << "after a rollback";

  DB impatient = Open(std::chrono::milliseconds(50));
  std::latch held(1), done(1);
  std::thread other([&] {
    db.Transaction([&](const DB& tx) {
      tx.Exec("INSERT INTO log (n) VALUES (10)");
      held.count_down();
      done.wait();
    });
  });
  held.wait();
  EXPECT_THROW(impatient.Exec("INSERT INTO log (n) VALUES (11)"), errors::Error);
  EXPECT_FALSE(sched::RunsUrgent()) << "after giving up its wait";
  done.count_down();
  other.join();
  impatient.Close();
  db.Close();
}

// A group's transaction can end under its parts: SQLite rolls the whole
// back on some failures of a statement. Each part in it then fails, the
// ones that had committed and were waiting included, and the writers after
// it begin a group of their own.
TEST_F(SQLiteLaneTest, EveryPartOfAGroupRolledBackFails) {
  DB db = OpenGrouping();
  db.Exec("CREATE TABLE log (n integer)");
  std::vector<std::string> outcome(4);
  auto run = [&](int n, bool end_all) {
    return [&, n, end_all] {
      try {
        db.Transaction([&](const DB& tx) {
          tx.Exec("INSERT INTO log (n) VALUES (?)", {n});
          if (end_all) tx.Exec("ROLLBACK");
        });
        outcome[n] = "committed";
      } catch (const errors::Error& e) {
        outcome[n] = e.Text();
      }
    };
  };
  Tx holder = db.Begin();
  holder.db().Exec("INSERT INTO log (n) VALUES (0)");
  auto writers = Queue(db, {run(1, false), run(2, true), run(3, false)});
  try {
    holder.Commit();
    outcome[0] = "committed";
  } catch (const errors::Error& e) {
    outcome[0] = e.Text();
  }
  for (auto& t : writers) t.join();
  const std::string lost = "the transaction this write was committed in was rolled back";
  EXPECT_EQ(outcome, (std::vector<std::string>{lost, lost, lost, "committed"}));
  EXPECT_EQ(Count(db, "log"), 1);
  db.Close();
}

// Another pool's writer cannot carry on in a group it has no connection
// of: it commits the group first, and the writers behind it go on.
TEST_F(SQLiteLaneTest, AWriterOfAnotherPoolCommitsTheOpenGroupFirst) {
  DB db = OpenGrouping();
  DB other = OpenGrouping();
  db.Exec("CREATE TABLE log (n integer)");
  Tx holder = db.Begin();
  holder.db().Exec("INSERT INTO log (n) VALUES (0)");
  std::vector<std::string> failed(2);
  auto insert = [&](const DB& pool, int n) {
    return [&, n] {
      try {
        pool.Exec("INSERT INTO log (n) VALUES (?)", {n});
      } catch (const errors::Error& e) {
        failed[n - 1] = e.Text();
      }
    };
  };
  auto writers = Queue(db, {insert(other, 1), insert(db, 2)});
  holder.Commit();
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, (std::vector<std::string>{"", ""}));
  std::vector<int> rows;
  for (auto r = db.Query("SELECT n FROM log ORDER BY rowid"); r.Next();) rows.push_back(r[0].As<int>());
  EXPECT_EQ(rows, (std::vector<int>{0, 1, 2}));
  other.Close();
  db.Close();
}

TEST_F(SQLiteLaneTest, AWaitingWriterGivesUpAtItsDeadlineOrTheBusyTimeOut) {
  DB db = Open(std::chrono::milliseconds(300));
  db.Exec("CREATE TABLE t (n integer)");
  Tx holder = db.Begin();
  holder.db().Exec("INSERT INTO t (n) VALUES (1)");

  auto waitFor = [&](const DB& handle) {
    errors::Error got;
    std::thread writer([&] {
      try {
        handle.Transaction([](const DB& tx) { tx.Exec("INSERT INTO t (n) VALUES (2)"); });
      } catch (const errors::Error& e) {
        got = e;
      }
    });
    writer.join();
    return got;
  };
  // The request's deadline: its own error, as for any statement.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(50));
  errors::Error deadline = waitFor(db.WithContext(ctx));
  EXPECT_TRUE(errors::Is(deadline, context::ErrDeadlineExceeded)) << deadline.Text();
  // Without one, the busy time-out: SQLite's own busy error.
  errors::Error busy = waitFor(db);
  const DBError* e = errors::As<DBError>(busy);
  ASSERT_NE(e, nullptr) << busy.Text();
  EXPECT_EQ(e->code(), 5) << "SQLITE_BUSY";
  EXPECT_EQ(db.PoolStats().writers_waiting, 0);

  // A thread that holds the lane is refused at once rather than waiting for
  // itself (here it would wait a minute: the other handle's time-out).
  DB patient = Open(std::chrono::minutes(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(patient.Exec("INSERT INTO t (n) VALUES (3)"), errors::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  patient.Close();
  holder.Commit();
  EXPECT_EQ(Count(db, "t"), 1);
  db.Exec("INSERT INTO t (n) VALUES (4)");
  EXPECT_EQ(Count(db, "t"), 2);
  db.Close();
}

// The log is copied back on a thread of the pool's own, not in the commits
// that fill it, and starts over while writers keep coming: without the
// copies it would hold all 24 MB written. Each insert waits for a copy
// under way to end, so that the log's size does not depend on how soon
// that thread ran (on a busy machine it lagged behind the inserts).
TEST_F(SQLiteLaneTest, TheLogIsCopiedBackOutsideTheCommitsAndStartsOver) {
  DB db = Open();
  db.Exec("CREATE TABLE t (b blob)");
  const std::string blob(200 * 1024, 'x');  // about 50 pages
  for (int i = 0; i < 120; i++) {
    db.Exec("INSERT INTO t (b) VALUES (?)", {Bytes{blob}});
    ASSERT_TRUE(kestrune::testsupport::Until([&] { return !db.PoolStats().checkpoint_pending; }));
  }
  EXPECT_GE(db.PoolStats().checkpoints, 1);
  EXPECT_LT(std::filesystem::file_size(dir_.File("lane.db") + "-wal"), 40u * blob.size());
  EXPECT_EQ(Count(db, "t"), 120);
  db.Close();
}

// Readers that never stop would keep the log in use, so that it could
// never start over: the copy lets the readers already in finish, holds new
// ones back a moment, and starts it over.
TEST_F(SQLiteLaneTest, TheLogStartsOverWhileReadersKeepComing) {
  DB db = Open();
  db.Exec("CREATE TABLE t (b blob)");
  const std::string blob(200 * 1024, 'x');  // about 50 pages
  std::atomic<bool> writing{true};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  // Each keeps its snapshot a few milliseconds, and they overlap: there is
  // hardly ever a moment without one.
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (writing.load()) {
        db.Transaction(
            [&](const DB& tx) {
              (void)Count(tx, "t");
              std::this_thread::sleep_for(std::chrono::milliseconds(3));
            },
            {.read_only = true});
        reads++;
      }
    });
  }
  while (reads.load() < 10) std::this_thread::yield();
  // The writer keeps pace with the copies, so that the log's length shows
  // whether they start it over, not how fast they are.
  for (int i = 0; i < 120; i++) {
    db.Exec("INSERT INTO t (b) VALUES (?)", {Bytes{blob}});
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         db.PoolStats().checkpoint_pending && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
  }
  writing = false;
  for (auto& r : readers) r.join();
  EXPECT_LT(std::filesystem::file_size(dir_.File("lane.db") + "-wal"), 60u * blob.size());
  EXPECT_EQ(Count(db, "t"), 120);
  db.Close();
}

// The lane's holder tells a group how its commit went while a part's
// observer is still busy being told of the part's wait: it is told without
// the mutex the holder needs.
TEST(CommitGroupTest, APartsObserverIsToldWithoutTheMutexTheCommitterNeeds) {
  detail::CommitGroup group;
  sched::testsupport::HeldUpObserver observer;
  std::thread part([&] {
    sched::SetObserver(&observer);
    group.Wait();
    sched::SetObserver(nullptr);
  });
  observer.blocked.get_future().wait();
  // Not joined by a future's end should it hang: released below either way.
  auto told = std::make_shared<std::promise<void>>();
  auto finished = told->get_future();
  std::thread([&group, told] {
    group.Finish(nullptr);
    told->set_value();
  }).detach();
  const bool in_time = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  observer.release.set_value();
  EXPECT_TRUE(in_time) << "the commit's outcome waited for the observer";
  finished.wait();
  part.join();
}

// A writer queued for the lane is waiting, not working: a pool that limits
// the tasks running at once runs others meanwhile.
TEST_F(SQLiteLaneTest, AQueuedWriterLetsItsWorkerPoolRunOtherTasks) {
  DB db = Open(std::chrono::minutes(1));
  db.Exec("CREATE TABLE t (n integer)");
  Tx holder = db.Begin();
  holder.db().Exec("INSERT INTO t (n) VALUES (1)");
  // One place and no stall watch: only a wait the pool is told of frees it.
  http::WorkerPool pool(1, 4, 1, std::chrono::hours(1));
  std::promise<void> wrote;
  std::promise<int64_t> read;
  pool.Submit([&] {
    db.Exec("INSERT INTO t (n) VALUES (2)");
    wrote.set_value();
  });
  while (db.PoolStats().writers_waiting < 1) std::this_thread::yield();
  pool.Submit([&] { read.set_value(Count(db, "t")); });
  auto seen = read.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(seen.get(), 0);
  holder.Commit();
  ASSERT_EQ(wrote.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(Count(db, "t"), 2);
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(20)));
  db.Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, SQLServerTest, ::testing::Values(Dialect::kMySQL, Dialect::kPostgres),
                         testsupport::DialectName);

class ServerAuthTest : public ::testing::TestWithParam<Dialect> {};

TEST_P(ServerAuthTest, AWrongPasswordNeverShowsInTheError) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  auto server = *testsupport::ServerFor(GetParam());
  // A password equal to the user name must show as "***" where the server
  // repeats the name; another one must not appear at all.
  for (const std::string& password : {server.user, std::string("Wr0ng-p@ss/word")}) {
    server.password = password;
    try {
      if (GetParam() == Dialect::kMySQL) {
        OpenMySQL(testsupport::MySQLOptionsFor(server, server.name));
      } else {
        OpenPostgres(testsupport::PostgresOptionsFor(server, server.name));
      }
      ADD_FAILURE() << "connected with a wrong password";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text().find(password), std::string::npos) << e.Text();
      auto* d = errors::As<DBError>(e);
      ASSERT_NE(d, nullptr);
      if (password == server.user) {
        EXPECT_NE(e.Text().find("***"), std::string::npos) << e.Text();
      }
      if (GetParam() == Dialect::kMySQL) {
        EXPECT_EQ(d->code(), 1045);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerAuthTest, ::testing::Values(Dialect::kMySQL, Dialect::kPostgres),
                         testsupport::DialectName);

TEST(SQLite, MaskSecret) {
  EXPECT_EQ(MaskSecret("a pw b pw", "pw"), "a *** b ***");
  EXPECT_EQ(MaskSecret("a pw", ""), "a pw");
}

}  // namespace
}  // namespace kestrune::platform::sql
