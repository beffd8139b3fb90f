/*
 * Works through the versions whose schedule has come due, one batch at a time, and either puts
 * each online or stores why it was given up. Tick reads the batches and moves a cursor past each
 * version, while run decides about a single one: its age first, then the rights and the state of
 * the version, then the publishing write. A refusal travels up from check as an exception and is
 * turned into a reason code that fail stores; an error without a code leaves the schedule pending.
 * An audit event follows only a write that took hold.
 */
#include "internal/infrastructure/useCases/ArticleSchedulerUseCase.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/domain/article/errors.h"
#include "internal/domain/audit/changes.h"
#include "internal/infrastructure/useCases/articleTarget.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace audit = domain::audit;
namespace role = domain::role;
namespace errors = platform::errors;
using platform::context::Context;
using platform::timeutil::Time;

namespace {

// The comparison is strict: a schedule exactly 24 hours old is still published.
constexpr std::chrono::hours kMissedAfter{24};
constexpr std::chrono::minutes kLateAfter{5};

// A vanished user, role or API key is reported through this type too, so failureReasonFor needs a
// single case for every loss of rights.
errors::Error refused(std::string key) { return errors::Make<role::MissingPermissionError>(std::move(key)); }

// The reason code of a check failure; empty for an error that leaves the
// schedule pending for a later run.
std::string_view failureReasonFor(const errors::Error& err) {
  if (errors::Is(err, article::ErrLanguageDisabled)) return article::kFailureLanguageDisabled;
  if (errors::Is(err, article::ErrSlugTaken)) return article::kFailureSlugTaken;
  if (errors::As<role::MissingPermissionError>(err) != nullptr) return article::kFailureSchedulerPermissionLost;
  return {};
}

// Cuts the fraction off rather than rounding, so 11:55:00.9 is given as 11:55:00.
std::string wholeSeconds(Time t) { return platform::timeutil::FormatRFC3339(t.Truncate(std::chrono::seconds(1))); }

// The context one batch runs under. The stop of the server does not end it,
// so a batch that has begun is finished (half a batch would leave versions
// read as due but neither published nor failed, and log the stop as a failed
// run); it ends kStopGrace after the stop, the time the server gives its
// requests to finish, so a statement that never returns cannot hold the stop
// for ever.
class BatchContext {
 public:
  static constexpr std::chrono::seconds kStopGrace{10};

  explicit BatchContext(const Context& run) : run_(run) {
    // WithoutCancel cuts the tie to the end of the run; the cancel function around it is then what
    // ends the batch's context.
    auto [ctx, cancel] = platform::context::WithCancel(platform::context::WithoutCancel(run));
    ctx_ = ctx;
    end_ = cancel;
    // Captures the shared grace and the cancel function by value, not this, so a callback still
    // running on another thread stays valid while the object is being destroyed.
    watch_ = run_.Watch([grace = grace_, end = end_] {
      std::lock_guard lock(grace->mu);
      // The batch is already over, so no timer is started that nobody would stop.
      if (grace->over) return;
      auto [limit, stop] = platform::context::WithTimeout(platform::context::Background(), kStopGrace);
      limit.OnDone(end);
      grace->limit = limit;
      grace->stop = stop;
    });
  }
  ~BatchContext() {
    // Unwatching keeps a later stop from starting the grace; the flag set below covers a callback
    // that has begun but not yet taken the lock.
    run_.Unwatch(watch_);
    {
      // The stop may be starting the grace on another thread right now.
      std::lock_guard lock(grace_->mu);
      grace_->over = true;
      grace_->stop();  // ends the timer of the grace
    }
    end_();
  }
  BatchContext(const BatchContext&) = delete;
  BatchContext& operator=(const BatchContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  struct Grace {
    std::mutex mu;
    bool over = false;
    std::optional<Context> limit;
    platform::context::CancelFunc stop;
  };
  Context run_;
  Context ctx_;
  platform::context::CancelFunc end_;
  std::shared_ptr<Grace> grace_ = std::make_shared<Grace>();
  uint64_t watch_ = 0;
};

}  // namespace

// A version without a language skips the language check but not the slug check, which leaves out
// the version's own id so that it does not collide with itself. With both problems present, the
// language is the one reported.
void ensurePublishable(const Context& ctx, article::SlugChecker& slugs, domain::localization::Repository& localizations,
                       const article::Article& version) {
  if (!version.Lang.empty()) {
    auto rows = localizations.Rows(ctx, version.SiteID);
    if (!domain::localization::MissingTags(rows, {version.Lang}).empty()) throw article::ErrLanguageDisabled;
  }
  if (slugs.SlugTaken(ctx, version.SiteID, version.Lang, version.Slug, version.ID)) throw article::ErrSlugTaken;
}

article::ScheduleRunResult ArticleSchedulerUseCase::Tick(const Context& ctx, Time now) {
  article::ScheduleRunResult result;
  std::vector<errors::Error> errs;
  article::DueCursor cursor;
  // The run's context is looked at only before each batch.
  while (!ctx.Done()) {
    BatchContext scope(ctx);
    const Context& batchCtx = scope.ctx();
    std::vector<article::Article> batch;
    try {
      batch = articles_->FindDueSchedules(batchCtx, cursor, now, kBatchSize);
    } catch (const std::exception& e) {
      // Without a batch the cursor cannot move on, so a failed read ends the run, whereas an error
      // of a single version is only collected.
      errs.push_back(errors::From(e));
      break;
    }
    for (const article::Article& version : batch) {
      if (!version.Schedule) continue;
      // Moved on even if the version then stays pending after an error. Otherwise a full batch of
      // such versions would be read again and again and the loop would not end.
      cursor = {version.Schedule->PublishAt, version.ID};
      errors::Error err;
      Outcome outcome = run(batchCtx, version, now, err);
      if (outcome == Outcome::Published) ++result.Published;
      if (outcome == Outcome::Failed) ++result.Failed;
      // Count and error are independent: a version whose publication threw and whose failure was
      // stored adds to both.
      if (err) errs.push_back(err);
    }
    // A short batch means nothing more is due: 250 versions come as 100, 100 and 50, while exactly
    // 200 need a third, empty read.
    if (static_cast<int64_t>(batch.size()) < kBatchSize) break;
  }
  if (!errs.empty()) throw errors::Join(errs);
  return result;
}

ArticleSchedulerUseCase::Outcome ArticleSchedulerUseCase::run(const Context& ctx, const article::Article& version,
                                                              Time now, errors::Error& err) {
  const article::Schedule& s = *version.Schedule;
  // Age is judged before rights, so a version that is both too old and no longer permitted is
  // given up as missed.
  if (now.Sub(s.PublishAt) > kMissedAfter) {
    return fail(ctx, version, article::kFailureMissed, now, err) ? Outcome::Failed : Outcome::None;
  }
  try {
    check(ctx, version);
  } catch (const std::exception& e) {
    errors::Error checkErr = errors::From(e);
    std::string_view reason = failureReasonFor(checkErr);
    if (reason.empty()) {
      // Nothing is written, so later runs try again until the schedule is too old and counts as
      // missed.
      err = checkErr;
      return Outcome::None;
    }
    return fail(ctx, version, reason, now, err) ? Outcome::Failed : Outcome::None;
  }
  bool published = false;
  try {
    published = articles_->PublishDue(ctx, version.ID, s.PublishAt, now);
  } catch (const std::exception& e) {
    errors::Error publishErr = errors::From(e);
    errors::Error failErr;
    // Unlike an error during the check, a failed publication gives the schedule up. If storing
    // that fails as well, the version is counted nowhere and both errors are reported.
    bool stored = fail(ctx, version, article::kFailureUnknown, now, failErr);
    err = errors::Join({publishErr, failErr});
    return stored ? Outcome::Failed : Outcome::None;
  }
  // A request moved, cancelled or published it meanwhile.
  if (!published) return Outcome::None;
  article::Article online = version;
  online.IsOnline = true;
  audit::Event e = schedulerEvent(online, now);
  e.Changes = audit::ArticleChanges(version, online);
  // Recorded under the background context, so that an expiring grace does not lose the event of a
  // publication already stored.
  recorder_->Record(platform::context::Background(), std::move(e));
  return Outcome::Published;
}

// Returns normally if the version may go online and throws at the first obstacle. Each catch turns
// only a missing record into a refusal and passes other errors on, so a storage failure does not
// cost anyone their schedule.
void ArticleSchedulerUseCase::check(const Context& ctx, const article::Article& version) {
  const article::Schedule& s = *version.Schedule;
  if (s.APIKeyID != 0) {
    try {
      // The refusal thrown here lands in the catch just below, does not match the missing key and
      // is thrown on unchanged.
      if (apiKeys_->Get(ctx, s.APIKeyID).RevokedAt) throw refused("content.publish");
    } catch (const std::exception& e) {
      errors::Error err = errors::From(e);
      if (errors::Is(err, domain::apikey::ErrAPIKeyNotFound)) throw refused("content.publish");
      throw err;
    }
  }
  domain::user::User writer;
  try {
    writer = users_->Get(ctx, s.ScheduledBy.ID);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    if (errors::Is(err, domain::user::ErrUserNotFound)) throw refused("content.publish");
    throw err;
  }
  if (writer.RoleID == 0) throw refused("content.publish");
  role::Role r;
  try {
    r = roles_->Get(ctx, writer.RoleID);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    if (errors::Is(err, role::ErrRoleNotFound)) throw refused("content.publish");
    throw err;
  }
  domain::access::ContentCaller caller{writer.ID, r.GrantSet(), 0};
  if (caller.Grants.ScopeFor("content.publish", kArticleTypeKey) == role::ScopeNone) throw refused("content.publish");
  if (!version.IsOnline && !permitsOn(caller, "content.read", version)) throw refused("content.read");
  // A writer limited to their own versions passes the general scope test above and is refused here
  // for somebody else's.
  if (!permitsOn(caller, "content.publish", version)) throw refused("content.publish");
  ensurePublishable(ctx, *articles_, *localizations_, version);
}

// Returns true only if this call stored the failure. False without an error means the schedule had
// changed since it was read; no event is recorded then, so two runs do not report the same failure
// twice.
bool ArticleSchedulerUseCase::fail(const Context& ctx, const article::Article& version, std::string_view reason,
                                   Time now, errors::Error& err) {
  bool stored = false;
  try {
    stored = articles_->FailDue(ctx, version.ID, version.Schedule->PublishAt, {std::string(reason), now});
  } catch (const std::exception& e) {
    err = errors::Join({err, errors::From(e)});
    return false;
  }
  if (!stored) return false;
  audit::Event e = schedulerEvent(version, now);
  e.Outcome = audit::OutcomeFailed;
  e.FailureReason = std::string(reason);
  recorder_->Record(platform::context::Background(), std::move(e));
  return true;
}

audit::Event ArticleSchedulerUseCase::schedulerEvent(const article::Article& version, Time now) const {
  const article::Schedule& s = *version.Schedule;
  audit::Event e = articleEvent("article.publish", version);
  // The system is the actor, and the person who set the schedule goes into the parameters, so the
  // event names both.
  e.Actor = {std::string(audit::ActorSystem), std::nullopt, "Scheduler"};
  e.Source = audit::SourceSystem;
  e.Params["trigger"] = "schedule";
  platform::json::Object by;
  by["id"] = static_cast<int64_t>(s.ScheduledBy.ID);
  by["name"] = s.ScheduledBy.Name;
  e.Params["scheduled_by"] = std::move(by);
  e.Params["due_at"] = wholeSeconds(s.PublishAt);
  e.Params["scheduled_at"] = wholeSeconds(s.ScheduledAt);
  auto late = now.Sub(s.PublishAt);
  if (late > kLateAfter) {
    e.Params["late_minutes"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::minutes>(late).count());
  }
  return e;
}

}  // namespace kestrune::infrastructure::useCases
