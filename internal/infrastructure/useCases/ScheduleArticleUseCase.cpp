/*
 * Sets, replaces, cancels and retries the planned publication of article versions. Rights are
 * checked through loadPublishable; ScheduleStory tests only the general grant itself and leaves
 * the check of each version to ScheduleAt. Schedule changes are conditional on the schedule read
 * beforehand, so a concurrent change leads to an error or a new attempt and not to a silent
 * overwrite. Once a swap or publication has gone through, the article is read back under an
 * AfterCommit context, and the success event is built from that stored state.
 */
#include "internal/infrastructure/useCases/ScheduleArticleUseCase.h"

#include <algorithm>
#include <chrono>

#include "internal/domain/article/errors.h"
#include "internal/domain/article/publish_at.h"
#include "internal/domain/audit/changes.h"
#include "internal/domain/role/role.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/ArticleSchedulerUseCase.h"
#include "internal/infrastructure/useCases/UpdateArticleUseCase.h"
#include "internal/infrastructure/useCases/articleTarget.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/keyScheduleCanceller.h"
#include "internal/infrastructure/useCases/renderArticleBody.h"

namespace kestrune::infrastructure::useCases {

namespace access = domain::access;
namespace article = domain::article;
namespace audit = domain::audit;
namespace role = domain::role;
namespace transaction = domain::transaction;
namespace errors = platform::errors;
using platform::context::Context;
using platform::timeutil::Time;

namespace {

errors::Error missing(std::string key) { return errors::Make<role::MissingPermissionError>(std::move(key)); }

errors::Error changed(std::optional<article::Schedule> current) {
  return errors::Make<article::ScheduleChangedError>(std::move(current));
}

// Truncation drops the fraction and does not round: 12:00:00.9 becomes 12:00:00.
std::string wholeSeconds(Time t) { return platform::timeutil::FormatRFC3339(t.Truncate(std::chrono::seconds(1))); }

// Only instants strictly after now can be waited for; the clock is read in
// UTC like every stored instant.
Time futureInstant(const std::string& text, const domain::site::Location& zone, Time now) {
  Time at = article::ParsePublishAt(text, zone);
  if (!at.After(now)) throw article::ErrPublishTimeNotInFuture;
  return at;
}

}  // namespace

// The order of the checks decides what a caller learns. Without any publish grant the call fails
// before the read, whether or not the id exists. An offline version the caller may not read is
// reported as not found, and only a version that is online or readable gets the missing-permission
// answer.
article::Article loadPublishable(const Context& ctx, article::Repository& articles, uint32_t id,
                                 const access::ContentCaller& caller) {
  if (caller.Grants.ScopeFor("content.publish", kArticleTypeKey) == role::ScopeNone) throw missing("content.publish");
  article::Article v = articles.Get(ctx, id);
  if (!v.IsOnline && !permitsOn(caller, "content.read", v)) throw article::ErrArticleNotFound;
  if (!permitsOn(caller, "content.publish", v)) throw missing("content.publish");
  return v;
}

// Falls back to UTC both when the site is gone and when its time zone cannot be loaded. Other read
// errors are thrown on, since a wrong zone would shift the planned instant.
domain::site::Location siteLocation(const Context& ctx, domain::site::Repository& sites, uint32_t siteID) {
  domain::site::Site s;
  try {
    s = sites.Get(ctx, siteID);
  } catch (const errors::Error& err) {
    if (errors::Is(err, domain::site::ErrSiteNotFound)) return domain::site::Location::UTC();
    throw;
  }
  return domain::site::LoadLocation(s.TimeZone).value_or(domain::site::Location::UTC());
}

article::Article ScheduleArticleUseCase::loadSchedulable(const Context& ctx, uint32_t id,
                                                         const access::ContentCaller& caller) {
  article::Article v = loadPublishable(ctx, *articles_, id, caller);
  // Tested after the rights, so a caller who may not publish gets the permission error first.
  if (v.IsOnline) throw article::ErrAlreadyPublished;
  return v;
}

article::Article ScheduleArticleUseCase::Schedule(const Context& ctx, const ScheduleArticleCommand& cmd) {
  article::Article v = loadSchedulable(ctx, cmd.ID, cmd.Caller);
  domain::site::Location zone = siteLocation(ctx, *sites_, v.SiteID);
  Time at = futureInstant(cmd.PublishAt, zone, now_());
  return renderArticle(*bodyRenderer_, cmd.Format, write(ctx, v, cmd.Caller, cmd.IfPublishAt, at));
}

// Takes an instant that is already parsed and does not compare it with the clock; ScheduleStory
// has done so before calling. The empty ifPublishAt means the caller states no expectation about
// the current schedule.
article::Article ScheduleArticleUseCase::ScheduleAt(const Context& ctx, uint32_t id,
                                                    const access::ContentCaller& caller, Time publishAt) {
  return write(ctx, loadSchedulable(ctx, id, caller), caller, {}, publishAt);
}

article::Article ScheduleArticleUseCase::write(const Context& ctx, const article::Article& version,
                                               const access::ContentCaller& caller,
                                               const article::Nullable<Time>& ifPublishAt, Time publishAt) {
  const std::optional<article::Schedule>& current = version.Schedule;
  // Unset asks for no check, a set value must equal the current PublishAt, and a set null demands
  // that there is no schedule at all.
  if (ifPublishAt.Set) {
    // A failed or run schedule still counts as the one the caller saw.
    bool same = ifPublishAt.Value ? current && current->PublishAt == *ifPublishAt.Value : !current;
    if (!same) throw changed(current);
  }
  // Asking again for the same pending instant changes nothing and records no event. A schedule
  // that is no longer pending is written anew even for the same instant.
  if (current && current->Pending() && current->PublishAt == publishAt) return version;
  const std::string action = current ? "article.reschedule" : "article.schedule";

  article::Schedule next;
  next.PublishAt = publishAt;
  next.ScheduledBy = {caller.UserID, ""};
  next.ScheduledAt = now_();
  next.APIKeyID = caller.APIKeyID;

  // Holds the schedule the next swap expects to find. After a successful swap it is therefore the
  // one that was replaced, which the audit change below relies on.
  std::optional<article::Schedule> seen = current;
  article::Article stored;
  // Failures from here on are recorded as events; the refusals above are thrown without one.
  recordingFailure(ctx, *recorder_, articleEvent(action, version), [&] {
    ensurePublishable(ctx, *articles_, *localizations_, version);
    bool done = false;
    // Compare and swap with a limited number of attempts. If seen is 10:00 and another writer sets
    // 11:00, the swap returns false, the fresh read yields 11:00, and the next attempt expects
    // 11:00.
    for (int attempt = 0; attempt < kSwapAttempts && !done; ++attempt) {
      std::optional<Time> expected;
      if (seen) expected = seen->PublishAt;
      if (articles_->SwapSchedule(ctx, version.ID, expected, next)) {
        // The schedule is in: a client leaving now must not have it recorded
        // as a failure.
        const Context committed = transaction::AfterCommit(ctx);
        stored = articles_->Get(committed, version.ID);
        done = true;
        break;
      }
      article::Article now = articles_->Get(ctx, version.ID);
      // A version that has gone online or whose schedule has run cannot be scheduled again, so
      // this ends the loop whatever the caller expected.
      if (now.IsOnline || (now.Schedule && now.Schedule->Ran())) throw article::ErrAlreadyPublished;
      // A caller who named the schedule to replace gets no second attempt, because that would
      // overwrite one they have not seen.
      if (ifPublishAt.Set) throw changed(now.Schedule);
      seen = now.Schedule;
    }
    // With the attempts used up, the error carries the schedule found by the last read.
    if (!done) throw changed(seen);
  });
  // The change names the schedule that was actually replaced.
  audit::Event e = articleEvent(action, stored);
  e.Changes = {scheduleChange(seen, stored.Schedule)};
  // stored comes from a read after the swap, so a schedule removed in between can already be
  // missing here.
  if (stored.Schedule) e.Params["scheduled_at"] = wholeSeconds(stored.Schedule->ScheduledAt);
  recorder_->Record(ctx, std::move(e));
  return stored;
}

// The whole list is checked before anything is scheduled, so a bad id fails the call with no
// version changed. After that, failures belong to single versions and are returned in the results,
// not thrown.
ScheduleStoryResult ScheduleStoryUseCase::ScheduleStory(const Context& ctx, uint32_t storyID,
                                                        const access::ContentCaller& caller,
                                                        const std::string& publishAt,
                                                        const std::vector<uint32_t>& ids) {
  if (caller.Grants.ScopeFor("content.publish", kArticleTypeKey) == role::ScopeNone) throw missing("content.publish");
  std::vector<article::Article> story = articles_->ListByStory(ctx, storyID);
  std::vector<article::Article> listed;
  for (uint32_t id : ids) {
    auto it = std::find_if(story.begin(), story.end(), [&](const article::Article& a) { return a.ID == id; });
    if (it == story.end()) throw article::ErrArticleNotFound;
    // The listed versions must share one site, because the text of publishAt is read once, in that
    // site's time zone.
    if (!listed.empty() && it->SiteID != listed.front().SiteID) throw article::ErrArticleNotFound;
    listed.push_back(*it);
  }
  // An empty list is refused here, which also guarantees that listed.front() below has an element.
  if (listed.empty()) throw article::ErrArticleNotFound;

  ScheduleStoryResult out;
  out.StoryID = storyID;
  out.PublishAt = futureInstant(publishAt, siteLocation(ctx, *sites_, listed.front().SiteID), now_());
  for (const article::Article& v : listed) {
    ScheduleStoryVersionResult r;
    r.ArticleID = v.ID;
    r.Lang = v.Lang;
    // ScheduleAt loads and checks each version again and swaps it on its own; there is no common
    // transaction. For ids {4, 5} with 4 already online, the result holds an error for 4 and a
    // schedule for 5.
    try {
      r.Schedule = schedule_->ScheduleAt(ctx, v.ID, caller, out.PublishAt).Schedule;
    } catch (const std::exception& e) {
      r.Err = errors::From(e);
    }
    out.Results.push_back(std::move(r));
  }
  return out;
}

void CancelScheduleUseCase::Cancel(const Context& ctx, uint32_t id, const access::ContentCaller& caller) {
  article::Article v = loadPublishable(ctx, *articles_, id, caller);
  // Cancelling where nothing is scheduled succeeds quietly, without an event.
  if (!v.Schedule) return;
  if (v.Schedule->Ran()) throw article::ErrSchedulerAlreadyPublished;
  // The schedule read above is passed along as the one to clear. A returned current schedule means
  // another state was found: one that has run counts as published, and another is reported as
  // changed.
  auto [cleared, current] = clearSeenSchedule(ctx, *articles_, id, *v.Schedule);
  if (current) {
    if (current->Ran()) throw article::ErrSchedulerAlreadyPublished;
    throw changed(current);
  }
  // A failed schedule was already given up; clearing it is no cancellation.
  if (cleared && cleared->Pending()) {
    audit::Event e = articleEvent("article.schedule_cancel", v);
    e.Changes = {scheduleChange(cleared, std::nullopt)};
    recorder_->Record(ctx, std::move(e));
  }
}

article::Article RetryScheduleUseCase::Retry(const Context& ctx, uint32_t id, const access::ContentCaller& caller,
                                             const article::BodyFormat& format) {
  article::Article v = loadPublishable(ctx, *articles_, id, caller);
  // Retry is only for an offline version whose schedule has failed; a pending schedule is refused
  // too.
  if (v.IsOnline || !v.Schedule || !v.Schedule->Failure) throw article::ErrNoFailedSchedule;
  article::Article after;
  onFailure(
      [&] {
        ensurePublishable(ctx, *articles_, *localizations_, v);
        // Publishes only if the failed schedule is still the one read above. On false, the article
        // read back tells why: online, without a schedule or no longer failed gives
        // ErrNoFailedSchedule, while a schedule that is still failed is reported as changed.
        bool published = articles_->PublishFailedIf(ctx, id, *v.Schedule, now_());
        // A publication that went through is read back even if the client has
        // left: failing now would record it as a failure.
        after = articles_->Get(published ? transaction::AfterCommit(ctx) : ctx, id);
        if (!published) {
          const auto& s = after.Schedule;
          if (after.IsOnline || !s || !s->Failure || s->Ran()) throw article::ErrNoFailedSchedule;
          throw changed(s);
        }
      },
      [&](const errors::Error& err) {
        // These two errors mean the state had moved on before the retry, so they are not recorded
        // as failed publications; other errors are.
        if (!errors::Is(err, article::ErrNoFailedSchedule) && !errors::Is(err, article::ErrScheduleChanged)) {
          recordFailure(ctx, *recorder_, err, {}, articleEvent("article.publish", v));
        }
      });
  audit::Event e = articleEvent("article.publish", after);
  // The changes compare the version as loaded before the retry with the one read back after it.
  e.Changes = audit::ArticleChanges(v, after);
  recorder_->Record(ctx, std::move(e));
  return renderArticle(*bodyRenderer_, format, std::move(after));
}

}  // namespace kestrune::infrastructure::useCases
