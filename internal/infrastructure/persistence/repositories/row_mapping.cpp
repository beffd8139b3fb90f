/*
 * Copies records field by field between their domain form and their table row, without touching
 * the database. Plain columns are assigned directly, while JSON columns go through the helpers in
 * the unnamed namespace, which check the shape level by level and throw an error naming the kind
 * found and the place it was meant for. JSON null counts as empty at every level these helpers
 * decode. The two functions of a pair have to change together: a field left out of one compiles,
 * but is lost on that way.
 */
#include "internal/infrastructure/persistence/repositories/row_mapping.h"

#include <cmath>
#include <limits>

#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "platform/json/json.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace json = platform::json;
namespace errors = platform::errors;
namespace audit = domain::audit;
namespace author = domain::author;
namespace contenttype = domain::contenttype;
namespace entry = domain::entry;
namespace history = domain::history;

namespace {

std::string kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
    default:
      return "null";
  }
}

// Builds the error and leaves throwing to the caller. An array stored as entry data, for example,
// reads "json: cannot unmarshal array into the data of an entry".
errors::Error cannotDecode(const json::Value& v, std::string_view into) {
  return errors::New("json: cannot unmarshal " + kindName(v) + " into " + std::string(into));
}

std::string encodeObject(const json::Object& object) { return json::Marshal(json::Value(object)); }

// A JSON object column: null gives an empty map.
json::Object decodeObject(std::string_view text, std::string_view into) {
  json::Value v = json::Parse(text);
  if (v.IsNull()) return {};
  if (!v.IsObject()) throw cannotDecode(v, into);
  return v.AsObject();
}

// A missing key and an explicit null both give nullopt, while an empty string stays a value. Any
// other kind is an error rather than being converted to text.
std::optional<std::string> optionalText(const json::Value& element, std::string_view key, std::string_view into) {
  const json::Value* v = element.FindFold(key);
  if (!v || v->IsNull()) return std::nullopt;
  if (!v->IsString()) throw cannotDecode(*v, into);
  return v->AsString();
}

std::vector<audit::Change> decodeChanges(std::string_view text) {
  json::Value v = json::Parse(text);
  std::vector<audit::Change> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) throw cannotDecode(v, "the list of changes");
  for (const auto& element : v.AsArray()) {
    audit::Change c;
    if (element.IsNull()) {
      // A null element becomes a blank change instead of being dropped, so the number and order of
      // changes stay as stored.
      out.push_back(c);
      continue;
    }
    if (!element.IsObject()) throw cannotDecode(element, "a change");
    // Field and Kind are plain text, so an absent one falls back to the empty string. Before and
    // After stay optional, which keeps "no text" apart from "empty text".
    c.Field = optionalText(element, "field", "the field of a change").value_or("");
    c.Kind = optionalText(element, "kind", "the kind of a change").value_or("");
    c.Before = optionalText(element, "before", "the before text of a change");
    c.After = optionalText(element, "after", "the after text of a change");
    if (const json::Value* d = element.FindFold("delta"); d && !d->IsNull()) {
      if (!d->IsNumber()) throw cannotDecode(*d, "the delta of a change");
      const double n = d->AsNumber();
      // Accepts only whole numbers that fit int64_t, because casting a double outside that range
      // is undefined. The bounds are -2^63, which fits, and 2^63, which does not, hence < on one
      // side and >= on the other. 3.0 passes as 3 and 3.5 is refused; NaN fails the first test
      // because it never equals itself.
      if (n != std::trunc(n) || n < -9.2233720368547758e18 || n >= 9.2233720368547758e18) {
        throw errors::New("json: cannot unmarshal number " + json::FormatFloat(n) + " into the delta of a change");
      }
      c.Delta = static_cast<int64_t>(n);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Null elements are kept as empty strings, so ["a", null] gives two entries, "a" and "". One
// element of another kind fails the whole list.
std::vector<std::string> decodeTextList(std::string_view text, std::string_view into) {
  json::Value v = json::Parse(text);
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) throw cannotDecode(v, into);
  for (const auto& element : v.AsArray()) {
    if (element.IsNull()) {
      out.emplace_back();
    } else if (element.IsString()) {
      out.push_back(element.AsString());
    } else {
      throw cannotDecode(element, into);
    }
  }
  return out;
}

}  // namespace

models::AuditEvent auditEventToRow(const audit::Event& event) {
  models::AuditEvent row;
  row.ID = event.ID;
  row.CreatedAt = event.CreatedAt;
  row.Action = event.Action;
  row.Category = event.Category;
  // Actor and target are nested in the domain record but flattened into three columns each;
  // auditEventToDomain puts them together again.
  row.ActorType = event.Actor.Type;
  row.ActorID = event.Actor.ID;
  row.ActorName = event.Actor.Name;
  row.TargetType = event.Target.Type;
  row.TargetID = event.Target.ID;
  row.TargetName = event.Target.Name;
  row.Outcome = event.Outcome;
  row.FailureReason = event.FailureReason;
  row.Security = event.Security;
  row.Source = event.Source;
  row.IP = event.IP;
  row.UserAgent = event.UserAgent;
  row.Params = encodeObject(event.Params);
  row.Changes = json::Marshal(event.Changes);
  return row;
}

audit::Event auditEventToDomain(const models::AuditEvent& row) {
  audit::Event e;
  e.ID = row.ID;
  e.CreatedAt = row.CreatedAt;
  e.Action = row.Action;
  e.Category = row.Category;
  // Filled by position, so the order type, id, name has to match the struct's declaration.
  e.Actor = audit::Actor{row.ActorType, row.ActorID, row.ActorName};
  e.Target = audit::Target{row.TargetType, row.TargetID, row.TargetName};
  e.Outcome = row.Outcome;
  e.FailureReason = row.FailureReason;
  e.Security = row.Security;
  e.Source = row.Source;
  e.IP = row.IP;
  e.UserAgent = row.UserAgent;
  e.Params = decodeObject(row.Params, "the parameters of an activity event");
  e.Changes = decodeChanges(row.Changes);
  return e;
}

// IsLinked and ArticleCount are not written: authorToDomain derives the first from the user id and
// takes the second from its caller.
models::Author authorToRow(const author::Author& a) {
  models::Author row;
  row.ID = a.ID;
  row.Name = a.Name;
  row.Slug = a.Slug;
  row.Bio = a.Bio;
  row.AvatarID = a.AvatarID;
  row.Website = a.Website;
  row.SocialLinks = json::Marshal(a.SocialLinks);
  row.UserID = a.UserID;
  return row;
}

author::Author authorToDomain(const models::Author& row, int64_t articleCount) {
  author::Author a;
  a.ID = row.ID;
  a.Name = row.Name;
  a.Slug = row.Slug;
  a.Bio = row.Bio;
  a.AvatarID = row.AvatarID;
  a.Website = row.Website;
  // Social links are decoded by bylineOf, the shared byline code, instead of the strict helpers
  // above.
  a.SocialLinks = bylineOf(row).SocialLinks;
  a.UserID = row.UserID;
  a.IsLinked = row.UserID.has_value();
  a.ArticleCount = articleCount;
  return a;
}

models::ContentType contentTypeToRow(const contenttype::ContentType& ct) {
  models::ContentType row;
  row.ID = ct.ID;
  row.Key = ct.Key;
  row.Name = ct.Name;
  row.Icon = ct.Icon;
  // The field list has its own encoder in the content type's domain code; contentTypeToDomain
  // reads it with the matching ParseFields.
  row.Fields = contenttype::MarshalFields(ct.Fields);
  row.Single = ct.Single;
  row.CreatedAt = ct.CreatedAt;
  row.UpdatedAt = ct.UpdatedAt;
  return row;
}

contenttype::ContentType contentTypeToDomain(const models::ContentType& row) {
  contenttype::ContentType ct;
  ct.ID = row.ID;
  ct.Key = row.Key;
  ct.Name = row.Name;
  ct.Icon = row.Icon;
  ct.Fields = contenttype::ParseFields(row.Fields);
  ct.Single = row.Single;
  ct.CreatedAt = row.CreatedAt;
  ct.UpdatedAt = row.UpdatedAt;
  return ct;
}

models::Entry entryToRow(const entry::Entry& e) {
  models::Entry row;
  row.ID = e.ID;
  row.ContentTypeID = e.ContentTypeID;
  row.Data = encodeObject(e.Data);
  row.CreatedBy = e.CreatedBy;
  row.UpdatedBy = e.UpdatedBy;
  row.CreatedAt = e.CreatedAt;
  row.UpdatedAt = e.UpdatedAt;
  return row;
}

entry::Entry entryToDomain(const models::Entry& row) {
  entry::Entry e;
  e.ID = row.ID;
  e.ContentTypeID = row.ContentTypeID;
  e.Data = decodeObject(row.Data, "the data of an entry");
  e.CreatedBy = row.CreatedBy;
  e.UpdatedBy = row.UpdatedBy;
  e.CreatedAt = row.CreatedAt;
  e.UpdatedAt = row.UpdatedAt;
  return e;
}

models::HistoryVersion historyVersionToRow(const history::Version& v) {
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
  row.Data = encodeObject(v.Data);
  row.SizeBytes = v.SizeBytes;
  row.RestoredFrom = v.RestoredFrom;
  return row;
}

history::Version historyVersionToDomain(const models::HistoryVersion& row) {
  history::Version v;
  v.ID = row.ID;
  // The type key stands between kind and id here, unlike the type, id, name order of an actor or
  // target.
  v.Subject = history::Subject{row.SubjectKind, row.SubjectTypeKey, row.SubjectID};
  v.Number = row.Number;
  v.Action = row.Action;
  v.Actor = audit::Actor{row.ActorType, row.ActorID, row.ActorName};
  v.CreatedAt = row.CreatedAt;
  // Empty text is not valid JSON. A read can blank a column by selecting '' in its place, and such
  // a version keeps its default Data instead of failing.
  if (!row.Data.empty()) v.Data = decodeObject(row.Data, "the data of a version");
  v.SizeBytes = row.SizeBytes;
  v.RestoredFrom = row.RestoredFrom;
  return v;
}

models::HistorySettings historySettingsToRow(const history::Settings& s) {
  models::HistorySettings row;
  row.Enabled = s.Enabled;
  row.RetentionDays = s.RetentionDays;
  row.MaxMB = s.MaxMB;
  row.ExcludedTypes = json::Marshal(s.ExcludedTypes);
  return row;
}

history::Settings historySettingsToDomain(const models::HistorySettings& row) {
  history::Settings s;
  s.Enabled = row.Enabled;
  s.RetentionDays = static_cast<int>(row.RetentionDays);
  s.MaxMB = static_cast<int>(row.MaxMB);
  // A stored null reads as an empty list, so no type is excluded.
  s.ExcludedTypes = decodeTextList(row.ExcludedTypes, "the excluded content types");
  return s;
}

}  // namespace kestrune::infrastructure::persistence::repositories
