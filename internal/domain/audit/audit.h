#pragma once
// Activity events: the record every use case hands to the activity recorder,
// its actor, target and field changes, the request origin that travels in the
// request context, the filters and summaries of the activity log, and the
// retention settings with their daily cleanup clock. Time is always passed in.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/apikey/apikey.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace date {
class time_zone;
}

namespace kestrune::domain::audit {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

using Category = std::string;
inline constexpr std::string_view CategoryArticles = "articles";
inline constexpr std::string_view CategoryMedia = "media";
inline constexpr std::string_view CategoryUsers = "users";
inline constexpr std::string_view CategoryAPIKeys = "api_keys";
inline constexpr std::string_view CategoryAuth = "auth";
inline constexpr std::string_view CategorySystem = "system";
inline constexpr std::string_view CategorySites = "sites";
inline constexpr std::string_view CategoryAuthors = "authors";
inline constexpr std::string_view CategoryRoles = "roles";
inline constexpr std::string_view CategoryContent = "content";
inline constexpr std::string_view CategoryWebhooks = "webhooks";

using Outcome = std::string;
inline constexpr std::string_view OutcomeSuccess = "success";
inline constexpr std::string_view OutcomeFailed = "failed";

using Source = std::string;
inline constexpr std::string_view SourceWeb = "web";
inline constexpr std::string_view SourceAPIKey = "api_key";
inline constexpr std::string_view SourceSystem = "system";

using ActorType = std::string;
inline constexpr std::string_view ActorUser = "user";
inline constexpr std::string_view ActorAPIKey = "api_key";
inline constexpr std::string_view ActorSystem = "system";
inline constexpr std::string_view ActorAnonymous = "anonymous";

// Background jobs act as the system actor under this name.
inline constexpr std::string_view SystemActorName = "System";

// "text": a before and an after text; "body": a signed difference of
// character counts.
using ChangeKind = std::string;
inline constexpr std::string_view ChangeText = "text";
inline constexpr std::string_view ChangeBody = "body";

struct Actor {
  ActorType Type;
  // The user or API key id.
  std::optional<uint32_t> ID;
  // The name shown in the log.
  std::string Name;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Actor&, const Actor&) = default;
};

struct Target {
  // The kind of object: "user", "author", "invite", "entry", "content_type"...
  std::string Type;
  std::string ID;
  std::string Name;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Change {
  std::string Field;
  ChangeKind Kind;
  // A "text" change carries Before and After, a "body" change Delta only.
  std::optional<std::string> Before;
  std::optional<std::string> After;
  std::optional<int64_t> Delta;

  // before, after and delta are left out when absent.
  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Change&, const Change&) = default;
};

// One activity record.
struct Event {
  uint64_t ID = 0;
  timeutil::Time CreatedAt;
  // Object, ".", action: article.schedule_cancel.
  std::string Action;
  audit::Category Category;
  audit::Actor Actor;
  audit::Target Target;
  audit::Outcome Outcome;
  // A sentence for a failed operation.
  std::optional<std::string> FailureReason;
  bool Security = false;
  audit::Source Source;
  std::optional<std::string> IP;
  std::optional<std::string> UserAgent;
  json::Object Params;
  std::vector<Change> Changes;

  // Throws errInvalidActivityEvent unless action, category, outcome, source,
  // actor type, failure reason and change kinds are within their rules.
  void Validate() const;
  // A copy whose actor and target names are cut to 255 characters.
  Event Truncated() const;
  // Whether the event is about someone other than the given user (and the
  // user's author, when given); the personal data export leaves these out.
  bool ConcernsOtherPerson(uint32_t userID, std::optional<uint32_t> authorID) const;

  void WriteJSON(json::Writer& w) const;
};

// An event with outcome "success", empty params and an empty change list.
Event NewEvent(std::string action, std::string_view category);
Target NewTarget(std::string type, std::string id, std::string name);
// A "text" change.
Change TextChange(std::string field, std::string before, std::string after);
// Appends a text change only when before and after differ.
void AppendTextChange(std::vector<Change>& changes, std::string field, std::string before, std::string after);

// The actor of a signed-in user: type "user", its id and NameOrUsername.
Actor UserActor(const user::User& user);
// The actor of a request made with an API key: type "api_key", the key's id
// and its name.
Actor APIKeyActor(const apikey::APIKey& key);
// The system actor of background jobs.
Actor SystemActor();

// Who and where a request comes from; never serialised.
struct Origin {
  audit::Actor Actor;
  audit::Source Source;
  std::string IP;
  std::string UserAgent;
};

// A context carrying the origin, read back by the recorder.
context::Context WithOrigin(const context::Context& ctx, Origin origin);
context::Context WithOrigin(const context::Context& ctx, std::string_view actorType, std::optional<uint32_t> actorID,
                            std::string_view actorName, std::string_view source, std::string_view ip,
                            std::string_view userAgent);
// The stored origin, or the zero Origin.
Origin OriginOf(const context::Context& ctx);

// Filters of the activity log.
struct ActorRef {
  ActorType Type;
  std::optional<uint32_t> ID;
  friend bool operator==(const ActorRef&, const ActorRef&) = default;
};

struct TargetRef {
  std::string Type;
  std::string ID;
  friend bool operator==(const TargetRef&, const TargetRef&) = default;
};

// "system", "user:<id>" or "key:<id>"; anything else is ErrInvalidActivityFilter.
ActorRef ParseActor(std::string_view filter);

// A query of the activity log; results newest first.
struct Filter {
  // Matches actor or target names containing it, without regard to case.
  std::string Query;
  std::optional<ActorRef> Actor;
  std::optional<TargetRef> Target;
  // Empty for all.
  audit::Category Category;
  audit::Outcome Outcome;
  // Only security events.
  bool Security = false;
  // Created at or after.
  std::optional<timeutil::Time> From;
  // Created before.
  std::optional<timeutil::Time> To;
  int Page = 1;
  // 0: no paging.
  int Size = 0;
};

struct Page {
  std::vector<Event> Items;
  int64_t Total = 0;
};

// The half-open period [From, To).
struct SummaryQuery {
  timeutil::Time From;
  timeutil::Time To;

  // The period of equal length ending where this one starts.
  SummaryQuery Previous() const;
};

struct ActivePeople {
  int64_t Users = 0;
  int64_t APIKeys = 0;
  void WriteJSON(json::Writer& w) const;
};

// Seven counts each, over seven equal slices of the period.
struct Series {
  std::vector<int64_t> Total;
  std::vector<int64_t> Active;
  std::vector<int64_t> Failed;
  std::vector<int64_t> Security;
  void WriteJSON(json::Writer& w) const;
};

struct Summary {
  int64_t Total = 0;
  int64_t PreviousTotal = 0;
  audit::ActivePeople ActivePeople;
  int64_t Failed = 0;
  int64_t Security = 0;
  audit::Series Series;
  void WriteJSON(json::Writer& w) const;
};

struct CleanupResult {
  int64_t Removed = 0;
};

// Activity retention. When nothing is stored the store answers 90 days, no
// size limit and no cleanup yet.
struct Settings {
  // 0: no age limit.
  int RetentionDays = 0;
  // 0: no size limit.
  int RetentionMaxGB = 0;
  // The current estimated size, filled by the use case.
  int64_t LogSizeBytes = 0;
  std::optional<timeutil::Time> LastCleanupAt;
  int64_t LastCleanupRemoved = 0;
  // Computed, not stored.
  std::optional<timeutil::Time> NextCleanupAt;

  bool HasRetentionLimit() const;
  int64_t MaxLogSizeBytes() const;
  // The cleanup runs at most once a day, at the first look at or after 03:00
  // in the given zone (the server's local zone; nullptr means UTC).
  bool CleanupDue(timeutil::Time now, const date::time_zone* zone) const;
  // A copy with NextCleanupAt filled (absent without a retention limit).
  Settings WithNextCleanup(timeutil::Time now, const date::time_zone* zone) const;

  void WriteJSON(json::Writer& w) const;
};

// Nothing younger than a day is ever removed: a cut-off later than 24 hours
// before now becomes now minus 24 hours.
timeutil::Time ClampCutoff(timeutil::Time now, timeutil::Time cutoff);
timeutil::Time RetentionCutoff(timeutil::Time now, int days);

extern const errors::Error ErrInvalidActivityFilter;
extern const errors::Error ErrInvalidRetentionPeriod;
extern const errors::Error ErrOtherActorActivity;
// Thrown by Validate; the recorder logs it and drops the event.
extern const errors::Error errInvalidActivityEvent;

// Records events (implemented by the activity subsystem). It completes each
// event from the context's Origin, stores it and tells its listeners; the
// caller never sees a failure.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(const context::Context& ctx, Event event) = 0;
};

// Called synchronously after each recorded event; reports nothing.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Notice(const context::Context& ctx, const Event& event) = 0;
};

// The activity store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual void AnonymiseUser(const context::Context& ctx, uint32_t userID, std::optional<uint32_t> authorID,
                             std::string_view replacementName) = 0;
  virtual Event Append(const context::Context& ctx, const Event& event) = 0;
  // Removes events created before the cut-off; returns how many.
  virtual int64_t DeleteOlderThan(const context::Context& ctx, timeutil::Time cutoff) = 0;
  // Removes up to count of the oldest events created before the cut-off.
  virtual int64_t DeleteOldest(const context::Context& ctx, int64_t count, timeutil::Time cutoff) = 0;
  virtual audit::Page List(const context::Context& ctx, const audit::Filter& filter) = 0;
  // Byte lengths of the stored texts plus 64 bytes per event.
  virtual int64_t SizeBytes(const context::Context& ctx) = 0;
  virtual audit::Summary Summary(const context::Context& ctx, const SummaryQuery& query) = 0;
};

class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;
  virtual audit::Settings Get(const context::Context& ctx) = 0;
  virtual void SaveLastCleanup(const context::Context& ctx, timeutil::Time at, int64_t removed) = 0;
  virtual void SaveRetention(const context::Context& ctx, int days, int maxGB) = 0;
};

}  // namespace kestrune::domain::audit
