/*
 * Converts an article's optional schedule from its domain form to the one clients receive, then
 * writes it as a single JSON object with its keys in a fixed order; no schedule gives nullopt
 * rather than an empty record.
 */
#include "api/pkg/schedulewire/schedulewire.h"

namespace kestrune::api::pkg::schedulewire {

std::optional<Schedule> From(const std::optional<domain::article::Schedule>& s) {
  if (!s) return std::nullopt;
  Schedule out;
  out.PublishAt = s->PublishAt;
  out.ScheduledBy = ScheduledBy{s->ScheduledBy.ID, s->ScheduledBy.Name};
  out.ScheduledAt = s->ScheduledAt;
  if (s->RanAt) out.RanAt = *s->RanAt;
  if (s->Failure) out.Failure = schedulewire::Failure{s->Failure->Reason, s->Failure->FailedAt};
  return out;
}

void Schedule::WriteJSON(platform::json::Writer& w) const {
  w.BeginObject();
  w.Field("publish_at", PublishAt);
  w.Key("scheduled_by");
  w.BeginObject();
  w.Field("id", ScheduledBy.ID);
  w.Field("name", ScheduledBy.Name);
  w.EndObject();
  w.Field("scheduled_at", ScheduledAt);
  w.Field("ran_at", RanAt);
  w.Key("failure");
  // A schedule without a failure still carries the key, with null as its value.
  if (Failure) {
    w.BeginObject();
    w.Field("reason", Failure->Reason);
    w.Field("failed_at", Failure->FailedAt);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace kestrune::api::pkg::schedulewire
