// On a server the kept answers and the stamp follow the server's data
// version (on PostgreSQL its snapshot; on MySQL the sum of the change
// counters that triggers raise), which moves with every commit that wrote,
// of any connection or process: a request (one connection scope) whose
// kept answers all still hold asks the server one question, and a change
// made anywhere is seen by the next request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"
#include "platform/sql/testsupport/outside.h"
#include "platform/sql/testsupport/probed_conn.h"
#include "platform/sql/testsupport/scratch.h"

namespace kestrune::platform::sql {
namespace {

using testsupport::Probe;
using testsupport::ProbedConn;

// What a signed-in request checks before its answer, as the access checks
// read it: its session's revocation, its account, its role's grants.
struct Seen {
  int64_t revoked = -1;
  std::string name;
  std::vector<std::string> grants;
  uint64_t stamp = 0;
};

// A statement run by another process, outside every pool of this one.
class Outside {
 public:
  Outside(Dialect d, const testsupport::ScratchDatabase& scratch) {
    if (d == Dialect::kPostgres) {
      postgres_.emplace(scratch);
    } else {
      mysql_.emplace(scratch);
    }
  }
  void Exec(const std::string& statement) {
    if (postgres_) {
      postgres_->Exec(statement);
    } else {
      mysql_->Exec(statement);
    }
  }

 private:
  std::optional<testsupport::OutsidePostgres> postgres_;
  std::optional<testsupport::OutsideMySQL> mysql_;
};

class ServerKeptTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    const Dialect d = GetParam();
    KESTRUNE_REQUIRE_DIALECT(d);
    scratch_.emplace(d);
    probe_ = std::make_shared<Probe>();
    detail::Connector connect =
        d == Dialect::kPostgres
            ? detail::PostgresConnector(testsupport::PostgresOptionsFor(scratch_->server(), scratch_->name()), "")
            : detail::MySQLConnector(testsupport::MySQLOptionsFor(scratch_->server(), scratch_->name()), "");
    db_ = detail::OpenPool(d, [connect, probe = probe_] { return std::make_unique<ProbedConn>(connect(), probe); }, {});
    // The default pool has a limit: the scope then keeps no connection.
    db_.SetMaxOpenConns(10);
    elsewhere_.emplace(d, *scratch_);
    db_.Exec("CREATE TABLE revoked (id text)");
    db_.Exec("CREATE TABLE accounts (id integer, name text)");
    db_.Exec("CREATE TABLE grants (role integer, perm text)");
    if (d == Dialect::kMySQL) {
      db_.Exec("CREATE TABLE changes (slot smallint PRIMARY KEY, n bigint NOT NULL)");
      db_.Exec("INSERT INTO changes (slot, n) VALUES (0, 0), (1, 0), (2, 0), (3, 0)");
      for (const char* table : {"revoked", "accounts", "grants"}) {
        for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
          db_.Exec(std::string("CREATE TRIGGER ") + table + "_" + event + " AFTER " + event + " ON " + table +
                   " FOR EACH ROW UPDATE changes SET n = n + 1 WHERE slot = CONNECTION_ID() % 4");
        }
      }
      EXPECT_FALSE(db_.Stamp()) << "nothing is kept before the counters are named";
      // A log without triggers, and a table whose name holds the log's.
      db_.Exec("CREATE TABLE journal (line text)");
      db_.Exec("CREATE TABLE journal_days (line text)");
      db_.CountChangesIn("changes", {"journal"});
    }
    db_.Exec("INSERT INTO accounts (id, name) VALUES (1, 'ada')");
    db_.Exec("INSERT INTO grants (role, perm) VALUES (1, 'read')");
  }
  void TearDown() override { db_.Close(); }

  Seen Request() {
    ConnectionScope scope(context::Background());
    const DB db = db_.WithContext(scope.Context());
    Seen s;
    s.revoked = db.QueryRowUntilChanged("SELECT COUNT(*) FROM revoked WHERE id = ?", {"s1"})->Values()[0].As<int64_t>();
    s.name = db.QueryRowUntilChanged("SELECT name FROM accounts WHERE id = ?", {1})->Values()[0].As<std::string>();
    for (const auto& row : db.QueryUntilChanged("SELECT perm FROM grants WHERE role = ? ORDER BY perm", {1})->rows) {
      s.grants.push_back(row[0].As<std::string>());
    }
    s.stamp = db.Stamp()->value;
    return s;
  }
  // Round trips so far: statements and looks at the version.
  int Trips() { return probe_->Sent() + probe_->Looks(); }
  // The server's version now, asked on a pool of its own.
  std::string Version() {
    DB other = scratch_->Open();
    const char* ask = GetParam() == Dialect::kPostgres ? "SELECT pg_current_snapshot()::text"
                                                       : "SELECT CAST(SUM(n) AS CHAR) FROM changes";
    std::string version = other.QueryRow(ask)->Values()[0].As<std::string>();
    other.Close();
    return version;
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<Probe> probe_;
  DB db_;
  std::optional<Outside> elsewhere_;  // another process
};

TEST_P(ServerKeptTest, ARequestWhoseKeptAnswersHoldAsksTheServerOnce) {
  // Asked before the first request: a commit between its readings and a
  // later look would leave the version the same from then on, with its
  // answers read before it.
  const std::string before = Version();
  const Seen cold = Request();
  const int trips = Trips();
  const Seen warm = Request();
  const int warm_trips = Trips() - trips;
  EXPECT_EQ(warm.revoked, 0);
  EXPECT_EQ(warm.name, "ada");
  EXPECT_EQ(warm.grants, std::vector<std::string>{"read"});
  // The other tests share the PostgreSQL server, and its snapshot moves
  // with their commits too: the request then reads each answer again, once.
  if (Version() == before) {
    EXPECT_EQ(warm_trips, 1) << "one look at the snapshot, no statement";
    EXPECT_EQ(warm.stamp, cold.stamp);
  } else {
    EXPECT_LE(warm_trips, 1 + 3);
  }
}

// A change made through another process is seen by the next request,
// whatever it changed; one made by this process within a request, at once.
TEST_P(ServerKeptTest, AChangeMadeAnywhereIsSeenByTheNextRequest) {
  Seen last = Request();
  struct Step {
    const char* name;
    const char* change;
    std::function<void(const Seen&)> expect;
  };
  const Step steps[] = {
      {"a revocation", "INSERT INTO revoked (id) VALUES ('s1')", [](const Seen& s) { EXPECT_EQ(s.revoked, 1); }},
      {"an account", "UPDATE accounts SET name = 'grace' WHERE id = 1",
       [](const Seen& s) { EXPECT_EQ(s.name, "grace"); }},
      {"a grant", "INSERT INTO grants (role, perm) VALUES (1, 'write')",
       [](const Seen& s) {
         EXPECT_EQ(s.grants, (std::vector<std::string>{"read", "write"}));
       }},
      {"a grant taken", "DELETE FROM grants WHERE perm = 'read'",
       [](const Seen& s) { EXPECT_EQ(s.grants, std::vector<std::string>{"write"}); }},
      {"the revocation removed", "DELETE FROM revoked", [](const Seen& s) { EXPECT_EQ(s.revoked, 0); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    elsewhere_->Exec(step.change);
    const Seen now = Request();
    step.expect(now);
    EXPECT_GT(now.stamp, last.stamp);
    last = now;
  }
  ConnectionScope scope(context::Background());
  const DB db = db_.WithContext(scope.Context());
  const uint64_t stamp = db.Stamp()->value;
  EXPECT_EQ(db.QueryRowUntilChanged("SELECT name FROM accounts WHERE id = ?", {1})->Values()[0].As<std::string>(),
            "grace");
  elsewhere_->Exec("UPDATE accounts SET name = 'edsger' WHERE id = 1");
  EXPECT_EQ(db.Stamp()->value, stamp) << "another process's change, after the request's look, waits for the next";
  db.Exec("UPDATE accounts SET name = 'barbara' WHERE id = 1");
  EXPECT_EQ(db.QueryRowUntilChanged("SELECT name FROM accounts WHERE id = ?", {1})->Values()[0].As<std::string>(),
            "barbara")
      << "this process's own write, at once";
  EXPECT_GT(db.Stamp()->value, stamp);
  db.Transaction([](const DB& tx) { tx.Exec("INSERT INTO grants (role, perm) VALUES (1, 'own')"); });
  EXPECT_EQ(db.QueryUntilChanged("SELECT perm FROM grants WHERE role = ? ORDER BY perm", {1})->rows.size(), 2u);
}

// A statement whose select list cannot carry the version (a UNION on MySQL)
// is kept under the version read just before it on its connection, and its
// rows keep their order.
TEST_P(ServerKeptTest, AStatementThatCannotCarryTheVersionIsKeptUnderTheOneReadBeforeIt) {
  const std::string both =
      "SELECT perm FROM grants WHERE role = 1 UNION SELECT name FROM accounts WHERE id = 1 ORDER BY 1 DESC";
  auto read = [&] {
    ConnectionScope scope(context::Background());
    const DB db = db_.WithContext(scope.Context());
    std::vector<std::string> out;
    for (const auto& row : db.QueryUntilChanged(both)->rows) out.push_back(row[0].As<std::string>());
    return out;
  };
  EXPECT_EQ(read(), (std::vector<std::string>{"read", "ada"}));
  const int trips = Trips();
  EXPECT_EQ(read(), (std::vector<std::string>{"read", "ada"}));
  if (GetParam() == Dialect::kMySQL) {
    EXPECT_EQ(Trips() - trips, 1) << "the look, and the kept rows";
  }
  elsewhere_->Exec("UPDATE accounts SET name = 'zuse' WHERE id = 1");
  EXPECT_EQ(read(), (std::vector<std::string>{"zuse", "read"}));
}

// On MySQL a table the counters leave out (a log) is read afresh each time,
// so a line added by another process is seen though the version stayed,
// and the scope that read it says so; another name that merely holds the
// log's is kept as any table.
TEST_P(ServerKeptTest, ALogTheCountersLeaveOutIsReadAfreshAndTheScopeSaysItReadIt) {
  if (GetParam() != Dialect::kMySQL) GTEST_SKIP() << "only MySQL counts changes by table";
  struct Case {
    std::string statement;
    bool log;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) FROM journal", true},
      {"SELECT COUNT(*) FROM `journal` WHERE line <> ''", true},
      {"SELECT (SELECT COUNT(*) FROM journal), (SELECT COUNT(*) FROM accounts)", true},
      {"SELECT COUNT(*) FROM journal_days", false},
      {"SELECT COUNT(*) FROM accounts WHERE name <> 'myjournal'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto read = [&] {
      ConnectionScope scope(context::Background());
      const DB db = db_.WithContext(scope.Context());
      const int64_t n = db.QueryRowUntilChanged(c.statement)->Values()[0].As<int64_t>();
      EXPECT_EQ(ConnectionScope::ReadUncounted(scope.Context()), c.log);
      return n;
    };
    const int64_t first = read();
    const int trips = Trips();
    const int sent = probe_->Sent();
    EXPECT_EQ(read(), first);
    if (c.log) {
      EXPECT_EQ(probe_->Sent() - sent, 1) << "the statement again";
      elsewhere_->Exec("INSERT INTO journal (line) VALUES ('x')");
      EXPECT_EQ(read(), first + 1) << "no counter moved, and the line is there";
    } else {
      EXPECT_EQ(Trips() - trips, 1) << "the look alone";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServerKeptTest, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         testsupport::DialectName);

}  // namespace
}  // namespace kestrune::platform::sql
