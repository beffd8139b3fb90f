#pragma once
// The periodic runners: a labelled loop that calls one background job on a
// fixed period and once early after start, and writes one log line when the
// job failed ("scheduler: <label> failed: <error>") or did some work
// ("scheduler: <label> completed: <summary>"). A runner knows nothing of the
// job's work: each job decides by itself whether anything is due. A runner
// never overlaps with itself; a failed job is simply called again at the
// next tick.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/article/article.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/history/history.h"
#include "internal/domain/image/image.h"
#include "internal/domain/purge/purge.h"
#include "internal/domain/retention/retention.h"
#include "internal/domain/webhook/webhook.h"
#include "internal/infrastructure/scheduler/channel.h"
#include "internal/infrastructure/scheduler/timers.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::scheduler {

namespace context = platform::context;

// Where the two log lines go; empty means the process logger.
using Logger = std::function<void(std::string_view)>;
using Clock = std::function<timeutil::Time()>;

// The jobs, one interface each. Failures are thrown.

struct PurgeTick {
  domain::purge::RunResult Result;
  bool Ran = false;
};
// The automatic duplicate purge; ErrPurgeRunning when a purge started by
// hand is still going.
class Job {
 public:
  virtual ~Job() = default;
  virtual PurgeTick Tick(const context::Context& ctx, timeutil::Time now) = 0;
};

struct CleanupTick {
  domain::audit::CleanupResult Result;
  bool Ran = false;
};
// The daily activity cleanup.
class CleanupJob {
 public:
  virtual ~CleanupJob() = default;
  virtual CleanupTick Tick(timeutil::Time now) = 0;
};

// Personal data retention.
class RetentionJob {
 public:
  virtual ~RetentionJob() = default;
  virtual domain::retention::Result Tick(timeutil::Time now) = 0;
};

// Scheduled publishing.
class ArticleJob {
 public:
  virtual ~ArticleJob() = default;
  virtual domain::article::ScheduleRunResult Tick(const context::Context& ctx, timeutil::Time now) = 0;
};

// Version history cleanup.
class HistoryJob {
 public:
  virtual ~HistoryJob() = default;
  virtual domain::history::CleanupResult Tick(timeutil::Time now) = 0;
};

// Webhook deliveries.
class WebhookJob {
 public:
  virtual ~WebhookJob() = default;
  virtual domain::webhook::RunResult Tick(const context::Context& ctx, timeutil::Time now) = 0;
};

struct MetadataCleanupTick {
  domain::image::MetadataCleanupResult Result;
  bool Worked = false;
};
// The one-time cleaning of stored image metadata.
class MetadataCleanupJob {
 public:
  virtual ~MetadataCleanupJob() = default;
  virtual MetadataCleanupTick Tick(const context::Context& ctx, timeutil::Time now) = 0;
};

// What one call of a job did, in the runner's terms.
struct TickOutcome {
  std::string summary;
  bool worked = false;
};

// Calls one job and describes its result; the job's failure is thrown on
// unchanged (the purge's "already running" excepted).
class task {
 public:
  virtual ~task() = default;
  virtual TickOutcome tick(const context::Context& ctx, timeutil::Time now) = 0;
};

// The task adapters, each holding only its job.
struct purgeTask final : task {
  explicit purgeTask(std::shared_ptr<Job> j) : job(std::move(j)) {}
  // A purge started by hand wins: ErrPurgeRunning ends the tick quietly.
  TickOutcome tick(const context::Context& ctx, timeutil::Time now) override;
  std::shared_ptr<Job> job;
};
struct cleanupTask final : task {
  explicit cleanupTask(std::shared_ptr<CleanupJob> j) : job(std::move(j)) {}
  TickOutcome tick(const context::Context& ctx, timeutil::Time now) override;
  std::shared_ptr<CleanupJob> job;
};
struct retentionTask final : task {
  explicit retentionTask(std::shared_ptr<RetentionJob> j) : job(std::move(j)) {}
  TickOutcome tick(const context::Context& ctx, timeutil::Time now) override;
  std::shared_ptr<RetentionJob> job;
};
struct articleTask final : task {
  explicit articleTask(std::shared_ptr<ArticleJob> j) : job(std::move(j)) {}
  TickOutcome tick(const context::Context& ctx, timeutil::Time now) override;
  std::shared_ptr<ArticleJob> job;
};
struct historyTask final : task {
  explicit historyTask(std::shared_ptr<HistoryJob> j) : job(std::move(j)) {}
  TickOutcome tick(const context::Context& ctx, timeutil::Time now) override;
  std::shared_ptr<HistoryJob> job;
};
struct webhookTask final : task {
  explicit webhookTask(std::shared_ptr<WebhookJob> j) : job(std::move(j)) {}
  TickOutcome tick(const context::Context& ctx, timeutil::Time now) override;
  std::shared_ptr<WebhookJob> job;
};
struct metadataCleanupTask final : task {
  explicit metadataCleanupTask(std::shared_ptr<MetadataCleanupJob> j) : job(std::move(j)) {}
  TickOutcome tick(const context::Context& ctx, timeutil::Time now) override;
  std::shared_ptr<MetadataCleanupJob> job;
};

class Runner;
// Builds a runner from a clock, the tick channel and the startup channel.
using RunnerFactory =
    std::function<std::shared_ptr<Runner>(Clock, std::shared_ptr<TimeChannel>, std::shared_ptr<TimeChannel>)>;

class Runner {
 public:
  // Runs a tick for every value on ticks and for the first value on startup
  // (the startup channel is never looked at again), one at a time on the
  // calling thread, until ctx ends; then calls release once and returns. A
  // tick that is due when ctx has ended is not run. A job call in progress
  // is not interrupted: jobs that take the context stop early by themselves.
  void Run(const context::Context& ctx);

  const std::string& Label() const { return label_; }

 private:
  friend std::shared_ptr<Runner> newRunner(std::string label, std::shared_ptr<task> adapter, Clock now,
                                           std::shared_ptr<TimeChannel> ticks, std::shared_ptr<TimeChannel> startup,
                                           Logger logger);
  friend std::shared_ptr<Runner> withTimers(const std::shared_ptr<Timers>& timers, timeutil::Duration period,
                                            timeutil::Duration delay, const RunnerFactory& factory);
  Runner() = default;
  void tick(const context::Context& ctx);

  std::string label_;
  std::shared_ptr<task> task_;
  Clock now_;
  std::shared_ptr<TimeChannel> ticks_;
  std::shared_ptr<TimeChannel> startup_;
  Logger logger_;
  std::function<void()> release_;
};

// A runner on the given clock and channels whose release does nothing.
std::shared_ptr<Runner> newRunner(std::string label, std::shared_ptr<task> adapter, Clock now,
                                  std::shared_ptr<TimeChannel> ticks, std::shared_ptr<TimeChannel> startup,
                                  Logger logger);

// Starts a ticker with the period and a one-shot timer with the delay, builds
// the runner with the timers' clock and the two channels, and makes its
// release stop both. The first run therefore comes delay after this call,
// not after Run starts.
std::shared_ptr<Runner> withTimers(const std::shared_ptr<Timers>& timers, timeutil::Duration period,
                                   timeutil::Duration delay, const RunnerFactory& factory);

// "scheduled publishing" and "webhook deliveries" on the caller's clock and
// channels; release does nothing.
std::shared_ptr<Runner> NewArticleRunner(std::shared_ptr<ArticleJob> job, Clock now, std::shared_ptr<TimeChannel> ticks,
                                         std::shared_ptr<TimeChannel> startup, Logger logger);
std::shared_ptr<Runner> NewWebhookRunner(std::shared_ptr<WebhookJob> job, Clock now, std::shared_ptr<TimeChannel> ticks,
                                         std::shared_ptr<TimeChannel> startup, Logger logger);

// The seven runners of the server, on the system's timers unless given.
// label                            period    first run after
// "automatic purge"                1 hour    60 seconds
// "activity cleanup"               1 hour    60 seconds
// "personal data retention"        1 hour    60 seconds
// "scheduled publishing"           60 s      5 seconds
// "history cleanup"                1 hour    60 seconds
// "webhook deliveries"             5 s       5 seconds
// "stored image metadata cleanup"  1 hour    60 seconds
std::shared_ptr<Runner> NewSystemRunner(std::shared_ptr<Job> job, Logger logger,
                                        const std::shared_ptr<Timers>& timers = SystemTimers());
std::shared_ptr<Runner> NewSystemCleanupRunner(std::shared_ptr<CleanupJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers = SystemTimers());
std::shared_ptr<Runner> NewSystemRetentionRunner(std::shared_ptr<RetentionJob> job, Logger logger,
                                                 const std::shared_ptr<Timers>& timers = SystemTimers());
std::shared_ptr<Runner> NewSystemArticleRunner(std::shared_ptr<ArticleJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers = SystemTimers());
std::shared_ptr<Runner> NewSystemHistoryRunner(std::shared_ptr<HistoryJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers = SystemTimers());
std::shared_ptr<Runner> NewSystemWebhookRunner(std::shared_ptr<WebhookJob> job, Logger logger,
                                               const std::shared_ptr<Timers>& timers = SystemTimers());
std::shared_ptr<Runner> NewSystemMetadataCleanupRunner(std::shared_ptr<MetadataCleanupJob> job, Logger logger,
                                                       const std::shared_ptr<Timers>& timers = SystemTimers());

}  // namespace kestrune::infrastructure::scheduler
