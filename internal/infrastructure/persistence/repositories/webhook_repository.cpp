/*
 * Stores webhook subscriptions and their queued deliveries in two SQL tables, binding the caller's
 * context to the database handle at the start of each repository call. Row reads go through a
 * helper that takes the tail of a SELECT, so callers supply the conditions, order and limit along
 * with matching arguments. Webhooks are converted by the mappers in both directions, while
 * delivery rows are copied back by toDelivery. Due claims a row by moving its next attempt
 * forward, and Save later replaces that time with the outcome. Deleting a webhook does not touch
 * its deliveries; DeleteForWebhook removes those.
 */
#include "internal/infrastructure/persistence/repositories/webhook_repository.h"

#include <algorithm>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
namespace webhook = domain::webhook;
using platform::context::Context;
using webhook::Delivery;
using webhook::Webhook;

namespace {

// The tail is joined directly to the table name, so it must begin with a space, and its values go
// in args, one per placeholder. If the mapper throws on one row, the whole read fails and the rows
// gathered so far are dropped.
std::vector<Webhook> find(const sql::DB& db, std::string_view whereAndOrder, std::initializer_list<sql::Value> args) {
  std::vector<Webhook> out;
  for (auto rows = db.Query(
           "SELECT " + cols::SelectList<models::Webhook>() + " FROM webhooks" + std::string(whereAndOrder), args);
       rows.Next();) {
    out.push_back(mappers::WebhookToDomain(cols::Scan<models::Webhook>(rows.Values())));
  }
  return out;
}

Delivery toDelivery(const models::WebhookDelivery& row) {
  Delivery d;
  d.ID = row.ID;
  d.WebhookID = row.WebhookID;
  d.EventID = row.EventID;
  d.Event = row.Event;
  d.Payload = row.Payload;
  d.Attempts = static_cast<int>(row.Attempts);
  d.Status = row.Status;
  d.NextAttemptAt = row.NextAttemptAt;
  d.LastError = row.LastError;
  d.ResponseStatus = static_cast<int>(row.ResponseStatus);
  d.CreatedAt = row.CreatedAt;
  d.DeliveredAt = row.DeliveredAt;
  return d;
}

// The space before the tail is already there, so rest starts with its keyword, unlike in find. The
// span lets List pass a vector whose length depends on the page, while Get and Due pass plain
// arrays.
std::vector<Delivery> findDeliveries(const sql::DB& db, std::string_view rest, std::span<const sql::Value> args) {
  std::vector<Delivery> out;
  for (auto rows = db.Query(
           "SELECT " + cols::SelectList<models::WebhookDelivery>() + " FROM webhook_deliveries " + std::string(rest),
           args);
       rows.Next();) {
    out.push_back(toDelivery(cols::Scan<models::WebhookDelivery>(rows.Values())));
  }
  return out;
}

}  // namespace

// The limit is raised to at least 1, so the claim lasts at least 75 seconds even for zero or a
// negative number. A limit of 20 gives 60 + 20 * 15 = 360 seconds.
timeutil::Duration deliveryClaimTime(int limit) {
  return std::chrono::minutes(1) + std::max(limit, 1) * std::chrono::seconds(15);
}

// ---- webhooks ----

Webhook WebhookRepository::Create(const Context& ctx, const Webhook& w) {
  const sql::DB db = db_.WithContext(ctx);
  models::Webhook row = mappers::WebhookToModel(w);
  // The database picks the key: an ID set by the caller is discarded, and the one reported by the
  // insert goes into the returned record.
  row.ID = 0;
  timeutil::Time now = cols::Now();
  // Only zero times are filled in, so a caller may bring its own. A record with neither gets the
  // same instant for both.
  if (row.CreatedAt.IsZero()) row.CreatedAt = now;
  if (row.UpdatedAt.IsZero()) row.UpdatedAt = now;
  auto ins = cols::InsertOf(row, false);
  auto res = db.Insert("INSERT INTO webhooks (" + ins.columns + ") VALUES (" + ins.placeholders + ")", ins.args);
  row.ID = static_cast<uint32_t>(res.last_insert_id.value_or(0));
  return mappers::WebhookToDomain(row);
}

Webhook WebhookRepository::Get(const Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  auto found = find(db, " WHERE id = ? ORDER BY id LIMIT 1", {id});
  if (found.empty()) throw webhook::ErrWebhookNotFound;
  return found.front();
}

std::vector<Webhook> WebhookRepository::List(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return find(db, " ORDER BY id DESC", {});
}

std::vector<Webhook> WebhookRepository::ListEnabled(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return find(db, " WHERE enabled = ? ORDER BY id ASC", {true});
}

int64_t WebhookRepository::Count(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  auto row = db.QueryRow("SELECT COUNT(*) FROM webhooks");
  return row ? (*row)[0].As<int64_t>() : 0;
}

Webhook WebhookRepository::Update(const Context& ctx, const Webhook& w) {
  const sql::DB db = db_.WithContext(ctx);
  models::Webhook row = mappers::WebhookToModel(w);
  // The creator and the creation time are not in the column list, so an edit cannot change them.
  // updated_at takes the current time whatever w carries, which means the returned record still
  // shows the old one.
  auto res = db.Exec(
      "UPDATE webhooks SET name = ?, url = ?, events = ?, content_types = ?, secret = ?, enabled = ?, "
      "disabled_reason = ?, consecutive_failures = ?, last_status = ?, last_delivery_at = ?, updated_at = ? "
      "WHERE id = ?",
      {row.Name, row.URL, row.Events, row.ContentTypes, row.Secret, row.Enabled, row.DisabledReason,
       row.ConsecutiveFailures, row.LastStatus, sql::Value(row.LastDeliveryAt), cols::Now(), row.ID});
  if (res.rows_affected == 0) throw webhook::ErrWebhookNotFound;
  return w;
}

// Writes only what a delivery outcome changes, so a name or URL edited while the delivery ran is
// not overwritten by the older copy in w. The row count is not checked: an outcome for a webhook
// deleted meanwhile is dropped without an error.
void WebhookRepository::SaveDeliveryState(const Context& ctx, const Webhook& w) {
  const sql::DB db = db_.WithContext(ctx);
  models::Webhook row = mappers::WebhookToModel(w);
  std::string assignments = "consecutive_failures = ?, last_status = ?, last_delivery_at = ?";
  std::vector<sql::Value> args{row.ConsecutiveFailures, row.LastStatus, sql::Value(row.LastDeliveryAt)};
  // Never enables: a user who disabled the webhook while a delivery was in
  // flight keeps it disabled.
  if (!row.Enabled) {
    // Placeholders and arguments must grow in the same order: these two follow the first three,
    // and updated_at and the ID come last.
    assignments += ", enabled = ?, disabled_reason = ?";
    args.emplace_back(false);
    args.emplace_back(row.DisabledReason);
  }
  args.emplace_back(cols::Now());
  args.emplace_back(row.ID);
  db.Exec("UPDATE webhooks SET " + assignments + ", updated_at = ? WHERE id = ?", args);
}

void WebhookRepository::Delete(const Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  if (db.Exec("DELETE FROM webhooks WHERE id = ?", {id}).rows_affected == 0) throw webhook::ErrWebhookNotFound;
}

// ---- deliveries ----

void WebhookDeliveryRepository::Create(const Context& ctx, const Delivery& d) {
  const sql::DB db = db_.WithContext(ctx);
  models::WebhookDelivery row = mappers::WebhookDeliveryToModel(d);
  if (row.CreatedAt.IsZero()) row.CreatedAt = cols::Now();
  auto ins = cols::InsertOf(row, true);
  // Deliveries are queued after the change they announce has been made.
  retryOnContention(db, ctx, [&] {
    // The row is built once, outside the retried function, so a repeated attempt writes the same
    // ID and creation time.
    db.Exec("INSERT INTO webhook_deliveries (" + ins.columns + ") VALUES (" + ins.placeholders + ")", ins.args);
  });
}

// Writing next_attempt_at here ends the claim made by Due. An ID that matches no row changes
// nothing and raises no error.
void WebhookDeliveryRepository::Save(const Context& ctx, const Delivery& d) {
  const sql::DB db = db_.WithContext(ctx);
  db.Exec(
      "UPDATE webhook_deliveries SET attempts = ?, status = ?, next_attempt_at = ?, last_error = ?, "
      "response_status = ?, delivered_at = ? WHERE id = ?",
      {d.Attempts, d.Status, d.NextAttemptAt, d.LastError, d.ResponseStatus, cols::TimeOrNull(d.DeliveredAt), d.ID});
}

Delivery WebhookDeliveryRepository::Get(const Context& ctx, uint32_t webhookID, std::string_view deliveryID) {
  const sql::DB db = db_.WithContext(ctx);
  sql::Value args[] = {webhookID, deliveryID};
  // Both IDs must match, so a delivery asked for under another webhook counts as not found.
  auto found = findDeliveries(db, "WHERE webhook_id = ? AND id = ? LIMIT 1", args);
  if (found.empty()) throw webhook::ErrDeliveryNotFound;
  return found.front();
}

webhook::DeliveryPage WebhookDeliveryRepository::List(const Context& ctx, uint32_t webhookID, int page, int size) {
  const sql::DB db = db_.WithContext(ctx);
  webhook::DeliveryPage out;
  auto total = db.QueryRow("SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id = ?", {webhookID});
  out.Total = total ? (*total)[0].As<int64_t>() : 0;
  size = std::max(size, 0);
  // Widened before multiplying, so a high page number does not overflow int. Page 2 of size 5
  // gives 5; page 0 gives -5, and no OFFSET is added.
  int64_t offset = static_cast<int64_t>(size) * (static_cast<int64_t>(page) - 1);
  // The ID breaks ties between deliveries created at the same instant, which keeps their order the
  // same from one page to the next.
  std::string rest = "WHERE webhook_id = ? ORDER BY created_at DESC, id DESC LIMIT ?";
  std::vector<sql::Value> args{webhookID, size};
  // Any page below 1 reads the first page.
  if (offset > 0) {
    rest += " OFFSET ?";
    args.emplace_back(offset);
  }
  out.Items = findDeliveries(db, rest, args);
  return out;
}

std::vector<Delivery> WebhookDeliveryRepository::Due(const Context& ctx, timeutil::Time now, int limit) {
  const sql::DB db = db_.WithContext(ctx);
  sql::Value args[] = {webhook::DeliveryPending, now, true, std::max(limit, 0)};
  // Pending deliveries of a disabled webhook are passed over but keep their time, so they come up
  // once it is enabled again.
  auto due = findDeliveries(db,
                            "WHERE status = ? AND next_attempt_at <= ? AND webhook_id IN "
                            "(SELECT id FROM webhooks WHERE enabled = ?) "
                            "ORDER BY next_attempt_at ASC, created_at ASC LIMIT ?",
                            args);
  // Take each one: only the runner whose update still finds it due gets it;
  // another runner's update of the same row then matches nothing.
  timeutil::Time until = now.Add(deliveryClaimTime(limit));
  std::vector<Delivery> taken;
  for (auto& d : due) {
    auto res = db.Exec(
        "UPDATE webhook_deliveries SET next_attempt_at = ? WHERE id = ? AND status = ? AND next_attempt_at <= ?",
        {until, d.ID, webhook::DeliveryPending, now});
    if (res.rows_affected > 0) taken.push_back(std::move(d));
  }
  // This can hold fewer than limit deliveries, or none, while others are still due: rows lost to
  // another runner are not replaced by further ones.
  return taken;
}

void WebhookDeliveryRepository::DeleteForWebhook(const Context& ctx, uint32_t webhookID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Exec("DELETE FROM webhook_deliveries WHERE webhook_id = ?", {webhookID});
}

int64_t WebhookDeliveryRepository::DeleteFinishedBefore(const Context& ctx, timeutil::Time before) {
  const sql::DB db = db_.WithContext(ctx);
  // Any status other than pending counts as finished. Age is measured from creation, not from the
  // time of delivery.
  return db
      .Exec("DELETE FROM webhook_deliveries WHERE status <> ? AND created_at < ?", {webhook::DeliveryPending, before})
      .rows_affected;
}

std::unique_ptr<WebhookRepository> NewWebhookRepository(const sql::DB& db) {
  return std::make_unique<WebhookRepository>(db);
}
std::unique_ptr<WebhookDeliveryRepository> NewWebhookDeliveryRepository(const sql::DB& db) {
  return std::make_unique<WebhookDeliveryRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
