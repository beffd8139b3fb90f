/*
 * Judges and reshapes the data of one entry against the field list of its content type. The
 * functions keep no state between calls and leave their arguments unchanged: those that alter data
 * build a new object. Validate sees just what it is given, so ApplyDefaults or MergeForUpdate must
 * run before it if the values they add are to satisfy required fields. A null counts as missing in
 * Validate and UniqueValues, but as given in the two filling functions, where it keeps a default
 * or stored value out. The search at the end compares lower-cased display text.
 */
#include "internal/domain/entry/entry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/text/text.h"

namespace kestrune::domain::entry {

namespace text = platform::text;

const errors::Error ErrEntryNotFound = errors::New("entry not found");
const errors::Error ErrInvalidEntry = errors::New("invalid entry");
const errors::Error ErrUniqueValueUsed = errors::New("a unique value is already used");
const errors::Error ErrInvalidSort = errors::New("invalid sort");
const errors::Error ErrInvalidPage = errors::New("invalid page");
const errors::Error ErrSingleTypeHasEntry = errors::New("the single type already holds its entry");

namespace {

constexpr int kMaxPage = 1000000;
constexpr int kMaxPageSize = 100;

// Boolean, media and relation fields are left out, so their values cannot match a query.
const std::vector<std::string_view>& searchableFieldTypes() {
  static const std::vector<std::string_view> types = {contenttype::FieldText, contenttype::FieldRichText,
                                                      contenttype::FieldNumber, contenttype::FieldDate,
                                                      contenttype::FieldSelect};
  return types;
}

// Treats a null value like an absent key. The pointer leads into data and is good only while that
// object lives and the element stays in it.
const json::Value* present(const json::Object& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

bool isFieldKey(const std::vector<Field>& fields, std::string_view key) {
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.Key == key; });
}

// The shortest decimal text without exponent that reads back to d.
std::string plainDecimal(double d) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters, so a short buffer would not do.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A number as the generic printed form writes it: shortest digits, with an
// exponent below 1e-4 and from 1e6.
std::string genericNumber(double d) {
  // NaN and infinity have to go first: their text has no exponent for the parsing below to find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  // For 1500000 the text is "1.5e+06" and the exponent 6, so it is returned as it is; 123456 has
  // exponent 5 and is printed in full. At the other end 0.0001, with exponent -4, is still written
  // plainly.
  if (exp < -4 || exp >= 6) return sci;
  return plainDecimal(d);
}

// The generic printed form of a value (lists in brackets separated by blanks,
// objects as map[key:value ...] with sorted keys).
std::string genericText(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "<nil>";
    case json::Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case json::Value::Kind::Number:
      return genericNumber(v.AsNumber());
    case json::Value::Kind::String:
      return v.AsString();
    case json::Value::Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        out += genericText(item);
      }
      return out + "]";
    }
    case json::Value::Kind::Object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + genericText(item);
      }
      return out + "]";
    }
  }
  return "";
}

// Differs from the generic form at the top level: null gives "" instead of "<nil>", and a finite
// number has no exponent, so 1500000 stays "1500000" and not "1.5e+06". Numbers inside a list
// still take the generic form.
std::string displayText(const json::Value* v) {
  if (!v || v->IsNull()) return "";
  if (v->IsString()) return v->AsString();
  if (v->IsNumber() && std::isfinite(v->AsNumber())) return plainDecimal(v->AsNumber());
  return genericText(*v);
}

void validateField(const Field& f, const json::Object& data) {
  const json::Value* v = present(data, f.Key);
  // An empty many-to-many list counts as missing, so a required field cannot be met with [].
  bool empty = !v || contenttype::EmptyRelation(*v, f);
  if (empty) {
    if (f.Required) throw InvalidField(f.Key, "required");
    // An optional field without a value ends here; passing a null on to Violation would judge it
    // as a value.
    return;
  }
  std::string rule = f.Violation(*v);
  if (!rule.empty()) throw InvalidField(f.Key, rule);
}

// Data keys are held in ascending byte order, so the first unknown one met is
// the one reported.
std::optional<std::string> firstUnknownField(const std::vector<Field>& fields, const json::Object& data) {
  for (const auto& [key, value] : data) {
    if (!isFieldKey(fields, key)) return key;
  }
  return std::nullopt;
}

}  // namespace

void Entry::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("content_type_id", ContentTypeID);
  w.Key("data");
  w.BeginObject();
  for (const auto& [key, value] : Data) {
    w.Key(key);
    w.Write(value);
  }
  w.EndObject();
  w.Field("created_by", CreatedBy);
  w.Field("updated_by", UpdatedBy);
  w.Field("created_at", CreatedAt);
  w.Field("updated_at", UpdatedAt);
  w.EndObject();
}

// The comparison is exact, so "ID" or "ASC" is refused. With both parts limited to these few
// words, a valid sort holds no other text.
bool Sort::Valid() const {
  bool field = Field == "id" || Field == "created_at" || Field == "updated_at";
  bool direction = Direction == "asc" || Direction == "desc";
  return field && direction;
}

std::string Sort::String() const { return Field + ":" + Direction; }

Sort ParseSort(std::string_view text) {
  // Splits at the first colon; "id:asc:x" leaves "asc:x" as the direction, which Valid then
  // refuses.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw ErrInvalidSort;
  Sort s{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!s.Valid()) throw ErrInvalidSort;
  return s;
}

void ValidatePage(int page, int size) {
  // Both limits are inclusive: page 1000000 and size 100 pass, 1000001 or 101 throw.
  if (page > kMaxPage || size > kMaxPageSize) throw ErrInvalidPage;
}

errors::Error InvalidField(std::string_view key, std::string_view rule) {
  return errors::Make<FieldError>(std::string(key), std::string(rule), ErrInvalidEntry);
}

errors::Error MissingMedia(std::string_view key, bool kept) { return InvalidField(key, kept ? "required" : "type"); }

errors::Error MissingRelation(std::string_view key, bool kept) { return InvalidField(key, kept ? "required" : "type"); }

// Carries ErrUniqueValueUsed where InvalidField carries ErrInvalidEntry, which keeps a clash with
// another entry apart from data that is wrong in itself.
errors::Error UniqueViolation(std::string_view key) {
  return errors::Make<FieldError>(std::string(key), "unique", ErrUniqueValueUsed);
}

json::Object ApplyDefaults(const std::vector<Field>& fields, const json::Object& data) {
  json::Object out = data;
  for (const auto& f : fields) {
    // An explicit null counts as given and blocks the default. A default of false or 0 is not null
    // and is filled in.
    if (!f.Default.IsNull() && !out.contains(f.Key)) out[f.Key] = f.Default;
  }
  return out;
}

json::Object MergeForUpdate(const std::vector<Field>& fields, const json::Object& incoming,
                            const json::Object& stored) {
  json::Object out = incoming;
  for (const auto& f : fields) {
    // An incoming value wins, even a null. An editable field left out is not restored, so it is
    // gone from the result: with a hidden "b", stored {"a":1,"b":2} and incoming {} give {"b":2}.
    if (incoming.contains(f.Key) || !f.KeepsStoredValueWhenAbsent()) continue;
    if (auto it = stored.find(f.Key); it != stored.end()) {
      // The stored value is taken over even if it is null; the default serves only when the key is
      // not stored at all.
      out[f.Key] = it->second;
    } else if (!f.Default.IsNull()) {
      out[f.Key] = f.Default;
    }
  }
  return out;
}

void Validate(const std::vector<Field>& fields, const json::Object& data) {
  // Stops at the first broken field in schema order, and known fields come before unknown keys, so
  // one error is reported even when several apply.
  for (const auto& f : fields) validateField(f, data);
  if (auto unknown = firstUnknownField(fields, data)) throw InvalidField(*unknown, "unknown_field");
}

// Drops keys the schema does not define, which Validate would otherwise refuse as "unknown_field".
json::Object Project(const std::vector<Field>& fields, const json::Object& data) {
  json::Object out;
  for (const auto& [key, value] : data) {
    if (isFieldKey(fields, key)) out.emplace(key, value);
  }
  return out;
}

std::map<std::string, uint32_t> MediaIDs(const std::vector<Field>& fields, const json::Object& data) {
  std::map<std::string, uint32_t> out;
  for (const auto& ref : contenttype::MediaRefs(fields, data)) out[ref.Field.Key] = ref.ID;
  return out;
}

std::map<std::string, std::set<uint32_t>> RelationIDs(const std::vector<Field>& fields, const json::Object& data) {
  std::map<std::string, std::set<uint32_t>> out;
  for (const auto& ref : contenttype::RelationRefs(fields, data)) {
    // A set forgets the order of the list: [4,3] and [3,4] give the same result.
    out[ref.Field.Key].insert(ref.IDs.begin(), ref.IDs.end());
  }
  return out;
}

std::vector<UniqueValue> UniqueValues(const std::vector<Field>& fields, const json::Object& data) {
  std::vector<UniqueValue> out;
  for (const auto& f : fields) {
    // A one-to-one relation is included by its kind, since schema validation does not let a
    // relation field set Unique.
    if (!f.Unique && !f.IsExclusiveRelation()) continue;
    // Missing and null values are left out, so entries without a value do not clash.
    if (const json::Value* v = present(data, f.Key)) out.push_back(UniqueValue{f.Key, *v});
  }
  return out;
}

bool SameValue(const json::Value& a, const json::Value& b) { return a == b; }

bool MatchesQuery(const std::vector<Field>& fields, const json::Object& data, std::string_view query) {
  std::string needle = text::ToLower(query);
  const auto& searchable = searchableFieldTypes();
  for (const auto& f : fields) {
    if (!f.Shown() || std::find(searchable.begin(), searchable.end(), f.Type) == searchable.end()) continue;
    auto it = data.find(f.Key);
    // A missing value becomes "", which only an empty query can match. An empty query therefore
    // matches as soon as there is one shown, searchable field.
    std::string shown = text::ToLower(displayText(it == data.end() ? nullptr : &it->second));
    if (shown.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kestrune::domain::entry
