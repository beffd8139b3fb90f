/*
 * Copies records field by field between the database rows and the domain types, some in both
 * directions and some in one. Plain columns are assigned across; the work lies where the two forms
 * differ: lists and objects kept as JSON text, NULLs that the domain side holds as empty or zero
 * values, and values computed on the way, such as the credential hash. No function keeps state
 * between calls, and a field that a function leaves out stays at its default in the result. The
 * helpers for changes and social links treat bad text differently: the first throw, the second
 * give an empty list.
 */
#include "internal/infrastructure/persistence/mappers/mappers.h"

#include <cmath>

#include "internal/infrastructure/persistence/mappers/json_columns.h"
#include "platform/crypto/crypto.h"

namespace kestrune::infrastructure::persistence::mappers {

namespace errors = platform::errors;
namespace json = platform::json;
namespace sql = platform::sql;
namespace article = domain::article;
namespace audit = domain::audit;
namespace author = domain::author;
namespace contenttype = domain::contenttype;
namespace entry = domain::entry;
namespace history = domain::history;
namespace passkey = domain::passkey;
namespace role = domain::role;
namespace user = domain::user;
namespace webhook = domain::webhook;
using platform::timeutil::Time;

namespace {

// Turns the domain's empty text into a NULL column for UserToModel; UserToDomain undoes it with
// value_or(""). After a round trip an empty text and a missing one are therefore the same thing.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The counterpart for ids, where 0 stands for none: a RoleID of 0 is written as NULL, a RoleID of
// 2 as 2.
std::optional<uint32_t> NullIfZero(uint32_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// ---- activity changes ----

std::optional<std::string> OptionalText(const json::Value& obj, std::string_view key, std::string_view where) {
  const json::Value* v = obj.FindFold(key);
  // A missing key and an explicit null are treated alike, so a change written without "before"
  // reads back as having none. Any other value that is not a text throws, with where naming the
  // field in the message.
  if (!v || v->IsNull()) return std::nullopt;
  if (!v->IsString()) throw jsoncol::TypeError(*v, where, "string");
  return v->AsString();
}

// For fields that are plain strings: missing or null becomes "", but a value of the wrong type
// still throws from OptionalText.
std::string Text(const json::Value& obj, std::string_view key, std::string_view where) {
  return OptionalText(obj, key, where).value_or("");
}

// Reads a whole number by way of double, the form in which the parsed value hands out its numbers.
// Missing or null gives nullopt, so an absent delta stays distinct from a delta of 0.
std::optional<int64_t> OptionalInt(const json::Value& obj, std::string_view key, std::string_view where) {
  const json::Value* v = obj.FindFold(key);
  if (!v || v->IsNull()) return std::nullopt;
  if (!v->IsNumber()) throw jsoncol::TypeError(*v, where, "int");
  const double d = v->AsNumber();
  // The floor test rejects fractions: 1.5 has the floor 1 and throws, while -4 passes. The bounds
  // are -2^63 and 2^63 as doubles. The lower one is allowed because int64_t holds it, the upper
  // one is not because the largest int64_t is 2^63 - 1. The cast below relies on this test, since
  // converting a double that is out of range is undefined behaviour.
  if (d != std::floor(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
    throw errors::New("json: cannot unmarshal number " + json::FormatFloat(d) + " into Go struct field " +
                      std::string(where) + " of type int");
  }
  return static_cast<int64_t>(d);
}

// Each change writes its own object into the shared writer, between the brackets opened and closed
// here, so an empty list comes out as "[]".
std::string EncodeChanges(const std::vector<audit::Change>& changes) {
  json::Writer w;
  w.BeginArray();
  for (const auto& c : changes) c.WriteJSON(w);
  w.EndArray();
  return w.Take();
}

// Strict reading: text that does not parse, a value that is not a list, an element that is not an
// object or a field of the wrong type throws, and with it the whole AuditEventToDomain call. A
// top-level null gives an empty list.
std::vector<audit::Change> DecodeChanges(std::string_view text) {
  const json::Value v = json::Parse(text);
  std::vector<audit::Change> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) throw jsoncol::TypeError(v, "", "[]audit.Change");
  for (const auto& item : v.AsArray()) {
    audit::Change c;
    // A null element is kept as a default Change instead of being dropped, so "[null]" gives a
    // list of one.
    if (!item.IsNull()) {
      if (!item.IsObject()) throw jsoncol::TypeError(item, "", "audit.Change");
      c.Field = Text(item, "field", "Change.field");
      c.Kind = Text(item, "kind", "Change.kind");
      c.Before = OptionalText(item, "before", "Change.before");
      c.After = OptionalText(item, "after", "Change.after");
      c.Delta = OptionalInt(item, "delta", "Change.delta");
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- author links ----

std::string EncodeSocialLinks(const std::vector<author::SocialLink>& links) {
  json::Writer w;
  w.BeginArray();
  for (const auto& l : links) l.WriteJSON(w);
  w.EndArray();
  return w.Take();
}

// Anything that does not decode reads as no links.
std::vector<author::SocialLink> DecodeSocialLinks(std::string_view text) {
  // Empty text is settled before parsing, so an author row without stored links does not go
  // through an exception.
  if (text.empty()) return {};
  try {
    // The try block has to enclose the element loop as well as the parse, because Text throws for
    // a wrong field type: "[{"type":1}]" parses without trouble and fails only at "type".
    const json::Value v = json::Parse(text);
    std::vector<author::SocialLink> out;
    if (v.IsNull()) return out;
    if (!v.IsArray()) return {};
    for (const auto& item : v.AsArray()) {
      author::SocialLink link;
      if (!item.IsNull()) {
        // One element of the wrong type discards the links gathered so far; the result is the full
        // list or an empty one, not a part of it.
        if (!item.IsObject()) return {};
        link.Type = Text(item, "type", "SocialLink.type");
        link.URL = Text(item, "url", "SocialLink.url");
      }
      out.push_back(std::move(link));
    }
    return out;
  } catch (const errors::Error&) {
    // Takes in errors::Error from both the parser and the field readers. Exceptions of other
    // types, such as a failed allocation, still reach the caller.
    return {};
  }
}

}  // namespace

// ---- articles ----

namespace {

// Row is an lvalue or an rvalue reference: the texts of a row handed over
// are moved, not copied, which a listing of long bodies otherwise pays for
// once per body.
template <typename Row>
article::Article articleToDomain(Row&& row) {
  article::Article a;
  // ScheduleToDomain takes a const reference, so it copies what it needs and leaves the row whole
  // for the assignments below.
  a.Schedule = ScheduleToDomain(row);
  a.ID = row.ID;
  // The forward sits on each member access, so with an rvalue row just that one text is moved out
  // and the other members stay readable. This holds as long as each forwarded member is read once:
  // a second use of row.Title further down would see a moved-from string.
  a.Title = std::forward<Row>(row).Title;
  a.Body = std::forward<Row>(row).Body;
  a.IsOnline = row.IsOnline;
  a.SiteID = row.SiteID;
  a.CreatedBy = row.CreatedBy;
  a.Slug = std::forward<Row>(row).Slug;
  a.Excerpt = std::forward<Row>(row).Excerpt;
  a.SEOTitle = std::forward<Row>(row).SEOTitle;
  a.SEODescription = std::forward<Row>(row).SEODescription;
  a.CoverImageID = row.CoverImageID;
  a.CoverImageAlt = std::forward<Row>(row).CoverImageAlt;
  a.SocialTitle = std::forward<Row>(row).SocialTitle;
  a.SocialDescription = std::forward<Row>(row).SocialDescription;
  a.SocialImageID = row.SocialImageID;
  a.CanonicalURL = std::forward<Row>(row).CanonicalURL;
  a.Noindex = row.Noindex;
  // The JSON text is parsed into new strings, so there is nothing to move here. Text that does not
  // decode gives an empty list, and the article still loads.
  a.SEODismissed = jsoncol::DecodeStringsOrEmpty(row.SEODismissed);
  a.CreatedAt = row.CreatedAt;
  a.PublishedAt = row.PublishedAt;
  a.UpdatedAt = row.UpdatedAt;
  a.Lang = std::forward<Row>(row).Lang;
  a.StoryID = row.StoryID;
  a.ContentRevision = row.ContentRevision;
  a.EditRevision = row.EditRevision;
  a.SourceArticleID = row.SourceArticleID;
  a.SourceRevision = row.SourceRevision;
  a.SEO = article::SEOSummary{row.SEOStatus, row.SEOSuggestions};
  a.SEOVersion = row.SEOVersion;
  return a;
}

}  // namespace

article::Article ArticleToDomain(const models::Article& row) { return articleToDomain(row); }

// The row has a name here and so counts as an lvalue; without std::move the template would pick
// the copying form. The caller must not rely on the row's texts afterwards.
article::Article ArticleToDomain(models::Article&& row) { return articleToDomain(std::move(row)); }

models::Article ArticleToModel(const article::Article& a) {
  models::Article row;
  row.Title = a.Title;
  row.Body = a.Body;
  row.IsOnline = a.IsOnline;
  row.SiteID = a.SiteID;
  row.CreatedBy = a.CreatedBy;
  row.Slug = a.Slug;
  row.Excerpt = a.Excerpt;
  row.SEOTitle = a.SEOTitle;
  row.SEODescription = a.SEODescription;
  row.CoverImageID = a.CoverImageID;
  row.CoverImageAlt = a.CoverImageAlt;
  row.SocialTitle = a.SocialTitle;
  row.SocialDescription = a.SocialDescription;
  row.SocialImageID = a.SocialImageID;
  row.CanonicalURL = a.CanonicalURL;
  row.Noindex = a.Noindex;
  row.SEODismissed = jsoncol::EncodeStrings(a.SEODismissed);
  row.CreatedAt = a.CreatedAt;
  row.UpdatedAt = a.UpdatedAt;
  row.PublishedAt = a.PublishedAt;
  row.Lang = a.Lang;
  row.StoryID = a.StoryID;
  row.ContentRevision = a.ContentRevision;
  row.EditRevision = a.EditRevision;
  row.SourceArticleID = a.SourceArticleID;
  row.SourceRevision = a.SourceRevision;
  // The SEO summary and version, the schedule and the soft-deletion columns
  // are written by the stores with their own statements.
  return row;
}

// The publication time decides whether a schedule exists. The other schedule columns are ignored
// while it is NULL, even if they still hold a user or a failure.
std::optional<article::Schedule> ScheduleToDomain(const models::Article& row) {
  if (!row.SchedulePublishAt) return std::nullopt;
  article::Schedule s;
  s.PublishAt = *row.SchedulePublishAt;
  s.ScheduledBy = article::ScheduleActor{row.ScheduleBy, ""};
  // The domain field is not optional, so a NULL time becomes the zero Time, which callers can
  // detect with IsZero.
  s.ScheduledAt = row.ScheduleAt.value_or(Time());
  s.APIKeyID = row.ScheduleAPIKeyID;
  s.RanAt = row.ScheduleRanAt;
  // A failure needs both its reason and its time. With "slug_taken" but a NULL time, the schedule
  // is returned without a failure.
  if (!row.ScheduleFailureReason.empty() && row.ScheduleFailedAt) {
    s.Failure = article::ScheduleFailure{row.ScheduleFailureReason, *row.ScheduleFailedAt};
  }
  return s;
}

// Both branches name the same columns in the same order, so whichever list is written replaces the
// whole earlier schedule. A column added to one branch has to be added to the other, or clearing a
// schedule would leave its old value behind.
std::vector<std::pair<std::string, sql::Value>> ScheduleColumns(const std::optional<article::Schedule>& schedule) {
  if (!schedule) {
    // Times are cleared to NULL, while the user id, the key id and the reason are cleared to 0 and
    // "". The explicit uint32_t keeps the zeros the same type as the ids written in the other
    // branch.
    return {
        {"schedule_publish_at", nullptr},     {"schedule_by", uint32_t{0}},    {"schedule_at", nullptr},
        {"schedule_ran_at", nullptr},         {"schedule_failure_reason", ""}, {"schedule_failed_at", nullptr},
        {"schedule_api_key_id", uint32_t{0}},
    };
  }
  // The scheduler's name has no column, so just the id goes into schedule_by. Without a failure
  // the reason is "" and the time NULL, which ScheduleToDomain reads back as no failure. The
  // sql::Value wrappers give both arms of the conditional one type.
  const article::Schedule& s = *schedule;
  return {
      {"schedule_publish_at", s.PublishAt},
      {"schedule_by", s.ScheduledBy.ID},
      {"schedule_at", s.ScheduledAt},
      {"schedule_ran_at", s.RanAt},
      {"schedule_failure_reason", s.Failure ? s.Failure->Reason : std::string()},
      {"schedule_failed_at", s.Failure ? sql::Value(s.Failure->FailedAt) : sql::Value()},
      {"schedule_api_key_id", s.APIKeyID},
  };
}

// ---- activity ----

models::AuditEvent AuditEventToModel(const audit::Event& e) {
  models::AuditEvent row;
  row.ID = e.ID;
  row.CreatedAt = e.CreatedAt;
  row.Action = e.Action;
  row.Category = e.Category;
  row.ActorType = e.Actor.Type;
  row.ActorID = e.Actor.ID;
  row.ActorName = e.Actor.Name;
  row.TargetType = e.Target.Type;
  row.TargetID = e.Target.ID;
  row.TargetName = e.Target.Name;
  row.Outcome = e.Outcome;
  row.FailureReason = e.FailureReason;
  row.Security = e.Security;
  row.Source = e.Source;
  row.IP = e.IP;
  row.UserAgent = e.UserAgent;
  // Both encoders run for every event, so empty parameters and changes are stored as "{}" and
  // "[]". A number JSON cannot hold makes EncodeObject throw, and no row is returned.
  row.Params = jsoncol::EncodeObject(e.Params);
  row.Changes = EncodeChanges(e.Changes);
  return row;
}

audit::Event AuditEventToDomain(const models::AuditEvent& row) {
  audit::Event e;
  e.ID = row.ID;
  e.CreatedAt = row.CreatedAt;
  e.Action = row.Action;
  e.Category = row.Category;
  e.Actor = audit::Actor{row.ActorType, row.ActorID, row.ActorName};
  e.Target = audit::Target{row.TargetType, row.TargetID, row.TargetName};
  e.Outcome = row.Outcome;
  e.FailureReason = row.FailureReason;
  e.Security = row.Security;
  e.Source = row.Source;
  e.IP = row.IP;
  e.UserAgent = row.UserAgent;
  // Decoded strictly, like the changes below: a list in this column throws, while null gives an
  // empty object.
  e.Params = jsoncol::DecodeObject(row.Params);
  e.Changes = DecodeChanges(row.Changes);
  return e;
}

// ---- authors, content types, entries ----

author::Author AuthorToDomain(const models::Author& row, int64_t articleCount) {
  author::Author a;
  a.ID = row.ID;
  a.Name = row.Name;
  a.Slug = row.Slug;
  a.Bio = row.Bio;
  a.AvatarID = row.AvatarID;
  a.Website = row.Website;
  a.SocialLinks = DecodeSocialLinks(row.SocialLinks);
  a.UserID = row.UserID;
  // Derived from the user id instead of being stored. AuthorToModel writes UserID and ignores
  // IsLinked and ArticleCount, so changing the flag alone has no effect on the row.
  a.IsLinked = row.UserID.has_value();
  a.ArticleCount = articleCount;
  return a;
}

models::Author AuthorToModel(const author::Author& a) {
  models::Author row;
  row.ID = a.ID;
  row.Name = a.Name;
  row.Slug = a.Slug;
  row.Bio = a.Bio;
  row.AvatarID = a.AvatarID;
  row.Website = a.Website;
  row.SocialLinks = EncodeSocialLinks(a.SocialLinks);
  row.UserID = a.UserID;
  return row;
}

contenttype::ContentType ContentTypeToDomain(const models::ContentType& row) {
  contenttype::ContentType t;
  t.ID = row.ID;
  t.Key = row.TypeKey;
  t.Name = row.Name;
  t.Icon = row.Icon;
  // The domain package owns the JSON form of the fields, with MarshalFields as the counterpart in
  // ContentTypeToModel. A failure in ParseFields passes through to the caller.
  t.Fields = contenttype::ParseFields(row.Fields);
  t.Single = row.Single;
  t.CreatedAt = row.CreatedAt;
  t.UpdatedAt = row.UpdatedAt;
  return t;
}

models::ContentType ContentTypeToModel(const contenttype::ContentType& t) {
  models::ContentType row;
  row.ID = t.ID;
  row.TypeKey = t.Key;
  row.Name = t.Name;
  row.Icon = t.Icon;
  row.Fields = contenttype::MarshalFields(t.Fields);
  row.Single = t.Single;
  row.CreatedAt = t.CreatedAt;
  row.UpdatedAt = t.UpdatedAt;
  return row;
}

entry::Entry EntryToDomain(const models::Entry& row) {
  entry::Entry e;
  e.ID = row.ID;
  e.ContentTypeID = row.ContentTypeID;
  // Entry data must be an object or null; a stored list such as "[1]" throws, and the entry is not
  // returned.
  e.Data = jsoncol::DecodeObject(row.Data);
  e.CreatedBy = row.CreatedBy;
  e.UpdatedBy = row.UpdatedBy;
  e.CreatedAt = row.CreatedAt;
  e.UpdatedAt = row.UpdatedAt;
  return e;
}

models::Entry EntryToModel(const entry::Entry& e) {
  models::Entry row;
  row.ID = e.ID;
  row.ContentTypeID = e.ContentTypeID;
  row.Data = jsoncol::EncodeObject(e.Data);
  row.CreatedBy = e.CreatedBy;
  row.UpdatedBy = e.UpdatedBy;
  row.CreatedAt = e.CreatedAt;
  row.UpdatedAt = e.UpdatedAt;
  return row;
}

// ---- history ----

history::Version HistoryVersionToDomain(const models::HistoryVersion& row) {
  history::Version v;
  v.ID = row.ID;
  v.Subject = history::Subject{row.SubjectKind, row.SubjectTypeKey, row.SubjectID};
  v.Number = row.Number;
  v.Action = row.Action;
  v.Actor = audit::Actor{row.ActorType, row.ActorID, row.ActorName};
  v.CreatedAt = row.CreatedAt;
  v.SizeBytes = row.SizeBytes;
  v.RestoredFrom = row.RestoredFrom;
  // Empty text means the row carries no data, and Data keeps its default. The check is needed
  // because empty text is not valid JSON, so DecodeObject would throw. Text that is present but
  // broken, such as "{", still throws.
  if (!row.Data.empty()) v.Data = jsoncol::DecodeObject(row.Data);
  return v;
}

models::HistoryVersion HistoryVersionToModel(const history::Version& v) {
  models::HistoryVersion row;
  row.ID = v.ID;
  row.SubjectKind = v.Subject.Kind;
  row.SubjectID = v.Subject.ID;
  row.Number = v.Number;
  row.SubjectTypeKey = v.Subject.ContentTypeKey;
  row.Action = v.Action;
  row.ActorType = v.Actor.Type;
  row.ActorID = v.Actor.ID;
  row.ActorName = v.Actor.Name;
  row.CreatedAt = v.CreatedAt;
  // Empty data is written as "{}", not as empty text, so a version converted here takes the
  // decoding path when read back.
  row.Data = jsoncol::EncodeObject(v.Data);
  row.SizeBytes = v.SizeBytes;
  row.RestoredFrom = v.RestoredFrom;
  return row;
}

history::Settings HistorySettingsToDomain(const models::HistorySettings& row) {
  history::Settings s;
  s.Enabled = row.Enabled;
  s.RetentionDays = static_cast<int>(row.RetentionDays);
  s.MaxMB = static_cast<int>(row.MaxMB);
  // Unlike an article's dismissed checks, a malformed list throws here, so damaged settings are
  // not mistaken for settings without exclusions.
  s.ExcludedTypes = jsoncol::DecodeStrings(row.ExcludedTypes);
  return s;
}

models::HistorySettings HistorySettingsToModel(const history::Settings& s) {
  models::HistorySettings row;
  row.Enabled = s.Enabled;
  row.RetentionDays = s.RetentionDays;
  row.MaxMB = s.MaxMB;
  row.ExcludedTypes = jsoncol::EncodeStrings(s.ExcludedTypes);
  return row;
}

// ---- accounts ----

std::string CredentialHash(const passkey::Bytes& credentialID) {
  // The length is passed explicitly because the id is raw binary and may contain zero bytes, at
  // which a C string would end.
  return platform::crypto::Sha256Hex(
      std::string_view(reinterpret_cast<const char*>(credentialID.data()), credentialID.size()));
}

models::Passkey PasskeyToModel(const passkey::Passkey& p) {
  models::Passkey row;
  row.ID = p.ID;
  row.UserID = p.UserID;
  row.Name = p.Name;
  row.CredentialID = models::Bytes{std::string(p.CredentialID.begin(), p.CredentialID.end())};
  // Computed from the same bytes as the CredentialID column, so the two agree in each row built
  // here. A lookup has to go through CredentialHash as well to produce the same text.
  row.CredentialHash = CredentialHash(p.CredentialID);
  row.PublicKey = models::Bytes{std::string(p.PublicKey.begin(), p.PublicKey.end())};
  row.SignCount = p.SignCount;
  row.Flags = p.Flags;
  row.LastUsedAt = p.LastUsedAt;
  row.CreatedAt = p.CreatedAt;
  return row;
}

// The permission rows are taken as given: their role is not compared with row.ID, so the caller
// has to pass the rows that belong to this role.
role::Role RoleToDomain(const models::Role& row, const std::vector<models::RolePermission>& permissions) {
  role::Role r;
  r.ID = row.ID;
  r.Name = row.Name;
  r.Description = row.Description;
  r.BuiltIn = row.BuiltIn;
  r.Locked = row.Locked;
  r.Version = row.Version;
  r.Grants.reserve(permissions.size());
  for (const auto& p : permissions) r.Grants.push_back(role::Grant{p.PermissionKey, p.Scope});
  // A NULL time becomes the zero Time, since the domain field is not optional.
  r.UpdatedAt = row.UpdatedAt.value_or(Time());
  r.UpdatedBy = row.UpdatedBy;
  return r;
}

// NULL codes, a NULL pending address and NULL role ids become "" and 0, while the expiration times
// are copied as they are. A reader can thus test the codes for emptiness without handling
// optionals.
user::User UserToDomain(const models::User& row) {
  user::User u;
  u.ID = row.ID;
  u.Username = row.Username;
  u.Password = row.Password;
  u.PasswordResetCode = row.PasswordResetCode.value_or("");
  u.Email = row.Email;
  u.DisplayName = row.DisplayName;
  u.IsVerified = row.IsVerified;
  u.RoleID = row.RoleID.value_or(0);
  u.RoleAssignedByID = row.RoleAssignedByID.value_or(0);
  u.VerificationCode = row.VerificationCode.value_or("");
  u.VerificationExpiration = row.VerificationExpiration;
  u.PasswordResetExpiration = row.PasswordResetExpiration;
  u.PendingEmail = row.PendingEmail.value_or("");
  u.EmailChangeCode = row.EmailChangeCode.value_or("");
  u.EmailChangeExpiration = row.EmailChangeExpiration;
  u.TokenVersion = row.TokenVersion;
  u.CreatedAt = row.CreatedAt;
  u.UpdatedAt = row.UpdatedAt;
  return u;
}

// The reverse of UserToDomain, except for the id. The columns that go through NullIfEmpty and
// NullIfZero must match those read there with value_or; otherwise a cleared code or role would be
// stored as "" or 0 instead of NULL.
models::User UserToModel(const user::User& u) {
  models::User row;
  row.Username = u.Username;
  row.Password = u.Password;
  row.PasswordResetCode = NullIfEmpty(u.PasswordResetCode);
  row.Email = u.Email;
  row.DisplayName = u.DisplayName;
  row.IsVerified = u.IsVerified;
  row.RoleID = NullIfZero(u.RoleID);
  row.RoleAssignedByID = NullIfZero(u.RoleAssignedByID);
  row.VerificationCode = NullIfEmpty(u.VerificationCode);
  row.VerificationExpiration = u.VerificationExpiration;
  row.PasswordResetExpiration = u.PasswordResetExpiration;
  row.PendingEmail = NullIfEmpty(u.PendingEmail);
  row.EmailChangeCode = NullIfEmpty(u.EmailChangeCode);
  row.EmailChangeExpiration = u.EmailChangeExpiration;
  row.TokenVersion = u.TokenVersion;
  row.CreatedAt = u.CreatedAt;
  row.UpdatedAt = u.UpdatedAt;
  return row;
}

// ---- webhooks ----

webhook::Webhook WebhookToDomain(const models::Webhook& row) {
  webhook::Webhook w;
  w.ID = row.ID;
  w.Name = row.Name;
  w.URL = row.URL;
  // Both lists decode strictly: null means empty, but "{}" or a list holding numbers throws, so a
  // damaged filter is not read as an empty one.
  w.Events = jsoncol::DecodeStrings(row.Events);
  w.ContentTypes = jsoncol::DecodeStrings(row.ContentTypes);
  w.Secret = row.Secret;
  w.Enabled = row.Enabled;
  w.DisabledReason = row.DisabledReason;
  w.ConsecutiveFailures = static_cast<int>(row.ConsecutiveFailures);
  w.LastStatus = row.LastStatus;
  w.LastDeliveryAt = row.LastDeliveryAt;
  w.CreatedBy = row.CreatedBy;
  w.CreatedAt = row.CreatedAt;
  w.UpdatedAt = row.UpdatedAt;
  return w;
}

models::Webhook WebhookToModel(const webhook::Webhook& w) {
  models::Webhook row;
  row.ID = w.ID;
  row.Name = w.Name;
  row.URL = w.URL;
  row.Events = jsoncol::EncodeStrings(w.Events);
  row.ContentTypes = jsoncol::EncodeStrings(w.ContentTypes);
  row.Secret = w.Secret;
  row.Enabled = w.Enabled;
  row.DisabledReason = w.DisabledReason;
  row.ConsecutiveFailures = w.ConsecutiveFailures;
  row.LastStatus = w.LastStatus;
  row.LastDeliveryAt = w.LastDeliveryAt;
  row.CreatedBy = w.CreatedBy;
  row.CreatedAt = w.CreatedAt;
  row.UpdatedAt = w.UpdatedAt;
  return row;
}

// The payload is copied as text without being parsed, so the stored body keeps the exact bytes of
// the delivery.
models::WebhookDelivery WebhookDeliveryToModel(const webhook::Delivery& d) {
  models::WebhookDelivery row;
  row.ID = d.ID;
  row.WebhookID = d.WebhookID;
  row.EventID = d.EventID;
  row.Event = d.Event;
  row.Payload = d.Payload;
  row.Attempts = d.Attempts;
  row.Status = d.Status;
  row.NextAttemptAt = d.NextAttemptAt;
  row.LastError = d.LastError;
  row.ResponseStatus = d.ResponseStatus;
  row.CreatedAt = d.CreatedAt;
  row.DeliveredAt = d.DeliveredAt;
  return row;
}

}  // namespace kestrune::infrastructure::persistence::mappers
