// The background mail: a fixed set of senders behind one bounded queue, and a
// stop that drains the queue or, once its time is up, abandons what is left.
// The senders are held on a gate the test opens, so every figure below is
// reached by events, not by waiting for time to pass.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/infrastructure/mailer/mailer.h"
#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "platform/log/log.h"
#include "platform/random/random.h"

namespace kestrune::infrastructure::mailer {
namespace {

using testsupport::MailServer;

// The dispatchers' sender threads of this process, as the kernel lists
// them (by the name each sender gives itself).
int senderThreads() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "mail sender") ++n;
  }
  ::closedir(d);
  return n;
}

// The process log while it lives, from any thread.
class LogCapture {
 public:
  LogCapture()
      : old_(platform::log::SetSink([this](std::string_view l) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(l.substr(l.find(' ', 11) + 1));
          cv_.notify_all();
        })) {}
  ~LogCapture() { platform::log::SetSink(old_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  platform::log::Sink old_;
};

// Jobs that report when they begin and then wait until the test opens the
// gate; each counts itself when it ends.
class Gate {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      threads_.insert(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++ended_;
      cv_.notify_all();
    };
  }
  void waitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void waitEnded(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  size_t threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, ended_ = 0;
  bool open_ = false;
  std::set<std::thread::id> threads_;
};

const std::string kFull = "error when queueing a background mail job: the mail queue is full (2 jobs waiting)\n";
const std::string kStopped = "error when queueing a background mail job: the mail dispatcher has stopped\n";

TEST(AsyncDispatcher, ABurstOfAThousandJobsKeepsTheSendersAtTheBound) {
  constexpr int kJobs = 1000;
  ASSERT_EQ(senderThreads(), 0);
  Gate gate;
  {
    // Room for the whole burst: only the senders are bounded here.
    AsyncDispatcher d(DispatcherOptions{.QueueCapacity = kJobs});
    ASSERT_EQ(d.options().Senders, 4);
    for (int i = 0; i < kJobs; ++i) d.Dispatch(gate.job());
    // Every sender holds a job at the gate: none is idle, none more starts.
    gate.waitEntered(4);
    EXPECT_EQ(d.SenderThreads(), 4);
    EXPECT_EQ(senderThreads(), 4);
    EXPECT_EQ(gate.entered(), 4);
    gate.open();
    d.Stop(context::Background());
    EXPECT_EQ(gate.ended(), kJobs);
    EXPECT_EQ(gate.threads(), 4u);
    EXPECT_EQ(d.SenderThreads(), 4);
  }
  EXPECT_EQ(senderThreads(), 0);
}

TEST(AsyncDispatcher, AFullQueueRefusesTheJobWithOneLoggedLine) {
  LogCapture log;
  Gate gate;
  AsyncDispatcher d(DispatcherOptions{.Senders = 1, .QueueCapacity = 2});
  d.Dispatch(gate.job());
  gate.waitEntered(1);
  d.Dispatch(gate.job());
  d.Dispatch(gate.job());
  std::atomic<bool> ran{false};
  d.Dispatch([&] { ran = true; });  // a third waiting job: no room
  EXPECT_EQ(log.lines(), std::vector<std::string>{kFull});
  gate.open();
  d.Stop(context::Background());
  EXPECT_EQ(gate.ended(), 3);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(d.SenderThreads(), 1);
}

TEST(AsyncDispatcher, AStopDrainsTheQueueAndEndsTheSenders) {
  Gate gate;
  AsyncDispatcher d(DispatcherOptions{.Senders = 2});
  for (int i = 0; i < 5; ++i) d.Dispatch(gate.job());
  gate.waitEntered(2);
  // The stop waits for the queue however long the jobs take: the gate is
  // opened only once the stop is under way, which a job refused as too late
  // shows.
  auto [until, cancel] = context::WithCancel(context::Background());
  LogCapture log;
  std::thread stopping([&, until = until] { d.Stop(until); });
  const auto refusedAsLate = [&] {
    for (const auto& line : log.lines()) {
      if (line == kStopped) return true;
    }
    return false;
  };
  while (!refusedAsLate()) {
    d.Dispatch([] {});
    std::this_thread::yield();
  }
  EXPECT_EQ(gate.ended(), 0);
  gate.open();
  stopping.join();
  EXPECT_EQ(gate.ended(), 5);
  EXPECT_EQ(senderThreads(), 0);  // joined by the stop
  cancel();
}

TEST(AsyncDispatcher, AStopWhoseTimeIsUpAbandonsTheJobsNotStarted) {
  LogCapture log;
  Gate gate;
  std::atomic<int> ran{0};
  auto d = std::make_unique<AsyncDispatcher>(DispatcherOptions{.Senders = 1});
  d->Dispatch(gate.job());
  gate.waitEntered(1);
  for (int i = 0; i < 3; ++i) d->Dispatch([&] { ran.fetch_add(1); });
  auto [until, cancel] = context::WithCancel(context::Background());
  cancel();  // the stop time is over before the stop begins
  d->Stop(until);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error when stopping the mail dispatcher: 3 mail jobs were abandoned before they "
                                     "were sent\n"});
  d->Dispatch([&] { ran.fetch_add(1); });
  EXPECT_EQ(log.lines().back(), kStopped);
  // The job under way is not cut off: it ends on its own, after the stop
  // and after the dispatcher is gone.
  d.reset();
  EXPECT_EQ(gate.ended(), 0);
  gate.open();
  gate.waitEnded(1);
  EXPECT_EQ(ran.load(), 0);
  // Its thread then ends by itself (and leaves no sender to the next test).
  while (senderThreads() > 0) std::this_thread::yield();
}

TEST(AsyncDispatcher, AJobThatFailsIsLoggedAndTheProcessGoesOn) {
  LogCapture log;
  AsyncDispatcher d(DispatcherOptions{.Senders = 1});
  d.Dispatch([] { throw std::runtime_error("smtp went away"); });
  d.Dispatch([] { throw errors::New("no route to host"); });
  std::atomic<bool> ran{false};
  d.Dispatch([&] { ran = true; });
  d.Stop(context::Background());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"panic in a background mail job: smtp went away\n",
                                                   "panic in a background mail job: no route to host\n"}));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(d.SenderThreads(), 1);
}

TEST(AsyncDispatcher, GoingAwayWaitsForTheJobsStillRunning) {
  constexpr int kJobs = 20;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> finished{0};
  auto d = std::make_unique<AsyncDispatcher>();
  for (int i = 0; i < kJobs; ++i) {
    d->Dispatch([started, &finished] {
      started.wait();
      finished.fetch_add(1);
    });
  }
  go.set_value();
  d.reset();
  EXPECT_EQ(finished.load(), kJobs);
}

// Real mails through the real transport: two senders work through a burst,
// and the stop lets every one of them reach the server.
TEST(AsyncDispatcher, DispatchedMailsReachTheMailServerBeforeTheStopReturns) {
  auto srv = MailServer::FromEnv();
  if (!srv) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  config::SmtpSettings s;
  s.Host = srv->host;
  s.Port = srv->starttlsPort;
  s.Login = srv->user;
  s.Password = srv->password;
  s.Sender = "robot@mail.example.com";
  std::shared_ptr<MailRepository> mail = NewMailRepository({WithTLSConfig(srv->trust())}, s);
  LogCapture log;
  AsyncDispatcher d(DispatcherOptions{.Senders = 2});
  std::vector<std::string> receivers;
  for (int i = 0; i < 12; ++i) {
    receivers.push_back("notice-" + platform::random::Hex(6) + "@example.com");
    d.Dispatch([mail, to = receivers.back()] {
      mail->Send(context::Background(), to, "account-deleted", {{"Host", "https://cms.example.com"}});
    });
  }
  d.Stop(context::Background());
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_LE(d.SenderThreads(), 2);
  for (const auto& to : receivers) EXPECT_TRUE(srv->For(to)) << to;
}

}  // namespace
}  // namespace kestrune::infrastructure::mailer
