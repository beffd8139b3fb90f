// The server on SQLite killed outright (SIGKILL, as a crash would end it)
// while editors write: every article whose creation was answered is there
// after the crash, and the database file is intact.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/domain/localization/localization.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
namespace json = platform::json;
using tests::testsupport::ContentServer;

TEST(SQLiteDurability, KillDuringWritesLosesNoAnsweredWrite) {
  ContentServer s(sql::Dialect::kSQLite);
  ASSERT_TRUE(s.listening()) << s.log();
  auto owner = s.User("owner", "Owner");
  domain::localization::Row en;
  en.Tag = "en";
  en.IsDefault = en.Enabled = en.Confirmed = true;
  infrastructure::persistence::repositories::LocalizationRepository(s.db()).Replace(s.ctx(), 1, {en});

  constexpr int kWriters = 8;
  constexpr size_t kAnsweredBeforeKill = 120;
  std::mutex mu;
  std::condition_variable enough;
  std::vector<uint32_t> answered;
  std::atomic<bool> killed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !killed; ++n) {
        const std::string body = json::Marshal(
            json::Value(json::Object{{"title", "Crash test " + std::to_string(w) + "-" + std::to_string(n)},
                                     {"body", "<p>Written before the crash.</p>"}}));
        try {
          auto r = s.Do("POST", "/v1/article/", owner, body);
          if (r.Status != 201) continue;  // a request cut off by the kill
          const auto id = static_cast<uint32_t>(json::Parse(r.Body).Find("id")->AsNumber());
          std::lock_guard lock(mu);
          answered.push_back(id);
          enough.notify_all();
        } catch (const platform::errors::Error&) {
          // The server is gone.
        }
      }
    });
  }
  {
    std::unique_lock lock(mu);
    enough.wait(lock, [&] { return answered.size() >= kAnsweredBeforeKill; });
  }
  // Writes are still in flight when the server dies.
  s.Kill();
  killed = true;
  for (auto& t : writers) t.join();

  // Opened afresh, as the next start would.
  sql::DB after = s.scratch().Open();
  EXPECT_EQ(after.QueryRow("PRAGMA integrity_check")->Values().at(0).As<std::string>(), "ok");
  std::vector<uint32_t> missing;
  for (uint32_t id : answered) {
    auto row = after.QueryRow("SELECT count(*) FROM articles WHERE id = ? AND deleted_at IS NULL", {id});
    if ((*row)[0].As<int64_t>() != 1) missing.push_back(id);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << answered.size() << " answered creations are gone";
  EXPECT_GE(answered.size(), kAnsweredBeforeKill);
  after.Close();
}

}  // namespace
}  // namespace kestrune
