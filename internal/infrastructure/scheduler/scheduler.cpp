/*
 * Turns background jobs into loops that wake on a timer, run and log. The New... functions wrap a
 * job in an adapter, which reduces the job's own result type to a summary and a worked flag, and
 * pass it to newRunner, in the NewSystem... cases through withTimers, which supplies clock and
 * channels. Run sleeps on one Wake shared by the context, the ticks and the startup signal, and
 * passes control to the private tick for a received value. There exceptions become text and the
 * log line is chosen. Run stops the timers as it ends, so a runner built on timers serves a single
 * Run.
 */
#include "internal/infrastructure/scheduler/scheduler.h"

#include <chrono>
#include <optional>

#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::scheduler {

namespace errors = platform::errors;

namespace {

constexpr timeutil::Duration kHour = std::chrono::hours(1);
constexpr timeutil::Duration kMinute = std::chrono::seconds(60);
// Shared by publishing, as its first delay, and by webhook deliveries, as both delay and period,
// so a change here moves both.
constexpr timeutil::Duration kShortDelay = std::chrono::seconds(5);

std::string num(int64_t n) { return std::to_string(n); }

// The hourly runners: first run a minute after start.
std::shared_ptr<Runner> hourly(const std::shared_ptr<Timers>& timers, std::string label, std::shared_ptr<task> adapter,
                               Logger logger) {
  // The lambda captures by reference and moves the arguments out. That holds because withTimers
  // calls the factory once and before it returns; a factory kept for later would refer to dead
  // parameters.
  return withTimers(timers, kHour, kMinute,
                    [&](Clock now, std::shared_ptr<TimeChannel> ticks, std::shared_ptr<TimeChannel> startup) {
                      return newRunner(std::move(label), std::move(adapter), std::move(now), std::move(ticks),
                                       std::move(startup), std::move(logger));
                    });
}

}  // namespace

// The worked flag is the job's own Ran, so a purge that ran and found nothing is still logged,
// with zero counts.
TickOutcome purgeTask::tick(const context::Context& ctx, timeutil::Time now) {
  PurgeTick out;
  try {
    out = job->Tick(ctx, now);
  } catch (const std::exception& e) {
    // The exception is converted first so that errors::Is can find ErrPurgeRunning beneath added
    // context as well as bare.
    errors::Error err = errors::From(e);
    // The empty outcome has worked false, so the runner writes neither of its two lines.
    if (errors::Is(err, domain::purge::ErrPurgeRunning)) return {};
    throw err;
  }
  const auto& r = out.Result;
  return {"groups_purged=" + num(r.GroupsPurged) + " merged=" + num(r.Merged) +
              " articles_updated=" + num(r.ArticlesUpdated) + " failed_groups=" + num(r.FailedGroups),
          out.Ran};
}

// The job takes no context, so a cleanup that has begun goes on to its end even when the runner is
// being stopped.
TickOutcome cleanupTask::tick(const context::Context&, timeutil::Time now) {
  CleanupTick out = job->Tick(now);
  return {"removed=" + num(out.Result.Removed), out.Ran};
}

// The job reports no flag of its own, so work is inferred from the counts: 0 sessions, 0 users and
// 2 invites add up to 2 and are logged, while three zeros stay silent.
TickOutcome retentionTask::tick(const context::Context&, timeutil::Time now) {
  domain::retention::Result r = job->Tick(now);
  return {"revoked_sessions=" + num(r.RevokedSessions) + " unverified_users=" + num(r.UnverifiedUsers) +
              " invites=" + num(r.Invites),
          r.RevokedSessions + r.UnverifiedUsers + r.Invites > 0};
}

// Failures count as work: 0 published and 1 failed gives a completed line with failed=1, which
// would otherwise go unnoticed.
TickOutcome articleTask::tick(const context::Context& ctx, timeutil::Time now) {
  domain::article::ScheduleRunResult r = job->Tick(ctx, now);
  return {"published=" + num(r.Published) + " failed=" + num(r.Failed), r.Published + r.Failed > 0};
}

TickOutcome historyTask::tick(const context::Context&, timeutil::Time now) {
  domain::history::CleanupResult r = job->Tick(now);
  return {"removed=" + num(r.Removed), r.Removed > 0};
}

TickOutcome webhookTask::tick(const context::Context& ctx, timeutil::Time now) {
  domain::webhook::RunResult r = job->Tick(ctx, now);
  // Widening the first operand makes the whole sum 64-bit. With 3 succeeded and 2 failed the
  // summary reads attempts=5, and the split is not shown.
  const int64_t attempts = int64_t{r.Succeeded} + r.Failed;
  return {"attempts=" + num(attempts), attempts > 0};
}

// Worked comes from the job and not from the counts, so a pass over an empty library is logged as
// cleaned=0 failed=0.
TickOutcome metadataCleanupTask::tick(const context::Context& ctx, timeutil::Time now) {
  MetadataCleanupTick out = job->Tick(ctx, now);
  return {"cleaned=" + num(out.Result.Cleaned) + " failed=" + num(out.Result.Failed), out.Worked};
}

void Runner::Run(const context::Context& ctx) {
  auto wake = std::make_shared<Wake>();
  // Without this a runner with nothing due would sleep on after the context ended. The callback
  // holds its own reference to wake, so it may outlive Run.
  ctx.OnDone([wake] { wake->Notify(); });
  std::shared_ptr<TimeChannel> startup = startup_;
  if (ticks_) ticks_->Watch(wake);
  if (startup) startup->Watch(wake);
  for (;;) {
    // The mark is taken before the checks below. A notification that arrives after a channel was
    // found empty is then past the mark, and WaitPast does not sleep through it.
    const uint64_t seen = wake->Seen();
    // Checked ahead of the channels, so the end of the context wins over a value already waiting.
    if (ctx.Done()) break;
    if (startup && startup->TryReceive()) {
      startup->Unwatch(wake);
      // Clears only the local pointer, which keeps later passes and the final Unwatch away from
      // this channel.
      startup.reset();
      tick(ctx);
      // Starts over with a new mark and a new look at the context, so a tick that came due
      // meanwhile runs next without sleeping.
      continue;
    }
    if (ticks_ && ticks_->TryReceive()) {
      tick(ctx);
      continue;
    }
    wake->WaitPast(seen);
  }
  if (ticks_) ticks_->Unwatch(wake);
  if (startup) startup->Unwatch(wake);
  // Empty unless withTimers has set it.
  if (release_) release_();
}

void Runner::tick(const context::Context& ctx) {
  if (ctx.Done()) return;
  // Read when the run begins. The time carried by the channel is dropped, so a delayed tick gives
  // the job the current time.
  const timeutil::Time now = now_();
  std::optional<TickOutcome> outcome;
  errors::Error failure;
  try {
    // Either this fills outcome or the handler fills failure, which is why outcome may be
    // dereferenced below once failure is empty.
    outcome = task_->tick(ctx, now);
  } catch (...) {
    // A runner's tick is its task's entry: a failure is logged and the next
    // tick comes all the same.
    failure = errors::FromCurrentException();
  }
  if (failure) {
    logger_("scheduler: " + label_ + " failed: " + failure.Text());
  } else if (outcome->worked) {
    logger_("scheduler: " + label_ + " completed: " + outcome->summary);
  }
}

std::shared_ptr<Runner> newRunner(std::string label, std::shared_ptr<task> adapter, Clock now,
                                  std::shared_ptr<TimeChannel> ticks, std::shared_ptr<TimeChannel> startup,
                                  Logger logger) {
  // The constructor is private and open to this friend, which std::make_shared could not call.
  std::shared_ptr<Runner> r(new Runner());
  r->label_ = std::move(label);
  r->task_ = std::move(adapter);
  r->now_ = now ? std::move(now) : Clock([] { return timeutil::Now(); });
  r->ticks_ = std::move(ticks);
  r->startup_ = std::move(startup);
  r->logger_ = logger ? std::move(logger) : Logger([](std::string_view line) { platform::log::Println(line); });
  return r;
}

std::shared_ptr<Runner> withTimers(const std::shared_ptr<Timers>& timers, timeutil::Duration period,
                                   timeutil::Duration delay, const RunnerFactory& factory) {
  std::shared_ptr<Timer> ticker = timers->NewTicker(period);
  std::shared_ptr<Timer> timer = timers->NewTimer(delay);
  std::shared_ptr<Runner> r = factory([timers] { return timers->Now(); }, ticker->C(), timer->C());
  // The runner itself keeps just the channels; this closure holds the ticker and the timer, and it
  // replaces a release the factory may have set.
  r->release_ = [ticker, timer] {
    ticker->Stop();
    timer->Stop();
  };
  return r;
}

std::shared_ptr<Runner> NewArticleRunner(std::shared_ptr<ArticleJob> job, Clock now, std::shared_ptr<TimeChannel> ticks,
                                         std::shared_ptr<TimeChannel> startup, Logger logger) {
  return newRunner("scheduled publishing", std::make_shared<articleTask>(std::move(job)), std::move(now),
                   std::move(ticks), std::move(startup), std::move(logger));
}

std::shared_ptr<Runner> NewWebhookRunner(std::shared_ptr<WebhookJob> job, Clock now, std::shared_ptr<TimeChannel> ticks,
                                         std::shared_ptr<TimeChannel> startup, Logger logger) {
  return newRunner("webhook deliveries", std::make_shared<webhookTask>(std::move(job)), std::move(now),
                   std::move(ticks), std::move(startup), std::move(logger));
}

std::shared_ptr<Runner> NewSystemRunner(std::shared_ptr<Job> job, Logger logger,
                                        const std::shared_ptr<Timers>& timers) {
  return hourly(timers, "automatic purge", std::make_shared<purgeTask>(std::move(job)), std::move(logger));
}

std::shared_ptr<Runner> NewSystemCleanupRunner(std::shared_ptr<CleanupJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers) {
  return hourly(timers, "activity cleanup", std::make_shared<cleanupTask>(std::move(job)), std::move(logger));
}

std::shared_ptr<Runner> NewSystemRetentionRunner(std::shared_ptr<RetentionJob> job, Logger logger,
                                                 const std::shared_ptr<Timers>& timers) {
  return hourly(timers, "personal data retention", std::make_shared<retentionTask>(std::move(job)), std::move(logger));
}

std::shared_ptr<Runner> NewSystemArticleRunner(std::shared_ptr<ArticleJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers) {
  // Goes through NewArticleRunner so that the label and the adapter are chosen in one place for
  // both ways of building.
  return withTimers(timers, kMinute, kShortDelay,
                    [&](Clock now, std::shared_ptr<TimeChannel> ticks, std::shared_ptr<TimeChannel> startup) {
                      return NewArticleRunner(std::move(job), std::move(now), std::move(ticks), std::move(startup),
                                              std::move(logger));
                    });
}

std::shared_ptr<Runner> NewSystemHistoryRunner(std::shared_ptr<HistoryJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers) {
  return hourly(timers, "history cleanup", std::make_shared<historyTask>(std::move(job)), std::move(logger));
}

std::shared_ptr<Runner> NewSystemWebhookRunner(std::shared_ptr<WebhookJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers) {
  // With delay and period equal, the startup signal and the first tick fall due together at 5
  // seconds. Run takes the startup first and the tick right after, so the job is called twice in a
  // row, then once per period.
  return withTimers(timers, kShortDelay, kShortDelay,
                    [&](Clock now, std::shared_ptr<TimeChannel> ticks, std::shared_ptr<TimeChannel> startup) {
                      return NewWebhookRunner(std::move(job), std::move(now), std::move(ticks), std::move(startup),
                                              std::move(logger));
                    });
}

std::shared_ptr<Runner> NewSystemMetadataCleanupRunner(std::shared_ptr<MetadataCleanupJob> job, Logger logger,
                                                       const std::shared_ptr<Timers>& timers) {
  return hourly(timers, "stored image metadata cleanup", std::make_shared<metadataCleanupTask>(std::move(job)),
                std::move(logger));
}

}  // namespace kestrune::infrastructure::scheduler
