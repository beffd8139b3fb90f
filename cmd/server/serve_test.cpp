/*
 * Tests serving and stopping with real sockets, threads and signals raised in the test process
 * itself. Servers mostly listen on port 0, and the tests learn the bound port from the server or
 * from its log line. Promises and latches put the steps in a fixed order, so that a signal is
 * raised only once the capture is installed and the work to be interrupted has begun. The log is
 * captured for each test that checks it, since the logged lines and their order are part of what
 * is verified.
 */
#include "cmd/server/serve.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>

#include "api/container.h"
#include "api/pkg/validator/validator.h"
#include "api/router.h"
#include "api/testsupport/container.h"
#include "internal/infrastructure/config/settings.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/scheduler/testsupport/timers.h"
#include "platform/log/log.h"
#include "testsupport/http_client.h"

namespace kestrune::cmd::server {
namespace {

namespace http = platform::http;
namespace context = platform::context;

// Captures the process log for one test.
class LogCapture {
 public:
  // The sink may be called from the listener thread while the test reads, hence the lock around
  // the lines.
  LogCapture() {
    previous_ = platform::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The date takes 10 characters, the time 8 and the two blanks 2, which makes 20. A line
      // shorter than that would make substr throw.
      std::string_view text = line.substr(20);  // after "YYYY/MM/DD hh:mm:ss "
      if (text.ends_with('\n')) text.remove_suffix(1);
      lines_.emplace_back(text);
      cv_.notify_all();
    });
  }
  // The sink refers to this object, so the previous one must be back before the members are
  // destroyed.
  ~LogCapture() { platform::log::SetSink(previous_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (within a safety limit) until a line containing text was logged.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    // Each wake-up searches all lines so far, so a line logged before the call is found as well.
    // The result is false if the limit passes.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  platform::log::Sink previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The port named by the listening line of a server started on port 0.
int ListeningPort(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto at = line.find(" listening on :");
    if (at == std::string::npos) continue;
    // atoi stops at the comma after the number: " listening on :43121, public URL" gives 43121.
    return std::atoi(line.c_str() + at + std::string_view(" listening on :").size());
  }
  return 0;
}

infrastructure::config::Settings LocalSettings(const std::string& port) {
  infrastructure::config::Settings s;
  s.Environment = "production";
  s.Version = "v0.0.1";
  s.PublicURL = "http://localhost:" + port;
  s.Port = port;
  return s;
}

TEST(ServeUntilStopped, ASignalStopsTheRunnersThenTheServerAndFurtherSignalsAreAbsorbed) {
  LogCapture log;
  std::latch release(1);
  std::promise<void> request_started;
  auto settings = LocalSettings("0");
  // The /slow request blocks in its handler until the latch opens, which keeps one request in
  // flight while the signals arrive.
  auto server = newServer(settings, [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/slow") {
      request_started.set_value();
      release.wait();
    }
    (void)w.Write("done");
  });

  std::promise<void> listening;
  std::vector<std::string> order;
  std::mutex order_mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(what));
  };
  auto result = std::async(std::launch::async, [&] {
    return serveUntilStopped(
        *server, [&] { listening.set_value(); },
        [&](const context::Context& ctx) {
          // Returns early when the signal cancels the stop context; the minute is only an upper
          // limit.
          ctx.WaitFor(std::chrono::minutes(1));
          note("runners stopped");
        },
        settings);
  });
  // The promise is set by the recording step, which runs after Listen succeeded and therefore
  // after the signal handlers were installed. Raising a signal earlier could end the test program.
  listening.get_future().wait();
  const int port = server->Port();
  auto slow = std::async(std::launch::async, [&] { return http::testing::Do(port, "GET", "/slow"); });
  // A request in its handler proves that Serve is running, so the listening line, logged before
  // it, is already captured.
  request_started.get_future().wait();

  ASSERT_EQ(::raise(SIGTERM), 0);
  // A second signal during the shutdown changes nothing (it would end this
  // test program if it were not absorbed).
  ASSERT_EQ(::raise(SIGINT), 0);
  // Opened only after both signals, so the answer "done" shows that a running request is completed
  // rather than cut off.
  release.count_down();
  EXPECT_EQ(slow.get().Body, "done");
  EXPECT_FALSE(result.get());
  note("returned");
  // The scheduler thread is joined before serveUntilStopped returns, which fixes this order.
  EXPECT_EQ(order, (std::vector<std::string>{"runners stopped", "returned"}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Kestrune v0.0.1 (production) listening on :" + std::to_string(port) + ", public URL http://localhost:0");
  EXPECT_EQ(lines[1], "shutting down...");
}

TEST(ServeUntilStopped, AListenerFailureStopsTheRunnersAndIsReturned) {
  LogCapture log;
  // Holds a port so that the second server, bound to the same number, fails in Listen.
  http::Server holder("127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {});
  holder.Listen();
  auto settings = LocalSettings(std::to_string(holder.Port()));
  auto server = newServer(settings, [](http::ResponseWriter&, http::Request&) {});
  bool recorded = false;
  bool runners_stopped = false;
  auto err = serveUntilStopped(
      *server, [&] { recorded = true; },
      [&](const context::Context& ctx) {
        // No signal comes here: the context ends because leaving serveUntilStopped destroys the
        // signal capture, which cancels it.
        ctx.WaitFor(std::chrono::minutes(1));
        runners_stopped = true;
      },
      settings);
  EXPECT_EQ(err.Text(), "listen tcp :" + std::to_string(holder.Port()) + ": bind: address already in use");
  // Readable without a lock, because the thread that wrote it has been joined.
  EXPECT_TRUE(runners_stopped);
  EXPECT_FALSE(recorded);
  // A failed Listen returns before the listening line, and the result is handed back without
  // calling shutdown, so neither line appears.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ServeUntilStopped, ARunningInfoFailureOnlyWarns) {
  LogCapture log;
  auto settings = LocalSettings("0");
  auto server = newServer(settings, [](http::ResponseWriter& w, http::Request&) { (void)w.Write("up"); });
  std::promise<void> listening;
  auto result = std::async(std::launch::async, [&] {
    return serveUntilStopped(
        *server,
        [&] {
          // Set before the throw, so the test goes on although the recording fails.
          listening.set_value();
          throw platform::errors::New("open data/update-running.json: permission denied");
        },
        nullptr, settings);
  });
  listening.get_future().wait();
  // An answer means that Serve was reached, and thus that the warning and the listening line have
  // both been logged.
  EXPECT_EQ(http::testing::Do(server->Port(), "GET", "/").Body, "up");
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_FALSE(result.get());
  auto lines = log.Lines();
  // The shutdown line follows as a third, so only a minimum is asked for.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "WARNING: could not write the running-version file: open data/update-running.json: permission denied");
  EXPECT_TRUE(lines[1].starts_with("Kestrune v0.0.1 (production) listening on :"));
}

// The scheduled publishing job: the first call lasts until the runner's
// context ends.
class PublishingUntilStopped : public infrastructure::scheduler::ArticleJob {
 public:
  // Keeps a reference to the promise, which must outlive the job.
  PublishingUntilStopped(std::function<void(std::string)> note, std::promise<void>& started)
      : note_(std::move(note)), started_(started) {}
  domain::article::ScheduleRunResult Tick(const context::Context& ctx, platform::timeutil::Time) override {
    // A promise can be set only once, so a second Tick would throw here.
    started_.set_value();
    ctx.WaitFor(std::chrono::minutes(1));
    note_("publishing job returned");
    return {};
  }

 private:
  std::function<void(std::string)> note_;
  std::promise<void>& started_;
};

TEST(ServeContainer, SIGTERMStopsTheRunnersBeforeTheDatabaseIsClosed) {
  LogCapture log;
  api::testsupport::TestContainer wired([&](infrastructure::config::Settings& s) { s.Port = "0"; });
  std::vector<std::string> order;
  std::mutex order_mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(what));
  };
  auto timers = std::make_shared<infrastructure::scheduler::testsupport::ManualTimers>(
      platform::timeutil::Time::FromCivil(2025, 6, 1, 12, 0, 0));
  std::promise<void> started;
  // Replaces the runner before serving starts, with timers that the test moves forward by hand.
  wired.useCases().ArticleScheduler = infrastructure::scheduler::NewSystemArticleRunner(
      std::make_shared<PublishingUntilStopped>(note, started), nullptr, timers);
  api::Container container = wired.container;
  int liveTimersAtClose = -1;
  // Wraps the original close function to record the moment it runs. The init capture copies that
  // function now, so clearing the member below does not affect it.
  container.close = [&, close = wired.container.close] {
    liveTimersAtClose = timers->Live();
    note("database closed");
    close();
  };
  wired.container.close = nullptr;  // closed above, once

  auto serving = std::async(std::launch::async, [&] { serveContainer(wired.settings, container); });
  // serveContainer builds the server itself and does not expose it, so the port has to come from
  // the log.
  ASSERT_TRUE(log.WaitFor("listening on"));
  const int port = ListeningPort(log.Lines());
  ASSERT_NE(port, 0);
  EXPECT_EQ(http::testing::Do(port, "GET", "/healthz").Body, "ok");
  timers->Advance(std::chrono::seconds(5));  // the first run of scheduled publishing
  // Without this wait the signal could arrive before the job runs, and its entry would be missing
  // from the order.
  started.get_future().wait();
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Rethrows whatever serveContainer threw, so a failed stop fails the test.
  serving.get();

  EXPECT_EQ(order, (std::vector<std::string>{"publishing job returned", "database closed"}));
  EXPECT_EQ(liveTimersAtClose, 0) << "the runner had returned and stopped its timers";
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "shutting down...");
}

// A request is tried on the thread that read it only where an answer can be
// kept: on PostgreSQL and MariaDB the try would unwind at its first
// statement and start over on a worker, every time.
class TriedAtOnce : public ::testing::TestWithParam<std::string> {};

TEST_P(TriedAtOnce, OnlyWhereTheDatabaseKeepsAnswers) {
  namespace dbtesting = infrastructure::persistence::database::testing;
  // Declared before the container, so it is destroyed after it.
  auto db = dbtesting::TestDatabase::Open(GetParam());
  if (!db) GTEST_SKIP() << GetParam() << " is not configured";
  api::testsupport::TestContainer wired([&](infrastructure::config::Settings& s) {
    s.Port = "0";
    // SQLite keeps the database settings TestContainer made; the other dialects are pointed at the
    // opened test database.
    if (GetParam() == "sqlite") return;
    s.Database.Driver = GetParam();
    s.Database.Host = db->account().host;
    s.Database.Port = db->account().port;
    s.Database.User = db->account().user;
    s.Database.Password = db->account().password;
    s.Database.Name = db->name();
    s.Database.TLS = "false";
    s.Database.SSLMode = "disable";
  });
  api::pkg::validator::InitValidator();
  http::Router root = api::InitRoutes(wired.useCases(), wired.settings);
  // Built directly rather than through serveContainer, so that the server's statistics can be
  // read.
  auto server = newServer(wired.settings, root.Handler(), root, wired.container.keepsAnswers);
  server->Listen();
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(http::testing::Do(server->Port(), "GET", "/v1/article/").Status, 200);
  // With keepsAnswers set, both requests are tried and the count is 2; otherwise newServer
  // installs no Attempt function and it stays 0.
  EXPECT_EQ(server->Stats().Tried, GetParam() == "sqlite" ? 2 : 0);
  // Ends Serve in the other thread, which must then return without an error.
  server->Close();
  EXPECT_FALSE(serving.get());
}

INSTANTIATE_TEST_SUITE_P(Dialects, TriedAtOnce,
                         ::testing::ValuesIn(infrastructure::persistence::database::testing::AllDialects()),
                         [](const auto& info) { return info.param; });

TEST(CloseDatabase, LogsAFailureWithoutThrowing) {
  LogCapture log;
  closeDatabase([] { throw platform::errors::New("database is locked"); });
  // An empty function returns at once, so the log holds just the one line from the call above.
  closeDatabase(nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"error closing database: database is locked"});
}

}  // namespace
}  // namespace kestrune::cmd::server
