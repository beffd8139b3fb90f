/*
 * Reads the pending schedules of the given keys once, then clears them one at a time, each against
 * the copy read. An audit event is built from that same copy and recorded only after its clear
 * succeeded. Nothing is caught here, so an exception leaves the remaining articles untouched.
 */
#include "internal/infrastructure/useCases/keyScheduleCanceller.h"

#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace audit = domain::audit;

std::string scheduleInstant(const std::optional<article::Schedule>& s) {
  if (!s) return "";
  return platform::timeutil::FormatRFC3339Nano(s->PublishAt);
}

audit::Change scheduleChange(const std::optional<article::Schedule>& before,
                             const std::optional<article::Schedule>& after) {
  return audit::TextChange("publish_at", scheduleInstant(before), scheduleInstant(after));
}

void keyScheduleCanceller::cancel(const platform::context::Context& ctx, const std::vector<uint32_t>& apiKeyIDs,
                                  const Adjust& adjust) const {
  for (const article::Article& a : schedules_->FindPendingSchedulesByAPIKeys(ctx, apiKeyIDs)) {
    // Keeps the dereference in the next condition valid.
    if (!a.Schedule) continue;
    // Not cleared: the schedule changed since it was read and stays.
    if (!schedules_->ClearScheduleIf(ctx, a.ID, *a.Schedule)) continue;
    audit::Event e = audit::NewEvent("article.schedule_cancel", audit::CategoryArticles);
    e.Target = audit::NewTarget("article", std::to_string(a.ID), a.Title);
    if (!a.Lang.empty()) e.Params["lang"] = a.Lang;
    e.Changes = {scheduleChange(a.Schedule, std::nullopt)};
    // Runs on the finished event, so the callback can overwrite what was set above.
    if (adjust) adjust(e);
    recorder_->Record(ctx, std::move(e));
  }
}

}  // namespace kestrune::infrastructure::useCases
