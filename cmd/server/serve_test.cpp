#include "cmd/server/serve.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <latch>
#include <mutex>

#include "internal/infrastructure/config/settings.h"
#include "platform/http/testclient.h"
#include "platform/log/log.h"

namespace kestrune::cmd::server {
namespace {

namespace http = platform::http;
namespace context = platform::context;

// Captures the process log for one test.
class LogCapture {
 public:
  LogCapture() {
    previous_ = platform::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string_view text = line.substr(20);  // after "YYYY/MM/DD hh:mm:ss "
      if (text.ends_with('\n')) text.remove_suffix(1);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() { platform::log::SetSink(previous_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  platform::log::Sink previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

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
  // Bind on a free port first, to learn it, through a throwaway server.
  int port;
  {
    http::Server probe("127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {});
    probe.Listen();
    port = probe.Port();
  }
  auto settings = LocalSettings(std::to_string(port));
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
          ctx.WaitFor(std::chrono::minutes(1));
          note("runners stopped");
        },
        settings);
  });
  listening.get_future().wait();
  auto slow = std::async(std::launch::async, [&] { return http::testing::Do(port, "GET", "/slow"); });
  request_started.get_future().wait();

  ASSERT_EQ(::raise(SIGTERM), 0);
  // A second signal during the shutdown changes nothing (it would end this
  // test program if it were not absorbed).
  ASSERT_EQ(::raise(SIGINT), 0);
  release.count_down();
  EXPECT_EQ(slow.get().Body, "done");
  EXPECT_FALSE(result.get());
  note("returned");
  EXPECT_EQ(order, (std::vector<std::string>{"runners stopped", "returned"}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Kestrune v0.0.1 (production) listening on :" + std::to_string(port) +
                          ", public URL http://localhost:" + std::to_string(port));
  EXPECT_EQ(lines[1], "shutting down...");
}

TEST(ServeUntilStopped, AListenerFailureStopsTheRunnersAndIsReturned) {
  LogCapture log;
  http::Server holder("127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {});
  holder.Listen();
  auto settings = LocalSettings(std::to_string(holder.Port()));
  auto server = newServer(settings, [](http::ResponseWriter&, http::Request&) {});
  bool recorded = false;
  bool runners_stopped = false;
  auto err = serveUntilStopped(
      *server, [&] { recorded = true; },
      [&](const context::Context& ctx) {
        ctx.WaitFor(std::chrono::minutes(1));
        runners_stopped = true;
      },
      settings);
  EXPECT_EQ(err.Text(), "listen tcp :" + std::to_string(holder.Port()) + ": bind: address already in use");
  EXPECT_TRUE(runners_stopped);
  EXPECT_FALSE(recorded);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ServeUntilStopped, ARunningInfoFailureOnlyWarns) {
  LogCapture log;
  int port;
  {
    http::Server probe("127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {});
    probe.Listen();
    port = probe.Port();
  }
  auto settings = LocalSettings(std::to_string(port));
  auto server = newServer(settings, [](http::ResponseWriter& w, http::Request&) { (void)w.Write("up"); });
  std::promise<void> listening;
  auto result = std::async(std::launch::async, [&] {
    return serveUntilStopped(
        *server,
        [&] {
          listening.set_value();
          throw platform::errors::New("open data/update-running.json: permission denied");
        },
        nullptr, settings);
  });
  listening.get_future().wait();
  EXPECT_EQ(http::testing::Do(port, "GET", "/").Body, "up");
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_FALSE(result.get());
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "WARNING: could not write the running-version file: open data/update-running.json: permission denied");
  EXPECT_TRUE(lines[1].starts_with("Kestrune v0.0.1 (production) listening on :"));
}

TEST(CloseDatabase, LogsAFailureWithoutThrowing) {
  LogCapture log;
  closeDatabase([] { throw platform::errors::New("database is locked"); });
  closeDatabase(nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"error closing database: database is locked"});
}

}  // namespace
}  // namespace kestrune::cmd::server
