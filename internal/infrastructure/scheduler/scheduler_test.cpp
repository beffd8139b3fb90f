/*
 * Checks the runners, their adapters and the system timers, nearly all on hand-driven time. Fake
 * jobs record their calls in a Calls, Lines collects the log, and Running drives Runner::Run on a
 * second thread while the test advances manual timers or sends on channels. The order matters:
 * cause a tick, wait for the call, stop the runner, then read the log. A line is written after the
 * job has returned, so reading before the thread is joined could miss the last one. The last test
 * alone uses real timers.
 */
#include "internal/infrastructure/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/infrastructure/scheduler/testsupport/timers.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::scheduler {
namespace {

namespace errors = platform::errors;
using testsupport::ManualTimers;
using timeutil::Duration;
using timeutil::Time;
using namespace std::chrono_literals;

// A fixed instant, so the expected call times can be computed exactly.
const Time kStart = Time::FromCivil(2025, 6, 1, 12, 0, 0);

// What the jobs were asked and when; during runs inside every call (to block
// or to fail).
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Time> at;
  // Read without the lock, so it has to be set before the runner's thread starts.
  std::function<void(const context::Context&, size_t call)> during;

  void Note(const context::Context& ctx, Time now) {
    // The number of this call, counted from 1 and fixed under the lock, so that a hook can treat
    // the first call differently.
    size_t n;
    {
      // The lock covers just the recording. Held across the hook, it would block WaitFor and Times
      // for as long as a hook keeps the job waiting.
      std::lock_guard lock(mu);
      at.push_back(now);
      n = at.size();
    }
    cv.notify_all();
    // The call is recorded before the hook runs, so a call that throws or blocks still counts for
    // WaitFor.
    if (during) during(ctx, n);
  }
  // A safety limit only: the wait ends as soon as the calls are there.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so calls that came before the wait are seen as
    // well. The result is false if the limit passes first, and the tests assert on it.
    return cv.wait_for(lock, 30s, [&] { return at.size() >= n; });
  }
  std::vector<Time> Times() {
    std::lock_guard lock(mu);
    return at;
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so a Lines must outlive the runner's
  // thread. The tests declare it before their Running, which is destroyed first.
  Logger logger() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      // Copies the text, because the view points into a string the runner builds just for the
      // call.
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

struct PurgeJob : Job {
  Calls& calls;
  PurgeTick result;
  PurgeJob(Calls& c, PurgeTick r) : calls(c), result(r) {}
  PurgeTick Tick(const context::Context& ctx, Time now) override {
    // Comes before the return, so a hook that throws replaces the prepared result, as a failing
    // job would.
    calls.Note(ctx, now);
    return result;
  }
};
struct ActivityJob : CleanupJob {
  Calls& calls;
  CleanupTick result;
  ActivityJob(Calls& c, CleanupTick r) : calls(c), result(r) {}
  CleanupTick Tick(Time now) override {
    // This interface passes no context, so the hook gets the background one and cannot learn from
    // it that the runner was stopped.
    calls.Note(context::Background(), now);
    return result;
  }
};
struct RetentionJobOf : RetentionJob {
  Calls& calls;
  domain::retention::Result result;
  RetentionJobOf(Calls& c, domain::retention::Result r) : calls(c), result(r) {}
  domain::retention::Result Tick(Time now) override {
    calls.Note(context::Background(), now);
    return result;
  }
};
struct PublishJob : ArticleJob {
  Calls& calls;
  domain::article::ScheduleRunResult result;
  PublishJob(Calls& c, domain::article::ScheduleRunResult r) : calls(c), result(r) {}
  domain::article::ScheduleRunResult Tick(const context::Context& ctx, Time now) override {
    calls.Note(ctx, now);
    return result;
  }
};
struct HistoryJobOf : HistoryJob {
  Calls& calls;
  domain::history::CleanupResult result;
  HistoryJobOf(Calls& c, domain::history::CleanupResult r) : calls(c), result(r) {}
  domain::history::CleanupResult Tick(Time now) override {
    calls.Note(context::Background(), now);
    return result;
  }
};
struct DeliverJob : WebhookJob {
  Calls& calls;
  domain::webhook::RunResult result;
  DeliverJob(Calls& c, domain::webhook::RunResult r) : calls(c), result(r) {}
  domain::webhook::RunResult Tick(const context::Context& ctx, Time now) override {
    calls.Note(ctx, now);
    return result;
  }
};
struct MetadataJob : MetadataCleanupJob {
  Calls& calls;
  MetadataCleanupTick result;
  MetadataJob(Calls& c, MetadataCleanupTick r) : calls(c), result(r) {}
  MetadataCleanupTick Tick(const context::Context& ctx, Time now) override {
    calls.Note(ctx, now);
    return result;
  }
};

// Run on a thread of its own, ended by Stop (or at the end of the test).
class Running {
 public:
  explicit Running(std::shared_ptr<Runner> r) : runner_(std::move(r)) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // Structured bindings are local names, so both halves are copied into members, and before the
    // thread starts, since the thread reads ctx_.
    ctx_ = ctx;
    cancel_ = cancel;
    // The thread works through this pointer, so the object has to stay where it is until the join.
    thread_ = std::thread([this] { runner_->Run(ctx_); });
  }
  // A failed ASSERT leaves the test early. Joining here keeps std::thread from being destroyed
  // while joinable, which would end the whole process.
  ~Running() { Stop(); }
  void Stop() {
    cancel_();
    // Makes a second Stop harmless: after an explicit Stop the destructor comes here again and
    // finds nothing to join.
    if (thread_.joinable()) thread_.join();
  }
  void Cancel() { cancel_(); }

 private:
  std::shared_ptr<Runner> runner_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::thread thread_;
};

// Runs all seven system runners through one schedule and checks label, call times, log lines and
// the release of the timers.
TEST(SystemRunners, FirstRunAtTheDelayThenEveryPeriodFromBuilding) {
  using Build = std::function<std::shared_ptr<Runner>(Calls&, Logger, const std::shared_ptr<Timers>&)>;
  struct Case {
    std::string label;
    Duration period;
    Duration delay;
    Build build;
    std::string summary;  // of the job's result below
  };
  std::vector<Case> cases = {
      {"automatic purge", 1h, 60s,
       [](Calls& c, Logger l, const std::shared_ptr<Timers>& t) {
         // Different values for the first three printed counts reveal a swapped field. The leading
         // 0 belongs to a count the summary leaves out.
         return NewSystemRunner(std::make_shared<PurgeJob>(c, PurgeTick{{0, 1, 2, 3, 0, 0, 0}, true}), l, t);
       },
       "groups_purged=1 merged=2 articles_updated=3 failed_groups=0"},
      {"activity cleanup", 1h, 60s,
       [](Calls& c, Logger l, const std::shared_ptr<Timers>& t) {
         // Zero removed with the flag set: the line has to appear because the cleanup ran, not
         // because of its count.
         return NewSystemCleanupRunner(std::make_shared<ActivityJob>(c, CleanupTick{{0}, true}), l, t);
       },
       "removed=0"},
      {"personal data retention", 1h, 60s,
       [](Calls& c, Logger l, const std::shared_ptr<Timers>& t) {
         return NewSystemRetentionRunner(std::make_shared<RetentionJobOf>(c, domain::retention::Result{1, 2, 3}), l, t);
       },
       "revoked_sessions=1 unverified_users=2 invites=3"},
      {"scheduled publishing", 60s, 5s,
       [](Calls& c, Logger l, const std::shared_ptr<Timers>& t) {
         return NewSystemArticleRunner(std::make_shared<PublishJob>(c, domain::article::ScheduleRunResult{2, 1}), l, t);
       },
       "published=2 failed=1"},
      {"history cleanup", 1h, 60s,
       [](Calls& c, Logger l, const std::shared_ptr<Timers>& t) {
         return NewSystemHistoryRunner(std::make_shared<HistoryJobOf>(c, domain::history::CleanupResult{4}), l, t);
       },
       "removed=4"},
      {"webhook deliveries", 5s, 5s,
       [](Calls& c, Logger l, const std::shared_ptr<Timers>& t) {
         // 3 succeeded and 2 failed have to come out as the single sum 5.
         return NewSystemWebhookRunner(std::make_shared<DeliverJob>(c, domain::webhook::RunResult{3, 2}), l, t);
       },
       "attempts=5"},
      {"stored image metadata cleanup", 1h, 60s,
       [](Calls& c, Logger l, const std::shared_ptr<Timers>& t) {
         return NewSystemMetadataCleanupRunner(std::make_shared<MetadataJob>(c, MetadataCleanupTick{{6, 1}, true}), l,
                                               t);
       },
       "cleaned=6 failed=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto timers = std::make_shared<ManualTimers>(kStart);
    Calls calls;
    Lines lines;
    auto runner = c.build(calls, lines.logger(), timers);
    EXPECT_EQ(runner->Label(), c.label);
    // The ticker and the one-shot startup timer, both live before Run is called.
    EXPECT_EQ(timers->Live(), 2);

    // The timers count from building: time that passes before Run counts.
    timers->Advance(c.delay - 1ns);
    Running running(runner);
    // The clock stands one nanosecond short of the delay, so neither timer may have fired.
    EXPECT_TRUE(timers->Firings().empty());

    // The first run at the delay (for the webhook runner the ticker fires at
    // the same moment, so the job runs twice in a row), then one run each
    // period: the delay, one period, two periods.
    std::vector<Duration> due = {c.delay, c.period, 2 * c.period};
    // Grows along with the schedule. For an hourly runner the due times are 60 s, 1 h and 2 h; for
    // publishing 5 s, 60 s and 120 s; for webhooks 5 s, 5 s and 10 s.
    std::vector<Time> expected;
    // How far the manual clock has already moved since building, so the first step below is
    // exactly 1 ns.
    Duration at = c.delay - 1ns;
    for (size_t i = 0; i < due.size(); ++i) {
      // Moves by the difference to the next due time: 1 ns, 59 minutes and 60 minutes for an
      // hourly runner.
      timers->Advance(due[i] - at);
      at = due[i];
      // Due times that coincide are expected together, since one advance causes them all. For
      // webhooks the 5 s entry is added twice and i skips ahead, leaving one more step of 5 s.
      expected.push_back(kStart.Add(at));
      while (i + 1 < due.size() && due[i + 1] == at) expected.push_back(kStart.Add(due[++i]));
      // Waiting before the next advance matters: the job's time is read from the manual clock when
      // the run begins, so moving on too early would record a later time.
      ASSERT_TRUE(calls.WaitFor(expected.size()));
      EXPECT_EQ(calls.Times(), expected);
    }
    // Joins the thread, so the last log line is complete and the release has happened before the
    // checks below.
    running.Stop();
    EXPECT_EQ(timers->Live(), 0) << "the timers are stopped when Run returns";
    // One line for each expected call, which is three in every case; the webhook pair at 5 s gives
    // two of its three.
    std::vector<std::string> want(expected.size(), "scheduler: " + c.label + " completed: " + c.summary);
    EXPECT_EQ(lines.Get(), want);
  }
}

// Calls the adapters directly, without runner or thread. The cases come in pairs that separate
// adapters trusting the job's flag from those that derive it from counts.
TEST(TaskAdapters, SummariesAndWhetherTheyWorked) {
  Calls calls;
  struct Case {
    std::string name;
    std::shared_ptr<task> adapter;
    TickOutcome want;
  };
  // Note the zero counts with worked true for activity and metadata cleanup, against the zero
  // counts with worked false for history and retention: the same numbers, decided by different
  // rules.
  std::vector<Case> cases = {
      {"purge ran",
       std::make_shared<purgeTask>(std::make_shared<PurgeJob>(calls, PurgeTick{{9, 2, 5, 3, 1, 1, 1}, true})),
       {"groups_purged=2 merged=5 articles_updated=3 failed_groups=1", true}},
      {"purge not due",
       std::make_shared<purgeTask>(std::make_shared<PurgeJob>(calls, PurgeTick{{}, false})),
       {"groups_purged=0 merged=0 articles_updated=0 failed_groups=0", false}},
      {"activity cleanup ran and removed nothing",
       std::make_shared<cleanupTask>(std::make_shared<ActivityJob>(calls, CleanupTick{{0}, true})),
       {"removed=0", true}},
      {"activity cleanup not due",
       std::make_shared<cleanupTask>(std::make_shared<ActivityJob>(calls, CleanupTick{{0}, false})),
       {"removed=0", false}},
      {"retention with nothing to remove",
       std::make_shared<retentionTask>(std::make_shared<RetentionJobOf>(calls, domain::retention::Result{})),
       {"revoked_sessions=0 unverified_users=0 invites=0", false}},
      {"retention of invites only",
       std::make_shared<retentionTask>(std::make_shared<RetentionJobOf>(calls, domain::retention::Result{0, 0, 2})),
       {"revoked_sessions=0 unverified_users=0 invites=2", true}},
      {"publishing with nothing due",
       std::make_shared<articleTask>(std::make_shared<PublishJob>(calls, domain::article::ScheduleRunResult{})),
       {"published=0 failed=0", false}},
      {"publishing that only failed",
       std::make_shared<articleTask>(std::make_shared<PublishJob>(calls, domain::article::ScheduleRunResult{0, 1})),
       {"published=0 failed=1", true}},
      {"history with nothing removed",
       std::make_shared<historyTask>(std::make_shared<HistoryJobOf>(calls, domain::history::CleanupResult{0})),
       {"removed=0", false}},
      {"webhook attempts that all failed",
       std::make_shared<webhookTask>(std::make_shared<DeliverJob>(calls, domain::webhook::RunResult{0, 4})),
       {"attempts=4", true}},
      {"webhooks with nothing pending",
       std::make_shared<webhookTask>(std::make_shared<DeliverJob>(calls, domain::webhook::RunResult{})),
       {"attempts=0", false}},
      {"metadata cleanup done earlier",
       std::make_shared<metadataCleanupTask>(std::make_shared<MetadataJob>(calls, MetadataCleanupTick{{}, false})),
       {"cleaned=0 failed=0", false}},
      {"metadata cleanup of an empty library",
       std::make_shared<metadataCleanupTask>(std::make_shared<MetadataJob>(calls, MetadataCleanupTick{{}, true})),
       {"cleaned=0 failed=0", true}},
  };
  for (const auto& c : cases) {
    // The shared Calls is filled along the way but not examined; the fake jobs simply need one.
    TickOutcome got = c.adapter->tick(context::Background(), kStart);
    EXPECT_EQ(got.summary, c.want.summary) << c.name;
    EXPECT_EQ(got.worked, c.want.worked) << c.name;
  }
}

// Sends two ticks per case and expects the same lines for both, which also shows that a failure
// does not end the loop.
TEST(Runner, LogsAFailureOrWorkDoneAndNothingElse) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<task>(Calls&)> adapter;
    std::function<void(const context::Context&, size_t)> during;
    std::vector<std::string> want;
  };
  // Declared ahead of the cases because a hook below captures it by reference.
  const errors::Error diskFull = errors::New("disk full");
  std::vector<Case> cases = {
      {"a failure, counts or not",
       [](Calls& c) {
         // The 3 removed must not show up in the log, since the hook throws before the result is
         // returned.
         return std::make_shared<historyTask>(std::make_shared<HistoryJobOf>(c, domain::history::CleanupResult{3}));
       },
       [&](const context::Context&, size_t) { throw errors::Wrap("history cleanup", diskFull); },
       {"scheduler: label failed: history cleanup: disk full"}},
      {"a failure that is no platform error",
       [](Calls& c) {
         // Uses a plain standard exception to cover the conversion in Runner::tick; its text
         // appears without added context.
         return std::make_shared<articleTask>(std::make_shared<PublishJob>(c, domain::article::ScheduleRunResult{}));
       },
       [](const context::Context&, size_t) { throw std::runtime_error("out of slots"); },
       {"scheduler: label failed: out of slots"}},
      {"a purge started by hand is still running",
       [](Calls& c) {
         // The result would be logged if it were returned. The hook throws the running error
         // inside a wrapper, so the adapter has to recognise it beneath the wrapping.
         return std::make_shared<purgeTask>(std::make_shared<PurgeJob>(c, PurgeTick{{1, 1}, true}));
       },
       [](const context::Context&, size_t) { throw errors::Wrap("automatic purge", domain::purge::ErrPurgeRunning); },
       {}},
      {"nothing was due",
       [](Calls& c) {
         return std::make_shared<purgeTask>(std::make_shared<PurgeJob>(c, PurgeTick{{}, false}));
       },
       nullptr,
       {}},
      {"work done",
       [](Calls& c) {
         return std::make_shared<cleanupTask>(std::make_shared<ActivityJob>(c, CleanupTick{{7}, true}));
       },
       nullptr,
       {"scheduler: label completed: removed=7"}},
  };
  for (const auto& c : cases) {
    Calls calls;
    calls.during = c.during;
    Lines lines;
    auto ticks = std::make_shared<TimeChannel>();
    // No startup channel is given, so the calls come from the ticks sent here and from nothing
    // else.
    auto r = newRunner(
        "label", c.adapter(calls), [] { return kStart; }, ticks, nullptr, lines.logger());
    Running running(r);
    ticks->Send(kStart);
    // Once the call has been noted, the first tick is off the channel and there is room for the
    // second.
    ASSERT_TRUE(calls.WaitFor(1)) << c.name;
    // A failed job is simply called again at the next tick.
    ticks->Send(kStart);
    ASSERT_TRUE(calls.WaitFor(2)) << c.name;
    // The second call may still be in progress here. Stop does not cut it short but joins after
    // its line is written.
    running.Stop();
    std::vector<std::string> want;
    // Two calls, so the expected lines are doubled: one becomes two, and none stays none.
    for (int i = 0; i < 2; ++i) want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(lines.Get(), want) << c.name;
  }
}

TEST(Runner, CallerChannelsTheStartupSignalCountsOnceTicksEveryTime) {
  Calls calls;
  Lines lines;
  Time clock = kStart;
  // The test changes the clock while the runner's thread reads it, so both sides take this lock.
  std::mutex clockMu;
  auto ticks = std::make_shared<TimeChannel>();
  auto startup = std::make_shared<TimeChannel>();
  auto r = NewWebhookRunner(
      std::make_shared<DeliverJob>(calls, domain::webhook::RunResult{1, 0}),
      [&] {
        std::lock_guard lock(clockMu);
        return clock;
      },
      ticks, startup, lines.logger());
  EXPECT_EQ(r->Label(), "webhook deliveries");
  Running running(r);

  // Causes the first run, at kStart. The tick channel is still empty, so this call can come only
  // from the startup signal.
  startup->Send(kStart);
  ASSERT_TRUE(calls.WaitFor(1));
  // Later startup values are never read: the first stays in the channel and
  // the next finds no room.
  startup->Send(kStart);
  {
    std::lock_guard lock(clockMu);
    // Set before the tick is sent and after the previous call was noted, so each call meets
    // exactly one clock value.
    clock = kStart.Add(5s);
  }
  // The channel carries kStart every time while the recorded times move on, which shows that the
  // job gets the clock's time and not the sent one.
  ticks->Send(kStart);
  ASSERT_TRUE(calls.WaitFor(2));
  {
    std::lock_guard lock(clockMu);
    clock = kStart.Add(10s);
  }
  ticks->Send(kStart);
  ASSERT_TRUE(calls.WaitFor(3));
  running.Stop();
  // The second startup value is still there after two further runs, so the loop left that channel
  // alone.
  EXPECT_TRUE(startup->Pending());
  EXPECT_FALSE(startup->TrySend(kStart));
  EXPECT_EQ(calls.Times(), (std::vector<Time>{kStart, kStart.Add(5s), kStart.Add(10s)}));
  EXPECT_EQ(lines.Get(), std::vector<std::string>(3, "scheduler: webhook deliveries completed: attempts=1"));
}

TEST(Runner, TicksArrivingDuringARunMergeIntoOne) {
  Calls calls;
  std::promise<void> finish;
  // A shared future can be copied into the std::function, which requires a copyable callable; a
  // plain future could not.
  std::shared_future<void> finished = finish.get_future().share();
  calls.during = [finished](const context::Context&, size_t n) {
    // Holds the first call alone, so the second one can finish without another signal.
    if (n == 1) finished.wait();
  };
  auto ticks = std::make_shared<TimeChannel>();
  auto r = NewArticleRunner(
      std::make_shared<PublishJob>(calls, domain::article::ScheduleRunResult{}), [] { return kStart; }, ticks, nullptr,
      Logger([](std::string_view) {}));
  Running running(r);
  ticks->Send(kStart);
  // Returns while the job is still held, because Note records the call before it runs the hook.
  ASSERT_TRUE(calls.WaitFor(1));
  // The first call is still running: one tick waits, the others are dropped.
  EXPECT_TRUE(ticks->TrySend(kStart));
  // The channel has room for one value, and the tick sent just before has taken it.
  EXPECT_FALSE(ticks->TrySend(kStart));
  EXPECT_FALSE(ticks->TrySend(kStart));
  finish.set_value();
  // The waiting tick is picked up once the first call returns: of four ticks sent, two reach the
  // job.
  ASSERT_TRUE(calls.WaitFor(2));
  running.Stop();
  EXPECT_EQ(calls.Times().size(), 2u);
}

TEST(Runner, TheEndOfTheContextReturnsAtOnceAndStopsTheTimers) {
  auto timers = std::make_shared<ManualTimers>(kStart);
  Calls calls;
  auto r = NewSystemHistoryRunner(std::make_shared<HistoryJobOf>(calls, domain::history::CleanupResult{}),
                                  Logger([](std::string_view) {}), timers);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The init capture gives the lambda its own context. A structured binding cannot be captured by
  // plain reference before C++20.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { r->Run(ctx); });
  // May come before Run has started or while it sleeps. Run has to return in both orders, through
  // its check of the context or through the wake-up.
  cancel();
  // Blocks until Run has returned, and would rethrow anything that escaped it.
  done.get();
  EXPECT_EQ(timers->Live(), 0);
  // Firing after the end reaches nobody.
  timers->Advance(2h);
  // Two hours cover the 60-second delay and two periods, so a timer left running would have fired.
  EXPECT_TRUE(timers->Firings().empty());
  EXPECT_TRUE(calls.Times().empty());
}

TEST(Runner, ATickDueAfterTheEndDoesNotCallTheJob) {
  Calls calls;
  std::promise<void> inCall;
  // Keeps the first call open until the runner is stopped, so that a tick can fall due in between.
  calls.during = [&](const context::Context& ctx, size_t n) {
    // Guards the promise too: setting it a second time would throw.
    if (n != 1) return;
    inCall.set_value();
    ctx.WaitFor(std::chrono::minutes(5));  // until the runner's context ends
  };
  auto ticks = std::make_shared<TimeChannel>();
  auto r = NewArticleRunner(
      std::make_shared<PublishJob>(calls, domain::article::ScheduleRunResult{}), [] { return kStart; }, ticks, nullptr,
      Logger([](std::string_view) {}));
  Running running(r);
  ticks->Send(kStart);
  // Makes sure the first tick has been consumed before the second is sent, so the second stays in
  // the channel.
  inCall.get_future().wait();
  ticks->Send(kStart);  // due while the call runs
  // Ends the context, which releases the waiting job. Run then looks at the context before the
  // channels and leaves with the tick unread.
  running.Stop();
  EXPECT_EQ(calls.Times().size(), 1u);
  // Tells an unread tick from one that was received and then dropped.
  EXPECT_TRUE(ticks->Pending());
}

TEST(SystemTimers, TickAndFireOnTheProcessClockUntilStopped) {
  auto timers = SystemTimers();
  auto ticker = timers->NewTicker(1ms);
  // A zero delay makes the one-shot timer due at once, while the ticker needs at least three
  // periods.
  auto timer = timers->NewTimer(0ns);
  auto wake = std::make_shared<Wake>();
  // Both channels notify one Wake, so a single thread can wait for either, just as a runner does.
  ticker->C()->Watch(wake);
  timer->C()->Watch(wake);
  int ticks = 0;
  bool fired = false;
  while (ticks < 3 || !fired) {
    // The same order as in Runner::Run: mark first, then look at the channels, then wait past the
    // mark.
    const uint64_t seen = wake->Seen();
    if (ticker->C()->TryReceive()) ++ticks;
    if (timer->C()->TryReceive()) fired = true;
    // The condition is tested again so that the loop does not sleep for another signal once both
    // goals are met.
    if (ticks < 3 || !fired) wake->WaitPast(seen);
  }
  ticker->Stop();
  // Repeated on purpose: stopping a ticker that is already stopped has to be allowed.
  ticker->Stop();
  timer->Stop();
  (void)ticker->C()->TryReceive();
  // The ticker goes on while the loop waits for a late one-shot timer on a
  // loaded machine, so more than three ticks may arrive.
  EXPECT_GE(ticks, 3);
  // The loop took the one value the timer sent, so a pending one here would mean a second firing.
  EXPECT_FALSE(timer->C()->Pending()) << "a one-shot timer fires once";
}

}  // namespace
}  // namespace kestrune::infrastructure::scheduler
