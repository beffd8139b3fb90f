/*
 * Decodes, checks and writes the field schemas of content types, and judges entry values against
 * them. ParseFields only checks the JSON shape; ValidateFields then applies the schema rules and
 * returns the list with visibility filled in. A table gives each field type its functions for
 * accepting, measuring and reading bounds, and both the schema checks and Field::Violation work
 * from it. MediaRefs and RelationRefs use the same fields to collect the ids that an entry's data
 * points to. The only shared state is constant tables and patterns built on first use.
 */
#include "internal/domain/contenttype/contenttype.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "internal/domain/slug/slug.h"
#include "platform/text/text.h"

namespace kestrune::domain::contenttype {

namespace text = platform::text;

const errors::Error ErrContentTypeNotFound = errors::New("content type not found");
const errors::Error ErrContentTypeKeyExists = errors::New("a content type with that key already exists");
const errors::Error ErrInvalidContentTypeName = errors::New("invalid content type name");
const errors::Error ErrInvalidContentTypeKey = errors::New("invalid content type key");
const errors::Error ErrInvalidContentTypeIcon = errors::New("invalid content type icon");
// Each refusal by ValidateFields is this one error, so the caller does not learn which field or
// rule failed.
const errors::Error ErrInvalidField = errors::New("invalid field");
const errors::Error ErrContentTypeHasEntries = errors::New("the content type still has entries");
const errors::Error ErrRelationTarget = errors::New("the content type is the target of a relation field");
const errors::Error ErrIncompatibleSchema = errors::New("the schema is incompatible with the stored entries");
const errors::Error ErrMoreThanOneEntry = errors::New("the content type holds more than one entry");
const errors::Error ErrNotSingleType = errors::New("the content type is not a single type");

namespace {

constexpr size_t kMinKeyRunes = 2;
constexpr size_t kMaxKeyRunes = 40;
constexpr size_t kMaxNameRunes = 100;
constexpr size_t kMaxFields = 50;
constexpr size_t kMaxManyRelationIDs = 50;
// The largest uint32_t, held as a double because JSON numbers are compared in that form before
// they are converted.
constexpr double kMaxID = 4294967295.0;

// One to 40 characters, starting with a lower-case letter; underscores are allowed and hyphens are
// not. The static pattern is compiled once, on the first call.
const re2::RE2& fieldKeyPattern() {
  static const re2::RE2 p("^[a-z][a-z0-9_]{0,39}$");
  return p;
}

// Like a field key, but with hyphens in place of underscores.
const re2::RE2& iconPattern() {
  static const re2::RE2 p("^[a-z][a-z0-9-]{0,39}$");
  return p;
}

const std::vector<std::string>& reservedTypeKeys() {
  static const std::vector<std::string> keys = {"new"};
  return keys;
}

// ---- value tests ----

bool isString(const json::Value& v) { return v.IsString(); }
bool isBoolean(const json::Value& v) { return v.IsBool(); }

// NaN and the infinities count as no number, because a comparison with NaN is false and would slip
// past both bounds.
std::optional<double> asNumber(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  double d = v.AsNumber();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool isNumber(const json::Value& v) { return asNumber(v).has_value(); }

// Reads a bound on a length: 0 and 3 are accepted, -1 and 3.5 are not.
std::optional<double> wholeLength(const json::Value& v) {
  auto n = asNumber(v);
  if (!n || *n < 0 || std::trunc(*n) != *n) return std::nullopt;
  return n;
}

// Returned as a double so that lengths, numbers and dates all go through the same comparison in
// boundViolation.
std::optional<double> runeCount(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  return static_cast<double>(text::RuneCount(v.AsString()));
}

// Counts days from 1970-01-01 with years that begin in March, so that a leap day falls at the end
// of the year. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
// 584388 + 135080 - 719468 gives 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division in C++ rounds toward zero, so negative years are shifted to round down. January of
  // year 0 becomes year -1, which gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day counted from 1 March as 0. The -3 wraps as an unsigned number, but the sum comes out
  // right: month 3 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table. Century years are leap only when divisible
// by 400: 2000 is, 1900 is not.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// A calendar date written year-month-day with four, two and two digits, as
// midnight UTC in seconds since 1970, so that dates compare in calendar order.
std::optional<double> dateDays(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  const std::string& s = v.AsString();
  // The length is tested first, which keeps all the indexes below within the string.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto num = [&s](size_t from, size_t len) {
    int n = 0;
    for (size_t i = from; i < from + len; ++i) n = n * 10 + (s[i] - '0');
    return n;
  };
  int year = num(0, 4);
  unsigned month = static_cast<unsigned>(num(5, 2));
  unsigned day = static_cast<unsigned>(num(8, 2));
  // The month range is tested before daysInMonth is reached. This line also refuses days that do
  // not exist: 2023-02-29 fails, since that February has 28 days.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return static_cast<double>(daysFromCivil(year, month, day) * 86400);
}

bool isDate(const json::Value& v) { return dateDays(v).has_value(); }

bool isMediaID(const json::Value& v) { return MediaID(v).has_value(); }

// The rules of one field type.
struct kind {
  bool (*accepts)(const json::Value&) = nullptr;                   // may the value stand in the field
  std::optional<double> (*measure)(const json::Value&) = nullptr;  // the quantity compared with the bounds
  std::optional<double> (*bound)(const json::Value&) = nullptr;    // reads a minimum or maximum
  bool unique = false;                                             // may the field be marked unique
};

// The members of a row are accepts, measure, bound and unique. Bounds are read in the terms of the
// type: lengths for text, numbers for number, date strings for date. A type without a bound
// function can have no minimum or maximum, and the empty relation row also rules out unique. The
// transparent std::less<> allows lookup by string_view without building a string.
const std::map<std::string, kind, std::less<>>& fieldKinds() {
  static const std::map<std::string, kind, std::less<>> table = {
      {"text", {isString, runeCount, wholeLength, true}},
      {"richtext", {isString, runeCount, wholeLength, false}},
      {"number", {isNumber, asNumber, asNumber, true}},
      {"boolean", {isBoolean, nullptr, nullptr, false}},
      {"date", {isDate, dateDays, dateDays, true}},
      {"select", {isString, nullptr, nullptr, true}},
      {"media", {isMediaID, nullptr, nullptr, false}},
      // Relation values are judged by RelationIDs.
      {"relation", {}},
  };
  return table;
}

// Null means an unknown type. Other pointers lead into the static table and stay valid for the
// rest of the program.
const kind* kindOf(std::string_view type) {
  auto it = fieldKinds().find(type);
  return it == fieldKinds().end() ? nullptr : &it->second;
}

// Needs a kind that has measure and bound. Both limits are inclusive and the minimum is tested
// first: with a minimum of 3, "ab" measures 2 and gives "min". A bound that cannot be read is
// passed over here; validBounds refuses it in a schema.
std::string boundViolation(const kind& k, const Field& f, const json::Value& value) {
  auto m = k.measure(value);
  if (!m) return "";
  if (!f.Min.IsNull()) {
    auto lo = k.bound(f.Min);
    if (lo && *m < *lo) return "min";
  }
  if (!f.Max.IsNull()) {
    auto hi = k.bound(f.Max);
    if (hi && *m > *hi) return "max";
  }
  return "";
}

// All or nothing: one bad or repeated id rejects the whole list. [4,7] gives 4 and 7 in that
// order, [4,4] gives nullopt, and [] gives an empty list, which is a valid result.
std::optional<std::vector<uint32_t>> manyRelationIDs(const json::Value& value) {
  if (!value.IsArray()) return std::nullopt;
  const auto& items = value.AsArray();
  if (items.size() > kMaxManyRelationIDs) return std::nullopt;
  std::vector<uint32_t> ids;
  std::set<uint32_t> seen;
  for (const auto& item : items) {
    auto id = MediaID(item);
    if (!id || !seen.insert(*id).second) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// A relation description is required on a relation field and forbidden on others. Whether the
// target type exists is not checked here.
bool validRelation(const Field& f) {
  if (f.Type != FieldRelation) return !f.Relation.has_value();
  if (!f.Relation || f.Relation->ContentType.empty()) return false;
  const auto& k = f.Relation->Kind;
  return k == RelationOneToOne || k == RelationOneToMany || k == RelationManyToMany;
}

// Only a select field may have options, and it needs at least one, none empty or repeated. The set
// holds views into f.Options, which outlives it.
bool validOptions(const Field& f) {
  if (f.Type != FieldSelect) return f.Options.empty();
  if (f.Options.empty()) return false;
  std::set<std::string_view> seen;
  for (const auto& o : f.Options) {
    if (o.empty() || !seen.insert(o).second) return false;
  }
  return true;
}

bool validBounds(const kind& k, const Field& f) {
  if (f.Min.IsNull() && f.Max.IsNull()) return true;
  // Boolean, select, media and relation fields have nothing to compare, so a bound on them is an
  // error.
  if (!k.bound) return false;
  std::optional<double> lo, hi;
  // The assignment inside the condition reads the bound and fails if it is unreadable, such as 2.5
  // as a text length; lo stays empty when no minimum is set.
  if (!f.Min.IsNull() && !(lo = k.bound(f.Min))) return false;
  if (!f.Max.IsNull() && !(hi = k.bound(f.Max))) return false;
  // Equal bounds are allowed. A minimum of 5 with a maximum of 3 is refused, as no value could
  // satisfy both.
  return !(lo && hi && *lo > *hi);
}

// A default on a unique field would repeat itself in a second entry, so it is refused. Otherwise
// the default has to pass the same rules as an entered value, such as being one of the options of
// a select.
bool validDefault(const Field& f) {
  if (f.Default.IsNull()) return true;
  if (f.Type == FieldMedia || f.Type == FieldRelation || f.Unique) return false;
  return f.Violation(f.Default).empty();
}

// The default is judged last, because Violation measures it against the options and bounds that
// the earlier checks have accepted. The type lookup comes first, as the unique and bounds checks
// need its row.
bool validSchema(const Field& f) {
  const kind* k = kindOf(f.Type);
  if (!k || !re2::RE2::FullMatch(f.Key, fieldKeyPattern())) return false;
  const auto& vis = f.CMSVisibility;
  if (!vis.empty() && vis != VisibilityEditable && vis != VisibilityReadOnly && vis != VisibilityHidden) return false;
  if (f.Unique && !k->unique) return false;
  return validRelation(f) && validOptions(f) && validBounds(*k, f) && validDefault(f);
}

// ---- decoding ----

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

// For {"required":"yes"} the text reads "json: cannot unmarshal string into Go struct field
// Field.required of type bool".
errors::Error typeError(const json::Value& v, std::string_view where, std::string_view type) {
  return errors::New("json: cannot unmarshal " + kindName(v) + " into Go struct field " + std::string(where) +
                     " of type " + std::string(type));
}

// An absent or null member leaves out as it was, so the field's initial value serves as the
// default.
void decodeString(const json::Value& obj, std::string_view key, std::string_view where, std::string& out) {
  const json::Value* v = obj.FindFold(key);
  if (!v || v->IsNull()) return;
  if (!v->IsString()) throw typeError(*v, where, "string");
  out = v->AsString();
}

void decodeBool(const json::Value& obj, std::string_view key, std::string_view where, bool& out) {
  const json::Value* v = obj.FindFold(key);
  if (!v || v->IsNull()) return;
  if (!v->IsBool()) throw typeError(*v, where, "bool");
  out = v->AsBool();
}

// Takes a value of any kind, since the right one depends on the field type; validBounds and
// validDefault judge it later.
void decodeAny(const json::Value& obj, std::string_view key, json::Value& out) {
  if (const json::Value* v = obj.FindFold(key)) out = *v;
}

// The kind is taken as written; an unknown one is refused later by validRelation.
Relation relationFromJSON(const json::Value& v) {
  if (!v.IsObject()) throw typeError(v, "Field.relation", "contenttype.Relation");
  Relation r;
  decodeString(v, "content_type", "Field.relation.content_type", r.ContentType);
  decodeString(v, "kind", "Field.relation.kind", r.Kind);
  return r;
}

}  // namespace

// ---- Field ----

std::string Field::EffectiveVisibility() const {
  return CMSVisibility.empty() ? std::string(VisibilityEditable) : CMSVisibility;
}

bool Field::Shown() const { return EffectiveVisibility() != VisibilityHidden; }

// An unset visibility counts as editable, so such a field does not keep its stored value.
bool Field::KeepsStoredValueWhenAbsent() const {
  auto v = EffectiveVisibility();
  return v == VisibilityReadOnly || v == VisibilityHidden;
}

// Returns an empty string when the value fits, otherwise the first broken rule: "type", then "min"
// or "max", then "options". Null fits a relation field but is a "type" violation elsewhere.
// Required and Unique are not looked at here.
std::string Field::Violation(const json::Value& value) const {
  if (Type == FieldRelation) return RelationIDs(value) ? "" : "type";
  const kind* k = kindOf(Type);
  if (!k || !k->accepts || !k->accepts(value)) return "type";
  if (k->measure) {
    std::string rule = boundViolation(*k, *this, value);
    if (!rule.empty()) return rule;
  }
  if (!Options.empty()) {
    if (!value.IsString() || std::find(Options.begin(), Options.end(), value.AsString()) == Options.end()) {
      return "options";
    }
  }
  return "";
}

// Requires the description as well as the type, so code that has seen true may follow Relation.
bool Field::IsRelation() const { return Type == FieldRelation && Relation.has_value(); }

// Only many-to-many holds a list; a one-to-many field holds a single id on this side.
bool Field::HoldsManyRelations() const { return IsRelation() && Relation->Kind == RelationManyToMany; }

bool Field::IsExclusiveRelation() const { return IsRelation() && Relation->Kind == RelationOneToOne; }

// Three outcomes must be kept apart: nullopt for a value of the wrong shape, an empty list for
// null, which means no reference, and otherwise the ids. A single-valued field turns 7 into one id
// but rejects [7].
std::optional<std::vector<uint32_t>> Field::RelationIDs(const json::Value& value) const {
  if (value.IsNull()) return std::vector<uint32_t>{};
  if (HoldsManyRelations()) return manyRelationIDs(value);
  auto id = MediaID(value);
  if (!id) return std::nullopt;
  return std::vector<uint32_t>{*id};
}

void Relation::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("content_type", ContentType);
  w.Field("kind", Kind);
  w.EndObject();
}

void Field::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.Field("label", Label);
  w.Field("type", Type);
  w.Field("required", Required);
  w.Field("unique", Unique);
  w.Field("default", Default);
  w.Field("min", Min);
  w.Field("max", Max);
  w.StringList("options", Options);
  // The key is written even without a relation, as null, so the object has the same members for
  // all field types.
  w.Key("relation");
  if (Relation) {
    Relation->WriteJSON(w);
  } else {
    w.Null();
  }
  // An unset visibility goes out as "editable", so a field written and read back holds that word
  // instead of an empty string.
  w.Field("cms_visibility", EffectiveVisibility());
  w.EndObject();
}

// Checks only the kinds of the members and throws at the first wrong one. Null gives a default
// field, whose empty key ValidateFields then refuses.
Field Field::FromJSON(const json::Value& v) {
  if (v.IsNull()) return Field{};
  if (!v.IsObject())
    throw errors::New("json: cannot unmarshal " + kindName(v) + " into Go value of type contenttype.Field");
  Field f;
  decodeString(v, "key", "Field.key", f.Key);
  decodeString(v, "label", "Field.label", f.Label);
  decodeString(v, "type", "Field.type", f.Type);
  decodeBool(v, "required", "Field.required", f.Required);
  decodeBool(v, "unique", "Field.unique", f.Unique);
  decodeAny(v, "default", f.Default);
  decodeAny(v, "min", f.Min);
  decodeAny(v, "max", f.Max);
  if (const json::Value* opts = v.FindFold("options"); opts && !opts->IsNull()) {
    if (!opts->IsArray()) throw typeError(*opts, "Field.options", "[]string");
    f.Options.clear();
    for (const auto& o : opts->AsArray()) {
      // A null option becomes an empty string here rather than an error; validOptions refuses it
      // later.
      if (o.IsNull()) {
        f.Options.emplace_back();
        continue;
      }
      if (!o.IsString()) throw typeError(o, "Field.options", "string");
      f.Options.push_back(o.AsString());
    }
  }
  if (const json::Value* rel = v.FindFold("relation"); rel && !rel->IsNull()) f.Relation = relationFromJSON(*rel);
  decodeString(v, "cms_visibility", "Field.cms_visibility", f.CMSVisibility);
  return f;
}

std::string MarshalFields(const std::vector<Field>& fields) {
  json::Writer w;
  w.BeginArray();
  for (const auto& f : fields) f.WriteJSON(w);
  w.EndArray();
  return w.Take();
}

// Null reads as an empty list, though ValidateFields would refuse that list for having no fields.
std::vector<Field> ParseFields(std::string_view jsonText) {
  json::Value v = json::Parse(jsonText);
  std::vector<Field> out;
  if (v.IsNull()) return out;
  if (!v.IsArray())
    throw errors::New("json: cannot unmarshal " + kindName(v) + " into Go value of type []contenttype.Field");
  for (const auto& item : v.AsArray()) out.push_back(Field::FromJSON(item));
  return out;
}

void ContentType::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("key", Key);
  w.Field("name", Name);
  w.Field("icon", Icon);
  w.Key("fields");
  w.BeginArray();
  for (const auto& f : Fields) f.WriteJSON(w);
  w.EndArray();
  w.Field("single", Single);
  w.Field("created_at", CreatedAt);
  w.Field("updated_at", UpdatedAt);
  w.EndObject();
}

// ---- schema checks ----

void ValidateKey(std::string_view key) {
  size_t n = text::RuneCount(key);
  bool valid = n >= kMinKeyRunes && n <= kMaxKeyRunes && slug::IsValid(key) &&
               std::find(reservedTypeKeys().begin(), reservedTypeKeys().end(), key) == reservedTypeKeys().end();
  if (!valid) throw ErrInvalidContentTypeKey;
}

// The trimmed text only decides whether the name is blank; the limit of 100 applies to the name as
// given, surrounding blanks included.
void ValidateName(std::string_view name) {
  if (text::TrimSpace(name).empty() || text::RuneCount(name) > kMaxNameRunes) throw ErrInvalidContentTypeName;
}

// An empty icon comes back as nullopt, so the caller must keep the returned value and not its
// input.
std::optional<std::string> ValidateIcon(const std::optional<std::string>& icon) {
  if (!icon || icon->empty()) return std::nullopt;
  if (!re2::RE2::FullMatch(*icon, iconPattern())) throw ErrInvalidContentTypeIcon;
  return icon;
}

std::vector<Field> ValidateFields(const std::vector<Field>& fields) {
  // A schema has 1 to 50 fields; the count is tested before the fields are looked at.
  if (fields.empty() || fields.size() > kMaxFields) throw ErrInvalidField;
  std::set<std::string_view> keys;
  for (const auto& f : fields) {
    // Keys must be unique within the schema. The set holds views into the input, which stays
    // unchanged while they are in use.
    if (!keys.insert(f.Key).second || !validSchema(f)) throw ErrInvalidField;
  }
  // Visibility is filled in on a copy, so callers that need it set must use the result.
  std::vector<Field> out = fields;
  for (auto& f : out) {
    if (f.CMSVisibility.empty()) f.CMSVisibility = VisibilityEditable;
  }
  return out;
}

// ---- references ----

std::optional<uint32_t> MediaID(const json::Value& value) {
  if (!value.IsNumber()) return std::nullopt;
  double d = value.AsNumber();
  // The range has to be tested before the cast, because converting a double outside the range of
  // uint32_t is undefined.
  if (!std::isfinite(d) || std::trunc(d) != d || d < 1 || d > kMaxID) return std::nullopt;
  return static_cast<uint32_t>(d);
}

std::vector<Field> MediaFields(const std::vector<Field>& fields) {
  std::vector<Field> out;
  for (const auto& f : fields) {
    if (f.Type == FieldMedia) out.push_back(f);
  }
  return out;
}

// Follows the order of the schema. Absent keys and values that are not valid ids are skipped
// without an error, and an id used in two fields appears twice.
std::vector<MediaRef> MediaRefs(const std::vector<Field>& fields, const json::Object& data) {
  std::vector<MediaRef> out;
  for (const auto& f : MediaFields(fields)) {
    auto it = data.find(f.Key);
    if (it == data.end()) continue;
    if (auto id = MediaID(it->second)) out.push_back(MediaRef{f, *id});
  }
  return out;
}

std::vector<Field> RelationFields(const std::vector<Field>& fields) {
  std::vector<Field> out;
  for (const auto& f : fields) {
    if (f.IsRelation()) out.push_back(f);
  }
  return out;
}

// Gives one entry per field with all its ids. Absent, null, empty and malformed values give none,
// so the id lists in the result are never empty.
std::vector<RelationRef> RelationRefs(const std::vector<Field>& fields, const json::Object& data) {
  std::vector<RelationRef> out;
  for (const auto& f : RelationFields(fields)) {
    auto it = data.find(f.Key);
    if (it == data.end()) continue;
    auto ids = f.RelationIDs(it->second);
    if (ids && !ids->empty()) out.push_back(RelationRef{f, std::move(*ids)});
  }
  return out;
}

// True only for [] in a many-to-many field. Null also yields no ids, but the array test keeps it
// out, so the two can be told apart.
bool EmptyRelation(const json::Value& value, const Field& field) {
  if (!field.HoldsManyRelations() || !value.IsArray()) return false;
  auto ids = field.RelationIDs(value);
  return ids && ids->empty();
}

// Goes by schema order, so moving fields can change the result; nullopt means that all are hidden
// or the list is empty.
std::optional<Field> FirstShownField(const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    if (f.Shown()) return f;
  }
  return std::nullopt;
}

bool ReferencesType(const std::vector<Field>& fields, std::string_view contentTypeKey) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return f.IsRelation() && f.Relation->ContentType == contentTypeKey; });
}

// Compares target and kind only, so a changed key or label does not matter. Two fields that are
// not relations count as different.
bool SameRelation(const Field& a, const Field& b) {
  return a.IsRelation() && b.IsRelation() && a.Relation->ContentType == b.Relation->ContentType &&
         a.Relation->Kind == b.Relation->Kind;
}

}  // namespace kestrune::domain::contenttype
