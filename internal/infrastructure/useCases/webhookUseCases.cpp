/*
 * Turns successful audit events into signed HTTP calls to registered endpoints, and handles
 * changes to those endpoints. The recorder hands an event to Notice, which translates its action
 * and stores one delivery per matching webhook; Tick later reads the due deliveries, sends them
 * and writes back the outcome. Queueing and sending meet only in the stores, so Ping and Redeliver
 * just write a row for a later Tick. The webhook is read again at each attempt, so an edit, a new
 * secret or a switch-off applies to deliveries already queued.
 */
#include "internal/infrastructure/useCases/webhookUseCases.h"

#include <algorithm>
#include <set>

#include "internal/domain/transaction/transaction.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace timeutil = platform::timeutil;
namespace json = platform::json;
namespace context = platform::context;

namespace {

audit::Event webhookEvent(std::string action, const webhook::Webhook& w) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategoryWebhooks);
  e.Target = audit::NewTarget("webhook", std::to_string(w.ID), w.Name);
  return e;
}

// Update relies on this list being empty when nothing an administrator can edit has changed. The
// secret is left out, so its value does not reach the activity log by this path.
std::vector<audit::Change> webhookChanges(const webhook::Webhook& before, const webhook::Webhook& after) {
  std::vector<audit::Change> out;
  audit::AppendTextChange(out, "name", before.Name, after.Name);
  audit::AppendTextChange(out, "url", before.URL, after.URL);
  audit::AppendTextChange(out, "events", platform::text::Join(before.Events, ", "),
                          platform::text::Join(after.Events, ", "));
  audit::AppendTextChange(out, "content_types", platform::text::Join(before.ContentTypes, ", "),
                          platform::text::Join(after.ContentTypes, ", "));
  audit::AppendTextChange(out, "enabled", before.Enabled ? "true" : "false", after.Enabled ? "true" : "false");
  return out;
}

std::string encodePayload(const webhook::Payload& p) { return json::Marshal(p); }

// The caller supplies the id because Ping has to return it. Neither Enabled nor the subscribed
// events are looked at here; enqueue does that before calling.
void queueOne(const WebhookDependencies& deps, const context::Context& ctx, uint32_t webhookID,
              const std::string& eventID, const std::string& event, const std::string& payload, timeutil::Time at,
              std::string id) {
  deps.Deliveries->Create(ctx, webhook::NewDelivery(std::move(id), webhookID, eventID, event, payload, at));
}

}  // namespace

std::string deliveryFailureReason(const errors::Error& err, int status) {
  if (err) {
    // A refused address is stored as the bare sentinel text, without whatever detail was wrapped
    // around it.
    if (errors::Is(err, webhook::ErrBlockedAddress)) return std::string(webhook::ErrBlockedAddress.Text());
    return err.Text();
  }
  return "HTTP " + std::to_string(status);
}

// ---- management ----

std::string ManageWebhooksUseCase::newSecret() const { return std::string(webhook::SecretPrefix) + deps_.NewSecret(); }

// Drops duplicates and sorts: {"post", "article", "post"} costs one lookup and gives {"article",
// "post"}. The key "article" is accepted without a lookup. An unknown key becomes
// ErrInvalidWebhook, while other store errors pass through unchanged.
std::vector<std::string> ManageWebhooksUseCase::knownTypes(const context::Context& ctx,
                                                           const std::vector<std::string>& keys) {
  std::set<std::string> seen;
  for (const auto& key : keys) {
    if (seen.count(key)) continue;
    if (key != "article") {
      try {
        deps_.ContentTypes->GetByKey(ctx, key);
      } catch (const errors::Error& err) {
        if (errors::Is(err, domain::contenttype::ErrContentTypeNotFound)) throw webhook::ErrInvalidWebhook;
        throw;
      }
    }
    seen.insert(key);
  }
  // A set iterates in ascending byte order.
  return std::vector<std::string>(seen.begin(), seen.end());
}

void ManageWebhooksUseCase::validate(const webhook::Webhook& w) const {
  w.Validate();
  webhook::ValidateURL(w.URL, deps_.AllowPrivate);
}

webhook::Webhook ManageWebhooksUseCase::Create(const context::Context& ctx, std::string_view name, std::string url,
                                               std::vector<std::string> events, std::vector<std::string> contentTypes,
                                               std::optional<bool> enabled, uint32_t createdBy) {
  if (deps_.Webhooks->Count(ctx) >= kMaxWebhooks) throw webhook::ErrWebhookLimitReached;
  timeutil::Time now = deps_.Now();
  webhook::Webhook w;
  w.Name = std::string(platform::text::TrimSpace(name));
  w.URL = std::move(url);
  w.Events = std::move(events);
  w.Secret = newSecret();
  w.Enabled = true;
  w.CreatedBy = createdBy;
  w.CreatedAt = now;
  w.UpdatedAt = now;
  if (enabled && !*enabled) w.SetEnabled(false);
  // Runs before validate, so an unknown content type is reported ahead of a bad name or URL. Both
  // come before the write, so a rejected webhook leaves no row and no event.
  w.ContentTypes = knownTypes(ctx, contentTypes);
  validate(w);
  webhook::Webhook stored = deps_.Webhooks->Create(ctx, w);
  deps_.Recorder->Record(ctx, webhookEvent("webhook.create", stored));
  return stored;
}

webhook::Webhook ManageWebhooksUseCase::Update(const context::Context& ctx, uint32_t id,
                                               std::optional<std::string> name, std::optional<std::string> url,
                                               std::optional<std::vector<std::string>> events,
                                               std::optional<std::vector<std::string>> contentTypes,
                                               std::optional<bool> enabled) {
  // Kept untouched for the comparison below. A missing webhook throws here, before anything is
  // written.
  const webhook::Webhook before = deps_.Webhooks->Get(ctx, id);
  webhook::Webhook w = before;
  if (name) w.Name = std::string(platform::text::TrimSpace(*name));
  if (url) w.URL = std::move(*url);
  if (events) w.Events = std::move(*events);
  if (contentTypes) w.ContentTypes = knownTypes(ctx, *contentTypes);
  if (enabled) w.SetEnabled(*enabled);
  w.UpdatedAt = deps_.Now();
  // The merged webhook is checked whole, so even a mere rename checks the stored URL again, and
  // one accepted while AllowPrivate was on may be refused once it is off.
  validate(w);
  webhook::Webhook stored = deps_.Webhooks->Update(ctx, w);
  // Compared with what the store returned, not with the request. When nothing differs the row has
  // still been written with a new UpdatedAt, but no event is recorded.
  std::vector<audit::Change> changes = webhookChanges(before, stored);
  if (!changes.empty()) {
    audit::Event e = webhookEvent("webhook.edit", stored);
    e.Changes = std::move(changes);
    deps_.Recorder->Record(ctx, std::move(e));
  }
  return stored;
}

void ManageWebhooksUseCase::Delete(const context::Context& ctx, uint32_t id) {
  // Read first for two reasons: an unknown id throws before any delivery is deleted, and the event
  // needs the name after the row is gone.
  webhook::Webhook w = deps_.Webhooks->Get(ctx, id);
  deps_.Deliveries->DeleteForWebhook(ctx, id);
  // Its deliveries are gone: the webhook goes too, and the deletion is
  // recorded, even if the client has left.
  const context::Context committed = domain::transaction::AfterCommit(ctx);
  deps_.Webhooks->Delete(committed, id);
  deps_.Recorder->Record(ctx, webhookEvent("webhook.delete", w));
}

// The old secret is overwritten at once, with no overlap: deliveries already queued are signed
// with the new one at their next attempt.
webhook::Webhook ManageWebhooksUseCase::RotateSecret(const context::Context& ctx, uint32_t id) {
  webhook::Webhook w = deps_.Webhooks->Get(ctx, id);
  w.Secret = newSecret();
  w.UpdatedAt = deps_.Now();
  webhook::Webhook stored = deps_.Webhooks->Update(ctx, w);
  deps_.Recorder->Record(ctx, webhookEvent("webhook.secret_rotate", stored));
  return stored;
}

// ---- deliveries by hand ----

webhook::DeliveryPage WebhookDeliveriesUseCase::List(const context::Context& ctx, uint32_t webhookID, int page,
                                                     int size) {
  // Called only for its throw, so that an unknown webhook gives an error instead of an empty page.
  deps_.Webhooks->Get(ctx, webhookID);
  return deps_.Deliveries->List(ctx, webhookID, page, size);
}

std::string WebhookDeliveriesUseCase::Ping(const context::Context& ctx, uint32_t webhookID) {
  webhook::Webhook w = deps_.Webhooks->Get(ctx, webhookID);
  timeutil::Time now = deps_.Now().Truncate(std::chrono::seconds(1));
  // Two ids are drawn: this one names the event inside the payload, the one below names the
  // delivery and is what the caller gets back.
  webhook::Payload p = webhook::NewPayload(deps_.NewID(), std::string(webhook::PingEvent), now,
                                           webhook::Object{"webhook", w.ID, "", ""});
  std::string id = deps_.NewID();
  queueOne(deps_, ctx, w.ID, p.ID, p.Event, encodePayload(p), now, id);
  return id;
}

// The row is reset in place, so the receiver sees the same delivery id and body again and can
// recognise the repeat.
std::string WebhookDeliveriesUseCase::Redeliver(const context::Context& ctx, uint32_t webhookID,
                                                std::string_view deliveryID) {
  webhook::Delivery d = deps_.Deliveries->Get(ctx, webhookID, deliveryID);
  d.Retry(deps_.Now());
  deps_.Deliveries->Save(ctx, d);
  return d.ID;
}

// ---- queueing ----

EnqueueWebhookDeliveriesUseCase::EnqueueWebhookDeliveriesUseCase(WebhookDependencies deps, Logger logger)
    : deps_(std::move(deps)), logger_(std::move(logger)) {
  // The recorder holds this listener; holding the recorder back would keep
  // both alive for ever, and queueing records nothing.
  deps_.Recorder.reset();
  if (!logger_) logger_ = [](std::string_view line) { platform::log::Println(line); };
}

// Runs as part of recording an event, so a queueing error is turned into a log line and does not
// fail the action that was being recorded.
void EnqueueWebhookDeliveriesUseCase::Notice(const context::Context& ctx, const audit::Event& event) {
  if (event.Outcome != audit::OutcomeSuccess) return;
  const auto& table = webhook::EventByAction();
  auto found = table.find(event.Action);
  // Actions without a webhook event are the normal case, not an error.
  if (found == table.end()) return;
  try {
    enqueue(ctx, found->second, event);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    logger_("webhooks: could not queue " + found->second + " for " + event.Target.Type + " " + event.Target.ID + ": " +
            err.Text());
  }
}

void EnqueueWebhookDeliveriesUseCase::enqueue(const context::Context& ctx, const std::string& webhookEvent,
                                              const audit::Event& event) {
  webhook::Object object = webhook::ObjectOf(event);
  std::vector<webhook::Webhook> receivers;
  for (auto& w : deps_.Webhooks->ListEnabled(ctx)) {
    if (w.Receives(webhookEvent, object.ContentType)) receivers.push_back(std::move(w));
  }
  // Leaving before the payload is built saves the work when nobody listens.
  if (receivers.empty()) return;
  // The payload is encoded once and shared, so each receiver gets the same event id and the same
  // bytes; only the delivery id differs. The time in it is when the event happened, not when it
  // was queued.
  webhook::Payload p = webhook::NewPayload(deps_.NewID(), webhookEvent, event.CreatedAt, object);
  const std::string body = encodePayload(p);
  timeutil::Time now = deps_.Now();
  for (const auto& w : receivers) queueOne(deps_, ctx, w.ID, p.ID, webhookEvent, body, now, deps_.NewID());
}

// ---- sending ----

webhook::RunResult DeliverWebhooksUseCase::Tick(const context::Context& ctx, timeutil::Time now) {
  webhook::RunResult result;
  prune(now);
  // Deliveries beyond the limit stay due: with 45 waiting, three runs take 20, 20 and 5 if nothing
  // else falls due.
  std::vector<webhook::Delivery> due = deps_.Deliveries->Due(ctx, now, kDeliveriesPerRun);
  for (auto& d : due) {
    if (ctx.Done()) break;
    result.Count(attempt(ctx, std::move(d), now));
  }
  return result;
}

void DeliverWebhooksUseCase::prune(timeutil::Time now) {
  // A zero lastPruned_ makes the first run after a start prune. After a prune at 10:00, a run at
  // 10:59 skips it and one at 11:00 does it again.
  if (!lastPruned_.IsZero() && now.Sub(lastPruned_) < kPruneEvery) return;
  deps_.Deliveries->DeleteFinishedBefore(context::Background(), now.Add(-kKeepFinishedDeliveries));
  // Set only after the delete has worked; if that throws, the next run tries again instead of
  // waiting an hour.
  lastPruned_ = now;
}

bool DeliverWebhooksUseCase::attempt(const context::Context& ctx, webhook::Delivery d, timeutil::Time now) {
  webhook::Webhook w;
  try {
    // Read for each delivery, not once per run: failures within one run then add up in
    // ConsecutiveFailures, and a webhook switched off by one delivery is skipped for the next.
    w = deps_.Webhooks->Get(ctx, d.WebhookID);
  } catch (const errors::Error& err) {
    if (errors::Is(err, webhook::ErrWebhookNotFound)) return false;
    throw;
  }
  if (!w.Enabled) return false;

  // Headers are built at send time from the current secret and time, so a retry carries a fresh
  // timestamp and signature over the unchanged payload.
  webhook::Request request{w.URL, webhook::Headers(w.Secret, now, d), d.Payload};
  int status = 0;
  errors::Error failure;
  try {
    // If Send throws, status stays 0, which is then stored as "no response".
    status = sender_->Send(ctx, request).Status;
  } catch (const std::exception& e) {
    failure = errors::From(e);
  }
  // Stopping mid-send: whatever the receiver said, the delivery stays as it
  // was and goes out again after the next start.
  if (ctx.Done()) return false;

  // The bookkeeping is written even when the run is being stopped: the
  // attempt has happened.
  if (!failure && status >= 200 && status <= 299) {
    d.Succeed(now, status);
    w.RecordSuccess(now);
    save(d, w, false);
    return true;
  }
  // Fail cuts the reason to the column's 255 characters.
  if (!d.Fail(now, status, deliveryFailureReason(failure, status))) {
    deps_.Deliveries->Save(context::Background(), d);
    return false;
  }
  bool disabledNow = w.RecordFailure(now);
  save(d, w, disabledNow);
  return false;
}

// Uses a background context so that a stop arriving now cannot cancel the writes halfway. The
// event is recorded after the webhook's new state is stored.
void DeliverWebhooksUseCase::save(const webhook::Delivery& d, const webhook::Webhook& w, bool disabledNow) {
  const context::Context background = context::Background();
  deps_.Deliveries->Save(background, d);
  deps_.Webhooks->SaveDeliveryState(background, w);
  if (!disabledNow) return;
  audit::Event e = webhookEvent("webhook.disable", w);
  // No user stands behind a switch-off by the job, so the actor and source are set to the system.
  e.Actor = audit::SystemActor();
  e.Source = audit::SourceSystem;
  e.Params["consecutive_failures"] = json::Value(static_cast<double>(w.ConsecutiveFailures));
  deps_.Recorder->Record(background, std::move(e));
}

}  // namespace kestrune::infrastructure::useCases
