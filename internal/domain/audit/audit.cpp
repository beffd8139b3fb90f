/*
 * Builds, checks and serialises activity events, carries the request origin through a context,
 * parses the actor filter and works out when the daily cleanup runs and how far back it deletes.
 * An event starts in NewEvent and fails Validate until its actor and source are filled in.
 * Validate and Truncated are separate steps: one throws on a broken rule, the other returns a copy
 * with shorter names. CleanupDue and WithNextCleanup share ThreeAM, so both work from the same
 * daily instant.
 */
#include "internal/domain/audit/audit.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/text/text.h"

namespace kestrune::domain::audit {

// The extern declarations in the header give these constants external linkage; without them a
// const at namespace scope would be private to this source.
const errors::Error ErrInvalidActivityFilter = errors::New("invalid activity filter");
const errors::Error ErrInvalidRetentionPeriod = errors::New("invalid activity retention period");
const errors::Error ErrOtherActorActivity = errors::New("activity of another actor is not allowed");
const errors::Error errInvalidActivityEvent = errors::New("invalid activity event");

namespace {

// The action and the failure reason are limited in bytes and checked by Validate; names are
// limited in characters and cut by Truncated.
constexpr size_t kMaxActionBytes = 64;
constexpr size_t kMaxFailureReasonBytes = 255;
constexpr size_t kMaxNameRunes = 255;
constexpr auto kDay = std::chrono::hours(24);
constexpr int64_t kGiB = int64_t{1} << 30;

// Validate refuses a category that is not listed here, so a new constant in the header needs an
// entry too. Keep the size in step: a larger one would pad the array with empty views, and an
// empty category would then pass.
constexpr std::array<std::string_view, 11> kCategories = {
    CategoryArticles, CategoryMedia,   CategoryUsers, CategoryAPIKeys, CategoryAuth,     CategorySystem,
    CategorySites,    CategoryAuthors, CategoryRoles, CategoryContent, CategoryWebhooks,
};
constexpr std::array<std::string_view, 2> kOutcomes = {OutcomeSuccess, OutcomeFailed};
constexpr std::array<std::string_view, 3> kSources = {SourceWeb, SourceAPIKey, SourceSystem};
constexpr std::array<std::string_view, 4> kActorTypes = {ActorUser, ActorAPIKey, ActorSystem, ActorAnonymous};
constexpr std::array<std::string_view, 2> kChangeKinds = {ChangeText, ChangeBody};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// The origin travels under a key only this package knows.
struct OriginKey {
  using type = Origin;
};

// An unsigned decimal number of at most 32 bits: digits only.
std::optional<uint32_t> ParseID(std::string_view digits) {
  // all_of is true for an empty range, so the empty string is turned away first.
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits can still exceed 32 bits: 4294967295 is accepted, 4294967296 sets ec. Leading zeros are
  // fine, so 007 gives 7.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// type is the stored actor type, not the filter's prefix: "key:7" arrives here as "api_key" and
// "7".
ActorRef parseActorID(std::string_view type, std::string_view digits) {
  auto id = ParseID(digits);
  if (!id) throw ErrInvalidActivityFilter;
  return ActorRef{std::string(type), *id};
}

// 03:00:00 of now's calendar day (plus dayOffset days) in the zone, UTC when
// none is given. Should 03:00 fall into a clock change, the earliest instant
// showing it (or the end of the gap) is taken.
timeutil::Time ThreeAM(timeutil::Time now, const date::time_zone* zone, int dayOffset) {
  if (zone == nullptr) {
    auto c = now.UTC();
    // On the last day of a month an offset of 1 yields a day such as 32, so this relies on
    // FromCivil carrying the excess into the next month.
    return timeutil::Time::FromCivil(c.year, c.month, c.day + dayOffset, 3);
  }
  auto local = zone->to_local(now.ToSys());
  // The offset is added to the local calendar day, not to an instant, so days of 23 or 25 hours
  // still lead to 03:00 local time.
  auto day = date::floor<date::days>(local) + date::days(dayOffset);
  // Without a choose argument, to_sys throws for a local time that is skipped or repeated by a
  // clock change.
  auto at = zone->to_sys(day + std::chrono::hours(3), date::choose::earliest);
  return timeutil::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
}

void WriteCounts(json::Writer& w, std::string_view key, const std::vector<int64_t>& counts) {
  w.Key(key);
  w.BeginArray();
  for (auto c : counts) w.Int(c);
  w.EndArray();
}

}  // namespace

void Actor::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  w.Field("id", ID);
  w.Field("name", Name);
  w.EndObject();
}

void Target::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  w.Field("id", ID);
  w.Field("name", Name);
  w.EndObject();
}

void Change::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("field", Field);
  w.Field("kind", Kind);
  // Presence decides, not content: an empty text that is set is still written.
  if (Before) w.Field("before", *Before);
  if (After) w.Field("after", *After);
  if (Delta) w.Field("delta", static_cast<long long>(*Delta));
  w.EndObject();
}

// Stops at the first broken rule and throws the same error for each, so the caller cannot tell
// which one failed. Name lengths are not checked here.
void Event::Validate() const {
  if (Action.empty() || Action.size() > kMaxActionBytes) throw errInvalidActivityEvent;
  if (!OneOf(kCategories, Category)) throw errInvalidActivityEvent;
  if (!OneOf(kOutcomes, Outcome)) throw errInvalidActivityEvent;
  if (!OneOf(kSources, Source)) throw errInvalidActivityEvent;
  if (!OneOf(kActorTypes, Actor.Type)) throw errInvalidActivityEvent;
  if (FailureReason && FailureReason->size() > kMaxFailureReasonBytes) throw errInvalidActivityEvent;
  for (const auto& c : Changes) {
    if (!OneOf(kChangeKinds, c.Kind)) throw errInvalidActivityEvent;
  }
}

// The limit counts characters, so a name of 255 three-byte characters keeps its 765 bytes.
Event Event::Truncated() const {
  Event e = *this;
  e.Actor.Name = platform::text::TruncateRunes(e.Actor.Name, kMaxNameRunes);
  e.Target.Name = platform::text::TruncateRunes(e.Target.Name, kMaxNameRunes);
  return e;
}

// Target ids are strings, so the numeric ids are compared as decimal text. For user 5, target "5"
// is their own and "6" is not. Without an author id every author target counts as someone else's,
// and so does every invite; other target types never do.
bool Event::ConcernsOtherPerson(uint32_t userID, std::optional<uint32_t> authorID) const {
  if (Target.Type == "user") return Target.ID != std::to_string(userID);
  if (Target.Type == "author") return !authorID || Target.ID != std::to_string(*authorID);
  return Target.Type == "invite";
}

void Event::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", static_cast<unsigned long long>(ID));
  w.Field("created_at", CreatedAt);
  w.Field("action", Action);
  w.Field("category", Category);
  w.Key("actor");
  // Within Event, Actor and Target name the members, which hide the types of the same name.
  Actor.WriteJSON(w);
  w.Key("target");
  Target.WriteJSON(w);
  w.Field("outcome", Outcome);
  // An absent reason is still written, as null, whereas Change leaves its absent fields out.
  w.Field("failure_reason", FailureReason);
  w.Field("security", Security);
  w.Field("source", Source);
  w.Field("ip", IP);
  w.Field("user_agent", UserAgent);
  w.Field("params", json::Value(Params));
  w.Key("changes");
  w.BeginArray();
  for (const auto& c : Changes) c.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

Event NewEvent(std::string action, std::string_view category) {
  Event e;
  e.Action = std::move(action);
  e.Category = category;
  e.Outcome = OutcomeSuccess;
  return e;
}

Target NewTarget(std::string type, std::string id, std::string name) {
  return Target{std::move(type), std::move(id), std::move(name)};
}

Change TextChange(std::string field, std::string before, std::string after) {
  Change c;
  c.Field = std::move(field);
  c.Kind = ChangeText;
  c.Before = std::move(before);
  c.After = std::move(after);
  return c;
}

void AppendTextChange(std::vector<Change>& changes, std::string field, std::string before, std::string after) {
  // The comparison has to come before the moves below, which give the strings away.
  if (before == after) return;
  changes.push_back(TextChange(std::move(field), std::move(before), std::move(after)));
}

Actor UserActor(const user::User& u) { return Actor{std::string(ActorUser), u.ID, u.NameOrUsername()}; }

Actor APIKeyActor(const apikey::APIKey& key) { return Actor{std::string(ActorAPIKey), key.ID, key.Name}; }

Actor SystemActor() { return Actor{std::string(ActorSystem), std::nullopt, std::string(SystemActorName)}; }

context::Context WithOrigin(const context::Context& ctx, Origin origin) {
  return context::WithValue<OriginKey>(ctx, std::move(origin));
}

// Copies the views into strings the Origin owns, so the context does not depend on the caller's
// buffers.
context::Context WithOrigin(const context::Context& ctx, std::string_view actorType, std::optional<uint32_t> actorID,
                            std::string_view actorName, std::string_view source, std::string_view ip,
                            std::string_view userAgent) {
  Origin o;
  o.Actor = Actor{std::string(actorType), actorID, std::string(actorName)};
  o.Source = source;
  o.IP = ip;
  o.UserAgent = userAgent;
  return WithOrigin(ctx, std::move(o));
}

// Returns a copy. The empty Origin has no source or actor type, and Validate refuses both when
// empty.
Origin OriginOf(const context::Context& ctx) {
  const Origin* o = ctx.Value<OriginKey>();
  return o ? *o : Origin{};
}

ActorRef ParseActor(std::string_view filter) {
  if (filter == "system") return ActorRef{std::string(ActorSystem), std::nullopt};
  // The colon is part of the prefix, so "users:1" falls through to the throw; 5 and 4 are the
  // prefix lengths.
  if (filter.starts_with("user:")) return parseActorID(ActorUser, filter.substr(5));
  if (filter.starts_with("key:")) return parseActorID(ActorAPIKey, filter.substr(4));
  throw ErrInvalidActivityFilter;
}

// The end equals this period's start, and as To is exclusive no event falls into both. 1 to 8
// March 2024 gives 23 February to 1 March.
SummaryQuery SummaryQuery::Previous() const { return SummaryQuery{From.Add(-To.Sub(From)), From}; }

void ActivePeople::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("users", static_cast<long long>(Users));
  w.Field("api_keys", static_cast<long long>(APIKeys));
  w.EndObject();
}

void Series::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteCounts(w, "total", Total);
  WriteCounts(w, "active", Active);
  WriteCounts(w, "failed", Failed);
  WriteCounts(w, "security", Security);
  w.EndObject();
}

void Summary::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total", static_cast<long long>(Total));
  w.Field("previous_total", static_cast<long long>(PreviousTotal));
  w.Key("active_people");
  ActivePeople.WriteJSON(w);
  w.Field("failed", static_cast<long long>(Failed));
  w.Field("security", static_cast<long long>(Security));
  w.Key("series");
  Series.WriteJSON(w);
  w.EndObject();
}

bool Settings::HasRetentionLimit() const { return RetentionDays != 0 || RetentionMaxGB != 0; }

// Widened before multiplying, as 5 GB is already 5368709120 bytes. A result of 0 stands for no
// limit, so check the setting before comparing sizes with it.
int64_t Settings::MaxLogSizeBytes() const { return int64_t{RetentionMaxGB} * kGiB; }

// Looks only at the clock and the last run, not at the limits. Before 03:00 the answer is false
// even if yesterday's run was missed.
bool Settings::CleanupDue(timeutil::Time now, const date::time_zone* zone) const {
  timeutil::Time t = ThreeAM(now, zone, 0);
  if (now.Before(t)) return false;
  // A run at exactly 03:00 counts as today's, since Before is strict.
  return !LastCleanupAt || LastCleanupAt->Before(t);
}

Settings Settings::WithNextCleanup(timeutil::Time now, const date::time_zone* zone) const {
  Settings s = *this;
  if (!HasRetentionLimit()) {
    // Clears a value the copy may have brought along.
    s.NextCleanupAt.reset();
    return s;
  }
  timeutil::Time t = ThreeAM(now, zone, 0);
  // At exactly 03:00 the next run is tomorrow's. It is computed afresh rather than as t plus 24
  // hours, which would be off by an hour across a clock change.
  s.NextCleanupAt = t.After(now) ? t : ThreeAM(now, zone, 1);
  return s;
}

void Settings::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("activity_retention_days", RetentionDays);
  w.Field("activity_retention_max_gb", RetentionMaxGB);
  w.Field("activity_log_size_bytes", static_cast<long long>(LogSizeBytes));
  w.Field("activity_last_cleanup_at", LastCleanupAt);
  w.Field("activity_last_cleanup_removed", static_cast<long long>(LastCleanupRemoved));
  w.Field("activity_next_cleanup_at", NextCleanupAt);
  w.EndObject();
}

timeutil::Time ClampCutoff(timeutil::Time now, timeutil::Time cutoff) {
  // An earlier cut-off removes less, so the earlier of the two instants wins.
  timeutil::Time latest = now.Add(-kDay);
  return cutoff.After(latest) ? latest : cutoff;
}

// Zero days does not mean "no limit" here: it is clamped to a cut-off 24 hours ago, so test
// RetentionDays first.
timeutil::Time RetentionCutoff(timeutil::Time now, int days) { return ClampCutoff(now, now.Add(-days * kDay)); }

}  // namespace kestrune::domain::audit
