/*
 * Stores audit events in audit_events and answers listings, window counts and size queries over
 * them, besides deleting old events and anonymising a user's. Listings turn a filter into
 * conditions that the count and the page query share. Summaries combine the same two counting
 * helpers over the whole window, the previous one and seven slices of the window. Time windows
 * include their start and exclude their end, so neighbouring ones do not count an event twice.
 * Each method binds the caller's context to the connection before it queries.
 */
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"

#include <string>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/batch_delete.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace audit = domain::audit;
using platform::context::Context;
using platform::timeutil::Time;

std::unique_ptr<AuditEventRepository> NewAuditEventRepository(const sql::DB& db) {
  return std::make_unique<AuditEventRepository>(db);
}

namespace {

constexpr std::string_view kTable = "audit_events";

// Joins one condition for each filter member that is set; an unset member does not narrow the
// result.
Conditions filtered(const audit::Filter& f) {
  Conditions c;
  if (f.Actor) {
    c.Add("actor_type = ?", {f.Actor->Type});
    // Without an id the filter matches every actor of the type.
    if (f.Actor->ID) c.Add("actor_id = ?", {*f.Actor->ID});
  }
  if (f.Target) c.Add("target_type = ? AND target_id = ?", {f.Target->Type, f.Target->ID});
  if (!f.Category.empty()) c.Add("category = ?", {f.Category});
  if (!f.Outcome.empty()) c.Add("outcome = ?", {f.Outcome});
  // False means "do not filter" and not "only events without the mark".
  if (f.Security) c.Add("security = ?", {true});
  if (f.From) c.Add("created_at >= ?", {*f.From});
  if (f.To) c.Add("created_at < ?", {*f.To});
  if (!f.Query.empty()) {
    std::string pattern = containsPattern(platform::text::ToLower(f.Query));
    // Both sides are lowercased, so the search ignores case. The one pattern is bound twice, once
    // for each column, and '!' has to be the escape character that containsPattern writes.
    c.Add("(LOWER(actor_name) LIKE ? ESCAPE '!' OR LOWER(target_name) LIKE ? ESCAPE '!')", {pattern, pattern});
  }
  return c;
}

struct countsRow {
  int64_t Total = 0;
  int64_t Failed = 0;
  int64_t Security = 0;
};

countsRow countsBetween(const sql::DB& db, Time from, Time to) {
  // SUM over no rows is NULL, hence the COALESCE for an empty window. A failed security event
  // counts in both sums. The arguments follow the order of the placeholders, and Scan below the
  // order of the columns.
  auto row = db.QueryRow(
      "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN outcome = ? THEN 1 ELSE 0 END), 0) AS failed, "
      "COALESCE(SUM(CASE WHEN security = ? THEN 1 ELSE 0 END), 0) AS security FROM audit_events "
      "WHERE created_at >= ? AND created_at < ?",
      {std::string(audit::OutcomeFailed), true, from, to});
  countsRow out;
  if (row) row->Scan(out.Total, out.Failed, out.Security);
  return out;
}

// Counts an actor once however many events it has; events without an actor id are not counted.
int64_t distinctActors(const sql::DB& db, std::string_view actorType, Time from, Time to) {
  return queryInt(db,
                  "SELECT COUNT(DISTINCT actor_id) FROM audit_events "
                  "WHERE actor_type = ? AND created_at >= ? AND created_at < ?",
                  {std::string(actorType), from, to});
}

audit::Series series(const sql::DB& db, Time from, Time to) {
  audit::Series s;
  // Seven zeros, one for each bucket that seriesBuckets can return. They remain when the window is
  // too short to be divided.
  s.Total.assign(7, 0);
  s.Active.assign(7, 0);
  s.Failed.assign(7, 0);
  s.Security.assign(7, 0);
  auto buckets = seriesBuckets(from, to);
  for (size_t i = 0; i < buckets.size(); ++i) {
    const auto& [start, end] = buckets[i];
    countsRow counts = countsBetween(db, start, end);
    s.Total[i] = counts.Total;
    s.Failed[i] = counts.Failed;
    s.Security[i] = counts.Security;
    // Counted by type, because a user and an API key may have the same id. An actor active in two
    // buckets counts in both, so the buckets can add up to more than the window's own figure.
    s.Active[i] = distinctActors(db, audit::ActorUser, start, end) + distinctActors(db, audit::ActorAPIKey, start, end);
  }
  return s;
}

}  // namespace

// Cuts the window into seven adjoining slices. The last one ends at "to" itself and takes what the
// division leaves over: 10 units give a step of 1, six slices of 1 and a last one from 6 to 10. An
// empty or reversed window, or one too short for a step, gives no slices.
std::vector<std::pair<Time, Time>> seriesBuckets(Time from, Time to) {
  std::vector<std::pair<Time, Time>> out;
  const platform::timeutil::Duration step = to.Sub(from) / 7;
  if (step.count() <= 0) return out;
  for (int i = 0; i < 7; ++i) {
    Time start = from.Add(step * i);
    out.emplace_back(start, i == 6 ? to : start.Add(step));
  }
  return out;
}

audit::Event AuditEventRepository::Append(const Context& ctx, const audit::Event& event) {
  const sql::DB db = db_.WithContext(ctx);
  models::AuditEvent row = mappers::AuditEventToModel(event);
  // An id that came with the event is dropped; the answer carries the one from the insert.
  row.ID = 0;
  // An event follows a change already made: a busy database delays it rather
  // than losing it.
  row.ID = retryOnContention(db, ctx, [&] { return insertRow(db, kTable, row); });
  return mappers::AuditEventToDomain(row);
}

audit::Page AuditEventRepository::List(const Context& ctx, const audit::Filter& filter) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions where = filtered(filter);
  audit::Page page;
  // Counted before the limit is added, so it is the total of all pages.
  page.Total = queryInt(db, "SELECT COUNT(*) FROM audit_events WHERE " + where.Joined(), where.Args());
  // The id settles the order of events with equal times. Without it such events could appear on
  // two pages or on none.
  std::string query = "SELECT " + selectColumns<models::AuditEvent>() + " FROM audit_events WHERE " + where.Joined() +
                      " ORDER BY created_at DESC, id DESC";
  std::vector<sql::Value> args = where.Args();
  // A size of 0 or less returns every match.
  if (filter.Size > 0) {
    const int64_t size = filter.Size;
    // Pages count from 1, and 0 or less means the first: page 3 with size 20 skips 40 rows. The
    // 64-bit types keep the product from overflowing an int.
    const int64_t offset = filter.Page <= 0 ? 0 : size * (static_cast<int64_t>(filter.Page) - 1);
    query += " LIMIT ? OFFSET ?";
    args.emplace_back(size);
    args.emplace_back(offset);
  }
  for (const auto& row : queryRows<models::AuditEvent>(db, query, args)) {
    page.Items.push_back(mappers::AuditEventToDomain(row));
  }
  return page;
}

audit::Summary AuditEventRepository::Summary(const Context& ctx, const audit::SummaryQuery& query) {
  const sql::DB db = db_.WithContext(ctx);
  audit::Summary s;
  countsRow window = countsBetween(db, query.From, query.To);
  s.Total = window.Total;
  s.Failed = window.Failed;
  s.Security = window.Security;
  const audit::SummaryQuery previous = query.Previous();
  s.PreviousTotal = countsBetween(db, previous.From, previous.To).Total;
  s.ActivePeople.Users = distinctActors(db, audit::ActorUser, query.From, query.To);
  s.ActivePeople.APIKeys = distinctActors(db, audit::ActorAPIKey, query.From, query.To);
  s.Series = series(db, query.From, query.To);
  return s;
}

int64_t AuditEventRepository::DeleteOlderThan(const Context& ctx, Time cutoff) {
  const sql::DB db = db_.WithContext(ctx);
  // An event exactly at the cutoff stays.
  return db.Exec("DELETE FROM audit_events WHERE created_at < ?", {cutoff}).rows_affected;
}

int64_t AuditEventRepository::SizeBytes(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  // Measures the stored text in bytes, not characters. The nullable columns need their own
  // COALESCE, since a single NULL would make the row's whole sum NULL and drop it from the total.
  auto row = db.QueryRow(
      "SELECT COALESCE(SUM(OCTET_LENGTH(action) + OCTET_LENGTH(actor_name) + OCTET_LENGTH(target_type) + "
      "OCTET_LENGTH(target_id) + OCTET_LENGTH(target_name) + OCTET_LENGTH(params) + OCTET_LENGTH(changes) + "
      "COALESCE(OCTET_LENGTH(failure_reason), 0) + COALESCE(OCTET_LENGTH(ip), 0) + "
      "COALESCE(OCTET_LENGTH(user_agent), 0)), 0) AS payload, COUNT(*) AS total FROM audit_events");
  int64_t payload = 0, total = 0;
  if (row) row->Scan(payload, total);
  // Adds a flat 64 for each row to the text: 10 rows with 1000 bytes of text give 1640.
  return total * 64 + payload;
}

// Deletes at most limit events, oldest first and only from before the cutoff. The ids are
// collected first and then deleted in batches, so the statements stay bounded however large the
// limit is.
int64_t AuditEventRepository::DeleteOldest(const Context& ctx, int64_t limit, Time cutoff) {
  const sql::DB db = db_.WithContext(ctx);
  if (limit <= 0) return 0;
  std::vector<uint64_t> ids;
  for (auto rows = db.Query("SELECT id FROM audit_events WHERE created_at < ? ORDER BY created_at ASC, id ASC LIMIT ?",
                            {cutoff, limit});
       rows.Next();) {
    ids.push_back(rows[0].As<uint64_t>());
  }
  return deleteIDsInBatches(db, kTable, ids);
}

// Rewrites the events in four steps: those the user caused, those about the user, those on the
// user's own author entry, and the details of the first two groups. No step changes a column that
// another one selects by, so a call that stopped midway can be repeated with the same arguments.
void AuditEventRepository::AnonymiseUser(const Context& ctx, uint32_t userID, std::optional<uint32_t> authorID,
                                         std::string_view replacementName) {
  const sql::DB db = db_.WithContext(ctx);
  const std::string name(replacementName);
  const std::string user(audit::ActorUser);
  // target_id is compared as text while actor_id is a number, so the id is needed in both forms.
  const std::string userText = std::to_string(userID);
  db.Exec("UPDATE audit_events SET ip = NULL, user_agent = NULL, actor_name = ? WHERE actor_type = ? AND actor_id = ?",
          {name, user, userID});
  db.Exec("UPDATE audit_events SET target_name = ? WHERE target_type = ? AND target_id = ?", {name, user, userText});
  if (authorID) {
    // Limited to author events that the user caused; the same author entry named in somebody
    // else's events keeps its name.
    db.Exec(
        "UPDATE audit_events SET target_name = ? WHERE actor_type = ? AND actor_id = ? AND action LIKE ? AND "
        "target_type = ? AND target_id = ?",
        {name, user, userID, "author.%", "author", std::to_string(*authorID)});
  }
  // Params and changes may repeat names or old values, so they are emptied whole, to an empty JSON
  // object and an empty list.
  db.Exec(
      "UPDATE audit_events SET params = ?, changes = ? WHERE (actor_type = ? AND actor_id = ?) OR "
      "(target_type = ? AND target_id = ?)",
      {"{}", "[]", user, userID, user, userText});
}

}  // namespace kestrune::infrastructure::persistence::repositories
