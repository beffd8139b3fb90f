/*
 * Answers questions about the audit log as a page, a summary or a CSV stream, and deletes what has
 * outlived its retention. The texts of a query become a time window and then a filter, and unknown
 * values are refused on the way. The list and the export next narrow that filter to what the
 * viewer may see, so both steps must run, in this order, before the event store is asked. The
 * retention settings are shared: the update stores them and the cleanup tick reads them afresh on
 * each run. The last tick deletes expired sessions, stale unverified users and stale invites.
 */
#include "internal/infrastructure/useCases/activityUseCases.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/compiler/warnings.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace json = platform::json;
namespace context = platform::context;
namespace role = domain::role;

const date::time_zone* LocalZone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    // No time zone database: the caller falls back to UTC.
    return nullptr;
  }
}

// The page sizes a client may ask for. The default size must be one of them, or a request without
// a size would be refused.
const std::vector<int>& ActivityPageSizes() {
  static const std::vector<int> sizes = {5, 25, 50, 100};
  return sizes;
}

namespace {

// The categories a filter may name. One that is missing here cannot be filtered by, though its
// events still show up in an unfiltered list.
const std::vector<std::string_view>& categories() {
  static const std::vector<std::string_view> all = {
      audit::CategoryArticles, audit::CategoryMedia,   audit::CategoryUsers,    audit::CategoryAPIKeys,
      audit::CategoryAuth,     audit::CategorySystem,  audit::CategorySites,    audit::CategoryAuthors,
      audit::CategoryRoles,    audit::CategoryContent, audit::CategoryWebhooks,
  };
  return all;
}

// Plain ASCII digits and at least one of them. Signs and blanks, which stoi would accept, are
// refused.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2024-03-10" as midnight UTC of that day; nothing for any other form or a
// day the calendar does not have.
std::optional<timeutil::Time> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  // After this check stoi cannot throw, as each part is two or four digits long.
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)), day = std::stoi(std::string(d));
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return std::nullopt;
  return timeutil::Time::FromCivil(year, month, day);
}

struct activityWindow {
  timeutil::Time from;
  timeutil::Time to;
  // Only a custom range bounds the list and the export above.
  bool explicit_ = false;
};

activityWindow resolveActivityWindow(const ActivityQuery& q, timeutil::Time now) {
  // One second ahead, so that an event stamped with the current moment still lies before the end.
  const timeutil::Time to = now.Add(std::chrono::seconds(1));
  // Counted back from the end and not from midnight: at 12:00:00 on 10 March the window starts at
  // 12:00:01 on 3 March. No range at all means the same.
  if (q.Range.empty() || q.Range == "7d") return {to.AddDate(0, 0, -7), to, false};
  if (q.Range == "30d") return {to.AddDate(0, 0, -30), to, false};
  if (q.Range == "all") return {timeutil::Time::FromUnix(0), to, false};
  if (q.Range == "today") {
    // The day starts at midnight UTC, whatever the server's own zone is.
    timeutil::Time::Civil c = now.UTC();
    return {timeutil::Time::FromCivil(c.year, c.month, c.day), to, false};
  }
  if (q.Range == "custom") {
    auto from = parseDay(q.From);
    auto last = parseDay(q.To);
    // Both days are required, and they may be the same one.
    if (!from || !last || last->Before(*from)) throw audit::ErrInvalidActivityFilter;
    // The end is the midnight after the last day, so the whole of it is included: 2024-03-10 to
    // 2024-03-10 runs until 2024-03-11 00:00.
    return {*from, last->AddDate(0, 0, 1), true};
  }
  throw audit::ErrInvalidActivityFilter;
}

}  // namespace

// An empty text leaves its part of the filter open. The result is not yet limited to the viewer:
// whoever lists events with it must pass it through scopeFilterToViewer first.
audit::Filter buildActivityFilter(const ActivityQuery& q, timeutil::Time now) {
  activityWindow window = resolveActivityWindow(q, now);
  audit::Filter f;
  f.From = window.from;
  if (window.explicit_) f.To = window.to;
  f.Query = q.Q;
  if (!q.Outcome.empty() && q.Outcome != "all") {
    if (q.Outcome != audit::OutcomeSuccess && q.Outcome != audit::OutcomeFailed) throw audit::ErrInvalidActivityFilter;
    f.Outcome = q.Outcome;
  }
  if (!q.Security.empty()) {
    // Only "true" is accepted. "false" is an error too, not a way to ask for the other events.
    if (q.Security != "true") throw audit::ErrInvalidActivityFilter;
    f.Security = true;
  }
  if (!q.Category.empty()) {
    const auto& all = categories();
    if (std::find(all.begin(), all.end(), q.Category) == all.end()) throw audit::ErrInvalidActivityFilter;
    f.Category = q.Category;
  }
  if (!q.Actor.empty()) f.Actor = audit::ParseActor(q.Actor);
  return f;
}

// Needs the finished filter, because it compares and then sets the actor. The scope for everything
// leaves the filter alone, the own scope pins it to the viewer, and anything else throws.
void scopeFilterToViewer(audit::Filter& f, uint32_t viewerID, const role::GrantSet& grants) {
  role::Scope scope = grants.ScopeFor("activity.view");
  if (scope == role::ScopeAll) return;
  if (scope != role::ScopeOwn) throw errors::Make<role::MissingPermissionError>("activity.view");
  audit::ActorRef viewer{std::string(audit::ActorUser), viewerID};
  // Asking for somebody else's events is an error, so the viewer does not get their own events
  // passed off as the other's.
  if (f.Actor && *f.Actor != viewer) throw audit::ErrOtherActorActivity;
  f.Actor = viewer;
}

// ---- list ----

ActivityList ListActivityUseCase::ListActivity(const context::Context& ctx, uint32_t viewerID,
                                               const role::GrantSet& grants, const ActivityQuery& query, int page,
                                               int size) {
  if (page < 0) throw audit::ErrInvalidActivityFilter;
  // Zero stands for a value not given, for the page as for the size.
  if (page == 0) page = 1;
  if (size == 0) size = kDefaultActivityPageSize;
  const auto& sizes = ActivityPageSizes();
  if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) throw audit::ErrInvalidActivityFilter;

  audit::Filter f = buildActivityFilter(query, now_());
  scopeFilterToViewer(f, viewerID, grants);
  f.Page = page;
  f.Size = size;
  audit::Page found = events_->List(ctx, f);

  ActivityList out;
  out.Total = found.Total;
  out.Page = page;
  out.Size = size;
  // One look-up per distinct target and page.
  std::map<std::pair<std::string, std::string>, bool> known;
  for (auto& e : found.Items) {
    // The key copies both strings, so the event can be moved into the result below. A page of 25
    // events on one article costs a single look-up.
    auto key = std::make_pair(e.Target.Type, e.Target.ID);
    auto it = known.find(key);
    if (it == known.end()) it = known.emplace(key, targetExists(ctx, e.Target)).first;
    out.Items.push_back(ActivityEntry{std::move(e), it->second});
  }
  return out;
}

// Says false only when the target's own store reports it as not found. Whatever cannot be checked
// counts as existing, and other store errors go up to the caller and fail the whole list.
bool ListActivityUseCase::targetExists(const context::Context& ctx, const audit::Target& target) {
  uint32_t id = 0;
  try {
    id = static_cast<uint32_t>(platform::text::ParseUint(target.ID, 10, 32));
  } catch (const errors::Error&) {
    // An ID that is not a number of at most 32 bits, an empty one included, belongs to none of the
    // stores below.
    return true;
  }
  auto exists = [](auto&& get, const errors::Error& notFound) {
    try {
      get();
      return true;
    } catch (const errors::Error& err) {
      // Each type brings its own error, so one store's failure is not mistaken for a missing
      // target.
      if (errors::Is(err, notFound)) return false;
      throw;
    }
  };
  const std::string& t = target.Type;
  if (t == "site") return exists([&] { sites_->Get(ctx, id); }, domain::site::ErrSiteNotFound);
  if (t == "user") return exists([&] { users_->Get(ctx, id); }, domain::user::ErrUserNotFound);
  if (t == "image") return exists([&] { images_->Get(ctx, id); }, domain::image::ErrImageNotFound);
  if (t == "author") return exists([&] { authors_->Get(ctx, id); }, domain::author::ErrAuthorNotFound);
  if (t == "api_key") return exists([&] { apiKeys_->Get(ctx, id); }, domain::apikey::ErrAPIKeyNotFound);
  if (t == "article") return exists([&] { articles_->Get(ctx, id); }, domain::article::ErrArticleNotFound);
  return true;
}

// ---- summary ----

audit::Summary GetActivitySummaryUseCase::GetActivitySummary(const context::Context& ctx, const ActivityQuery& query) {
  // Read once, so that the check and the window rest on the same moment.
  const timeutil::Time now = now_();
  // The other texts do not narrow a summary, yet they must make sense.
  buildActivityFilter(query, now);
  // Resolved a second time because the filter leaves its end open for the preset ranges, while a
  // summary needs both ends.
  activityWindow window = resolveActivityWindow(query, now);
  return events_->Summary(ctx, audit::SummaryQuery{window.from, window.to});
}

// ---- export ----

std::string guardCell(std::string_view cell) {
  // A spreadsheet takes a cell that begins with one of these as a formula. The apostrophe makes it
  // text: "=1+1" becomes "'=1+1".
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos) {
    KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
    return "'" + std::string(cell);
    KESTRUNE_GCC12_STRING_RESTRICT_END
  }
  return std::string(cell);
}

std::string csvRecord(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); i++) {
    if (i > 0) out += ',';
    const std::string& c = cells[i];
    // A separator, quote or line break inside the cell forces quotes, and inner quotes are
    // doubled: a"b is written as "a""b". Leading white space forces them too, and it is decoded as
    // a whole character so that spaces beyond ASCII count. An empty cell stays bare.
    bool quote = c.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote && !c.empty()) {
      char32_t first = 0;
      platform::text::DecodeRune(c, 0, first);
      quote = platform::text::IsSpace(first);
    }
    if (!quote) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

namespace {

// The cells must keep the order of the header in WriteCSV. Guarding comes before quoting, so the
// apostrophe ends up inside the quotes.
std::string exportRow(const audit::Event& e) {
  return csvRecord({
      timeutil::FormatRFC3339(e.CreatedAt),
      guardCell(e.Actor.Name),
      guardCell(e.Action),
      guardCell(e.Target.Name),
      e.Outcome,
      e.Source,
      guardCell(e.IP.value_or("")),
  });
}

}  // namespace

// Reports failures as a returned error, and an empty one means success. The header goes out before
// the store is first read, so an error may follow output that has already been sent.
errors::Error ActivityExport::WriteCSV(const context::Context& ctx, const Write& write, const Flush& flush) const {
  try {
    if (auto err = write(csvRecord({"when", "actor", "action", "target", "outcome", "source", "ip"}))) return err;
    audit::Filter f = filter_;
    f.Size = kExportPageSize;
    int64_t read = 0;
    for (int page = 1;; page++) {
      f.Page = page;
      audit::Page found = events_->List(ctx, f);
      std::string chunk;
      for (const auto& e : found.Items) chunk += exportRow(e);
      // Each page is written and flushed before the next is read, so only one page of rows is held
      // in memory.
      if (auto err = write(chunk)) return err;
      if (auto err = flush()) return err;
      read += static_cast<int64_t>(found.Items.size());
      // A short page is the last one. The total ends the loop when the last page is exactly full,
      // which saves reading an empty page after it.
      if (found.Items.size() < static_cast<size_t>(kExportPageSize) || read >= found.Total) return {};
    }
  } catch (const std::exception& e) {
    return errors::From(e);
  }
}

ActivityExport ExportActivityUseCase::Prepare(uint32_t viewerID, const role::GrantSet& grants,
                                              const ActivityQuery& query) {
  // A bad query or a missing permission throws here, before any CSV is written. The start of the
  // window is fixed here as well, so it does not move between pages.
  audit::Filter f = buildActivityFilter(query, now_());
  scopeFilterToViewer(f, viewerID, grants);
  return ActivityExport(events_, std::move(f));
}

// ---- retention ----

namespace {

bool oneOf(int v, std::initializer_list<int> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

audit::Settings GetActivityRetentionUseCase::GetActivityRetention(const context::Context& ctx) {
  audit::Settings s = settings_->Get(ctx);
  // The size is measured in the event store at each call and replaces whatever the settings
  // carried.
  s.LogSizeBytes = events_->SizeBytes(ctx);
  return s.WithNextCleanup(now_(), zone_);
}

audit::Settings UpdateActivityRetentionUseCase::UpdateActivityRetention(const context::Context& ctx,
                                                                        std::optional<int> days,
                                                                        std::optional<int> maxGB) {
  // Either limit may be left out and then keeps its stored value, but not both. Zero switches a
  // limit off, as the cleanup acts only on values above it.
  if (!days && !maxGB) throw audit::ErrInvalidRetentionPeriod;
  if (days && !oneOf(*days, {0, 30, 90, 365})) throw audit::ErrInvalidRetentionPeriod;
  if (maxGB && !oneOf(*maxGB, {0, 1, 5, 10, 25, 50})) throw audit::ErrInvalidRetentionPeriod;
  audit::Settings stored = settings_->Get(ctx);
  stored.LogSizeBytes = events_->SizeBytes(ctx);
  audit::Settings next = stored;
  if (days) next.RetentionDays = *days;
  if (maxGB) next.RetentionMaxGB = *maxGB;
  // Sending the stored values again neither saves nor leaves an event.
  if (next.RetentionDays == stored.RetentionDays && next.RetentionMaxGB == stored.RetentionMaxGB) {
    return stored.WithNextCleanup(now_(), zone_);
  }
  // Saved first, so a failed save leaves no event about a change that did not happen.
  settings_->SaveRetention(ctx, next.RetentionDays, next.RetentionMaxGB);
  audit::Event e = audit::NewEvent("system.activity_retention_changed", audit::CategorySystem);
  // Only what changed is named: going from 30 to 90 days with the same size gives "from" 30 and
  // "to" 90 and no size entries.
  if (next.RetentionDays != stored.RetentionDays) {
    e.Params["from"] = json::Value(stored.RetentionDays);
    e.Params["to"] = json::Value(next.RetentionDays);
  }
  if (next.RetentionMaxGB != stored.RetentionMaxGB) {
    e.Params["max_gb_from"] = json::Value(stored.RetentionMaxGB);
    e.Params["max_gb_to"] = json::Value(next.RetentionMaxGB);
  }
  recorder_->Record(ctx, std::move(e));
  return next.WithNextCleanup(now_(), zone_);
}

scheduler::CleanupTick CleanupActivityUseCase::Tick(timeutil::Time now) {
  const context::Context ctx = context::Background();
  audit::Settings s = settings_->Get(ctx);
  if (!s.HasRetentionLimit() || !s.CleanupDue(now, zone_)) return {};
  int64_t removed = 0;
  // Age goes first, since it may already free enough for the size limit below.
  if (s.RetentionDays > 0) removed += events_->DeleteOlderThan(ctx, audit::RetentionCutoff(now, s.RetentionDays));
  if (s.RetentionMaxGB > 0) {
    // Nothing younger than a day goes, even when the log stays too large.
    const timeutil::Time cutoff = now.Add(-std::chrono::hours(24));
    // The size is measured again after each batch. When all that is left is younger than the
    // cutoff, nothing is deleted and the break ends a loop that would otherwise never stop.
    while (events_->SizeBytes(ctx) > s.MaxLogSizeBytes()) {
      int64_t n = events_->DeleteOldest(ctx, batchSize_, cutoff);
      if (n == 0) break;
      removed += n;
    }
  }
  // Saved even when nothing was removed, so that this run is on record as the last one.
  settings_->SaveLastCleanup(ctx, now, removed);
  // A cleanup that removed nothing adds no event to the log. The actor and source are set by hand
  // because no user's request stands behind the background context.
  if (removed > 0) {
    audit::Event e = audit::NewEvent("system.activity_cleanup", audit::CategorySystem);
    e.Actor = audit::SystemActor();
    e.Source = audit::SourceSystem;
    e.Params["removed"] = json::Value(removed);
    recorder_->Record(ctx, std::move(e));
  }
  return scheduler::CleanupTick{audit::CleanupResult{removed}, true};
}

// ---- personal data retention ----

domain::retention::Result EnforceRetentionUseCase::Tick(timeutil::Time now) {
  // No request stands behind this tick, so nothing cancels it midway. An exception from a store
  // does end it at once: if deleting a user fails, the invites are not looked at.
  const context::Context ctx = context::Background();
  domain::retention::Result r;
  r.RevokedSessions = sessions_->DeleteExpired(ctx, now);
  for (const auto& u : users_->GetAll(ctx)) {
    if (!u.IsStaleUnverifiedAt(now)) continue;
    users_->Delete(ctx, u.ID);
    r.UnverifiedUsers++;
  }
  for (const auto& inv : invites_->GetAll(ctx)) {
    if (!inv.IsStaleAt(now)) continue;
    invites_->Delete(ctx, inv.ID);
    r.Invites++;
  }
  return r;
}

}  // namespace kestrune::infrastructure::useCases
