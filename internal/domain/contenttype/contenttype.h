#pragma once
// Content types that editors define themselves (a "product", an "event"): a
// key, a name, an optional icon and an ordered list of typed fields. This
// header holds the field definition with its JSON form, the rules of the eight
// field kinds (what a value must look like, how it is measured against a
// minimum and a maximum, whether it may be unique), schema validation, the
// judgement of one value against its field, the reading of media and relation
// references out of entry data, and the store.
//
// Entry data is a JSON object as decoded: numbers are float64, so ids built in
// memory and ids read from JSON are the same values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::contenttype {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
using platform::context::Context;

using FieldType = std::string;
inline constexpr std::string_view FieldText = "text";
inline constexpr std::string_view FieldRichText = "richtext";
inline constexpr std::string_view FieldNumber = "number";
inline constexpr std::string_view FieldBoolean = "boolean";
inline constexpr std::string_view FieldDate = "date";
inline constexpr std::string_view FieldSelect = "select";
inline constexpr std::string_view FieldMedia = "media";
inline constexpr std::string_view FieldRelation = "relation";

using RelationKind = std::string;
inline constexpr std::string_view RelationOneToOne = "one_to_one";
inline constexpr std::string_view RelationOneToMany = "one_to_many";
inline constexpr std::string_view RelationManyToMany = "many_to_many";

// How the administration application treats a field; empty means editable.
using CMSVisibility = std::string;
inline constexpr std::string_view VisibilityEditable = "editable";
inline constexpr std::string_view VisibilityReadOnly = "readonly";
inline constexpr std::string_view VisibilityHidden = "hidden";

extern const errors::Error ErrContentTypeNotFound;     // "content type not found"
extern const errors::Error ErrContentTypeKeyExists;    // "a content type with that key already exists"
extern const errors::Error ErrInvalidContentTypeName;  // "invalid content type name"
extern const errors::Error ErrInvalidContentTypeKey;   // "invalid content type key"
extern const errors::Error ErrInvalidContentTypeIcon;  // "invalid content type icon"
extern const errors::Error ErrInvalidField;            // "invalid field"
extern const errors::Error ErrContentTypeHasEntries;   // "the content type still has entries"
extern const errors::Error ErrRelationTarget;          // "the content type is the target of a relation field"
extern const errors::Error ErrIncompatibleSchema;      // "the schema is incompatible with the stored entries"
extern const errors::Error ErrMoreThanOneEntry;        // "the content type holds more than one entry"
extern const errors::Error ErrNotSingleType;           // "the content type is not a single type"

struct Relation {
  std::string ContentType;  // key of the target content type
  RelationKind Kind;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Relation&, const Relation&) = default;
};

// A field definition.
struct Field {
  std::string Key;  // unique within the type
  std::string Label;
  FieldType Type;
  bool Required = false;
  bool Unique = false;  // no two entries of the type may hold the same value
  // Null means absent. The default fills a field an entry is created
  // without; the bounds mean what the field's kind says.
  json::Value Default;
  json::Value Min;
  json::Value Max;
  std::vector<std::string> Options;               // the choices of a select field
  std::optional<contenttype::Relation> Relation;  // present exactly for relation fields
  std::string CMSVisibility;

  // The visibility, "editable" when empty.
  std::string EffectiveVisibility() const;
  // Not hidden.
  bool Shown() const;
  // Read-only and hidden fields keep their stored value when an update
  // leaves them out.
  bool KeepsStoredValueWhenAbsent() const;
  // The name of the rule a present value breaks ("type", "min", "max",
  // "options"), or empty.
  std::string Violation(const json::Value& value) const;
  bool IsRelation() const;
  bool HoldsManyRelations() const;   // a many-to-many relation
  bool IsExclusiveRelation() const;  // a one-to-one relation: its value is unique like a unique field
  // The ids a relation value holds (null: none); nothing when the value is
  // not a valid relation value.
  std::optional<std::vector<uint32_t>> RelationIDs(const json::Value& value) const;

  // All eleven keys, "editable" for an empty visibility, null for absent
  // values and relation.
  void WriteJSON(json::Writer& w) const;
  // The same keys, matched as JSON decoding matches record fields; no
  // defaults of its own. Throws errors::Error on a value of the wrong type.
  static Field FromJSON(const json::Value& v);

  friend bool operator==(const Field&, const Field&) = default;
};

// The stored form of a field list, and back ("null" gives an empty list).
std::string MarshalFields(const std::vector<Field>& fields);
std::vector<Field> ParseFields(std::string_view jsonText);

struct ContentType {
  uint32_t ID = 0;
  std::string Key;
  std::string Name;
  std::optional<std::string> Icon;
  std::vector<Field> Fields;
  bool Single = false;  // holds at most one entry
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const ContentType&, const ContentType&) = default;
};

struct MediaRef {
  contenttype::Field Field;
  uint32_t ID = 0;
};

struct RelationRef {
  contenttype::Field Field;
  std::vector<uint32_t> IDs;
};

// Throws ErrInvalidContentTypeKey.
void ValidateKey(std::string_view key);
// Throws ErrInvalidContentTypeName.
void ValidateName(std::string_view name);
// An absent or empty icon gives none; throws ErrInvalidContentTypeIcon.
std::optional<std::string> ValidateIcon(const std::optional<std::string>& icon);
// The normalised list (options never absent, visibility never empty);
// throws ErrInvalidField without naming the field.
std::vector<Field> ValidateFields(const std::vector<Field>& fields);

// An image (or entry) id: a whole number from 1 to 4294967295.
std::optional<uint32_t> MediaID(const json::Value& value);

std::vector<Field> MediaFields(const std::vector<Field>& fields);
std::vector<MediaRef> MediaRefs(const std::vector<Field>& fields, const json::Object& data);
std::vector<Field> RelationFields(const std::vector<Field>& fields);
std::vector<RelationRef> RelationRefs(const std::vector<Field>& fields, const json::Object& data);
// A many-to-many field holding a valid empty list: missing for a required
// field.
bool EmptyRelation(const json::Value& value, const Field& field);
// The first shown field, which labels an entry.
std::optional<Field> FirstShownField(const std::vector<Field>& fields);
// Whether some relation field targets the content type key.
bool ReferencesType(const std::vector<Field>& fields, std::string_view contentTypeKey);
bool SameRelation(const Field& a, const Field& b);

// The stored content types.
class Repository {
 public:
  virtual ~Repository() = default;
  // Returns the type with its id and times; ErrContentTypeKeyExists.
  virtual ContentType Create(const Context& ctx, const ContentType& ct) = 0;
  // ErrContentTypeNotFound when nothing was removed.
  virtual void Delete(const Context& ctx, uint32_t id) = 0;
  // ErrContentTypeNotFound when absent.
  virtual ContentType GetByKey(const Context& ctx, std::string_view key) = 0;
  // By lower-cased name, then id.
  virtual std::vector<ContentType> List(const Context& ctx) = 0;
  // Overwrites name, icon, fields, single flag and update time (key and
  // creation time stay); ErrContentTypeNotFound, ErrContentTypeKeyExists.
  virtual ContentType Update(const Context& ctx, const ContentType& ct) = 0;
};

}  // namespace kestrune::domain::contenttype
