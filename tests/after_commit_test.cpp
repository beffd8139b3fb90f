// What belongs to a committed write outlives its request, on each database:
// a client sends an article edit (or a creation) and closes its socket at
// once, while the server is still storing the activity event; the event, the
// version the history keeps of it and the delivery queued for a webhook all
// exist afterwards.
//
// The client must be gone while that work runs, not before the write (then
// nothing is written at all) and not after it. So the test holds the work up:
// on MariaDB and PostgreSQL its own transaction locks the activity table, the
// server's insert waits for it, and the socket closes while it waits; SQLite
// has no lock that stops one insert and not the write before it, so a trigger
// makes each insert of an event long enough for the close to land inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/infrastructure/persistence/repositories/webhook_repository.h"
#include "platform/json/json.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace json = platform::json;
namespace httptest = platform::http::testing;
namespace sql = platform::sql;
using platform::sql::Dialect;
using Server = tests::testsupport::ContentServer;

// A bound on the waits below, not a measurement: each one normally ends in
// milliseconds.
constexpr std::chrono::seconds kBound{40};

// Polls the database until done holds, for at most kBound.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int64_t count(const sql::DB& db, std::string_view query, std::initializer_list<sql::Value> args) {
  return db.QueryRow(query, args)->Values().at(0).As<int64_t>();
}

// Holds up every insert of an activity event while it lives (see the top).
class EventInsertsHeld {
 public:
  explicit EventInsertsHeld(const sql::DB& db) : db_(db) {
    switch (db.dialect()) {
      case Dialect::kPostgres:
        holder_.emplace(db.Begin());
        holder_->db().Exec("LOCK TABLE audit_events IN SHARE MODE");
        break;
      case Dialect::kMySQL:
        // Every row and the gap after the last (gaps are locked under
        // repeatable read): an insert has to wait.
        holder_.emplace(db.Begin(sql::TxOptions{.isolation = sql::Isolation::kRepeatableRead}));
        holder_->db().Query("SELECT id FROM audit_events FOR UPDATE");
        break;
      case Dialect::kSQLite: {
        // 300 rows, so each insert of an event walks 27 million triples
        // first: about a second, against the milliseconds the close takes.
        db.Exec("CREATE TABLE slow_rows (n integer)");
        std::string values = "(0)";
        for (int i = 1; i < 300; ++i) values += ", (" + std::to_string(i) + ")";
        db.Exec("INSERT INTO slow_rows (n) VALUES " + values);
        db.Exec(
            "CREATE TRIGGER slow_events BEFORE INSERT ON audit_events BEGIN "
            "SELECT count(*) FROM slow_rows a, slow_rows b, slow_rows c WHERE a.n + b.n + c.n < 0; END");
        break;
      }
    }
  }
  ~EventInsertsHeld() { Release(); }

  // Whether the server's insert of an event is waiting for the lock (on
  // SQLite: always; the trigger does the holding).
  bool ServerWaits() const {
    switch (db_.dialect()) {
      case Dialect::kPostgres:
        return count(db_,
                     "SELECT COUNT(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                     "AND wait_event_type = 'Lock' AND query LIKE 'INSERT INTO audit_events%'",
                     {}) > 0;
      case Dialect::kMySQL:
        return count(db_,
                     "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                     "AND INFO LIKE 'INSERT INTO audit_events%'",
                     {}) > 0;
      case Dialect::kSQLite:
        break;
    }
    return true;
  }

  // The trigger stays: dropping it would wait for the very insert it slows.
  void Release() {
    if (holder_) {
      holder_->Rollback();
      holder_.reset();
    }
  }

 private:
  const sql::DB& db_;
  std::optional<sql::Tx> holder_;
};

class AfterCommit : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    server_.emplace(GetParam());
    ASSERT_TRUE(server_->listening()) << server_->log();
    admin_ = server_->User("admin", "Admin", "Ada Admin");
    domain::webhook::Webhook w;
    w.Name = "receiver";
    w.URL = "https://receiver.example.test/hook";
    w.Events = {"article.created", "article.updated"};
    w.Secret = "whsec_0123456789abcdef0123456789abcdef";
    w.Enabled = true;
    w.CreatedBy = admin_.id;
    w.CreatedAt = w.UpdatedAt = platform::timeutil::Now();
    infrastructure::persistence::repositories::WebhookRepository(db()).Create(server_->ctx(), w);
  }

  const sql::DB& db() const { return server_->db(); }

  // Sends the request on a connection of its own and closes it, without
  // waiting for an answer, once committed says the write is in.
  void sendAndLeave(std::string_view method, std::string_view target, std::string_view body,
                    const std::function<bool()>& committed) {
    EventInsertsHeld held(db());
    httptest::Conn c(server_->port());
    ASSERT_TRUE(c.Send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                       admin_.session + "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + std::string(body)));
    ASSERT_TRUE(eventually(committed)) << server_->log();
    ASSERT_TRUE(eventually([&] { return held.ServerWaits(); })) << server_->log();
    c.Close();
    // Ask the server for something on another connection, so that it has
    // had its chance to see the first one go before the insert may go on.
    EXPECT_EQ(httptest::Do(server_->port(), "GET", "/healthz").Status, 200);
    held.Release();
  }

  // Waits for the event, the version and the queued delivery of an article.
  void expectKept(uint32_t article, std::string_view action, uint32_t version, std::string_view webhookEvent) {
    const std::string id = std::to_string(article);
    struct Kept {
      std::string what;
      std::function<int64_t()> stored;
    } kept[] = {
        {std::string(action) + " event",
         [&] {
           return count(db(),
                        "SELECT COUNT(*) FROM audit_events WHERE action = ? AND target_type = 'article' "
                        "AND target_id = ? AND outcome = 'success'",
                        {action, id});
         }},
        {"version " + std::to_string(version),
         [&] {
           return count(db(),
                        "SELECT COUNT(*) FROM history_versions WHERE subject_kind = 'article' AND subject_id = ? "
                        "AND number = ?",
                        {article, version});
         }},
        {std::string(webhookEvent) + " delivery",
         [&] { return count(db(), "SELECT COUNT(*) FROM webhook_deliveries WHERE event = ?", {webhookEvent}); }},
    };
    for (const auto& k : kept) {
      EXPECT_TRUE(eventually([&] { return k.stored() == 1; })) << "no " << k.what << "\n" << server_->log();
    }
  }

  std::optional<Server> server_;
  Server::Person admin_;
};

TEST_P(AfterCommit, AnEditWhoseClientLeftKeepsItsEventVersionAndDelivery) {
  auto created = server_->Do("POST", "/v1/article/", admin_, R"({"title":"Before","body":"<p>one</p>"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  const auto article = static_cast<uint32_t>(json::Parse(created.Body).Find("id")->AsNumber());
  expectKept(article, "article.create", 1, "article.created");

  sendAndLeave("PATCH", "/v1/article/" + std::to_string(article), R"({"title":"Edited by a client that left"})", [&] {
    return count(db(), "SELECT COUNT(*) FROM articles WHERE id = ? AND title = ?",
                 {article, "Edited by a client that left"}) == 1;
  });
  expectKept(article, "article.edit", 2, "article.updated");
}

TEST_P(AfterCommit, ACreationWhoseClientLeftKeepsItsEventVersionAndDelivery) {
  constexpr std::string_view kTitle = "Created by a client that left";
  sendAndLeave("POST", "/v1/article/", R"({"title":"Created by a client that left","body":"<p>one</p>"})",
               [&] { return count(db(), "SELECT COUNT(*) FROM articles WHERE title = ?", {kTitle}) == 1; });
  auto row = db().QueryRow("SELECT id FROM articles WHERE title = ?", {kTitle});
  ASSERT_TRUE(row);
  expectKept(row->Values().at(0).As<uint32_t>(), "article.create", 1, "article.created");
}

INSTANTIATE_TEST_SUITE_P(Dialects, AfterCommit, platform::sql::testsupport::AllDialects(),
                         platform::sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
