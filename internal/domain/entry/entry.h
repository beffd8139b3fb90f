#pragma once
// Entries: the records of user-defined content types, each a map from field
// key to value. The rules here fill defaults, merge an update with the stored
// data, validate data against the type's fields and name the failing field,
// collect the values that must be unique and the references to check, project
// data onto the current fields and match a search text; also the sort, page
// check, errors and store of entry listings.
//
// Data maps are never changed in place: every rule returns a new map.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/contenttype/contenttype.h"

namespace kestrune::domain::entry {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
using contenttype::Field;
using platform::context::Context;

extern const errors::Error ErrEntryNotFound;       // "entry not found"
extern const errors::Error ErrInvalidEntry;        // "invalid entry"
extern const errors::Error ErrUniqueValueUsed;     // "a unique value is already used"
extern const errors::Error ErrInvalidSort;         // "invalid sort"
extern const errors::Error ErrInvalidPage;         // "invalid page"
extern const errors::Error ErrSingleTypeHasEntry;  // "the single type already holds its entry"

struct Entry {
  uint32_t ID = 0;
  uint32_t ContentTypeID = 0;
  json::Object Data;
  uint32_t CreatedBy = 0;
  uint32_t UpdatedBy = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Entry&, const Entry&) = default;
};

using SortField = std::string;      // "id", "created_at" or "updated_at"
using SortDirection = std::string;  // "asc" or "desc"

struct Sort {
  SortField Field;
  SortDirection Direction;

  bool Valid() const;
  // "created_at:desc".
  std::string String() const;
  friend bool operator==(const Sort&, const Sort&) = default;
};

// Splits at the first ":"; throws ErrInvalidSort.
Sort ParseSort(std::string_view text);
// Throws ErrInvalidPage above page 1000000 or size 100; lower bounds are the
// store's (a page below 1 counts as 1, a negative size as 0).
void ValidatePage(int page, int size);

// An entry listing request.
struct Filters {
  uint32_t ContentTypeID = 0;
  std::optional<uint32_t> CreatedBy;  // only entries of that creator
  int Page = 0;
  int Size = 0;
  entry::Sort Sort;
  bool Unpaged = false;  // every match; Page and Size ignored
  // A coarse pre-filter on the stored data (empty: none); the exact match is
  // MatchesQuery.
  std::string MayContain;
};

struct PageResult {
  std::vector<Entry> Items;
  int Total = 0;  // matches before paging
};

// A validation failure of one field: "<key>: <rule>", unwrapping to its cause.
class FieldError : public errors::Node {
 public:
  FieldError(std::string key, std::string rule, errors::Error cause)
      : Key(std::move(key)), Rule(std::move(rule)), Cause(std::move(cause)) {}
  std::string Message() const override { return Key + ": " + Rule; }
  std::vector<errors::Error> Unwrap() const override { return {Cause}; }

  std::string Key;
  // "required", "type", "min", "max", "options", "unknown_field" or "unique".
  std::string Rule;
  errors::Error Cause;  // ErrInvalidEntry, or ErrUniqueValueUsed for "unique"
};

errors::Error InvalidField(std::string_view key, std::string_view rule);
// A media reference whose image does not exist: "required" when the
// reference was stored unchanged (the image vanished under the field), else
// "type". The same for a relation whose target entry does not exist.
errors::Error MissingMedia(std::string_view key, bool kept);
errors::Error MissingRelation(std::string_view key, bool kept);
errors::Error UniqueViolation(std::string_view key);

// A value that must not occur in another entry of the type.
struct UniqueValue {
  std::string Key;
  json::Value Value;
  friend bool operator==(const UniqueValue&, const UniqueValue&) = default;
};

// Fields absent from the data receive their default; present nulls stay.
json::Object ApplyDefaults(const std::vector<Field>& fields, const json::Object& data);
// The incoming data plus, for read-only and hidden fields it leaves out, the
// stored value (null included) or else the default. Absent editable fields
// stay absent, so the update removes them.
json::Object MergeForUpdate(const std::vector<Field>& fields, const json::Object& incoming, const json::Object& stored);
// Throws the first failure as a FieldError.
void Validate(const std::vector<Field>& fields, const json::Object& data);
// Only the keys that are fields.
json::Object Project(const std::vector<Field>& fields, const json::Object& data);
std::map<std::string, uint32_t> MediaIDs(const std::vector<Field>& fields, const json::Object& data);
std::map<std::string, std::set<uint32_t>> RelationIDs(const std::vector<Field>& fields, const json::Object& data);
// Unique and one-to-one relation fields holding a non-null value, in order.
std::vector<UniqueValue> UniqueValues(const std::vector<Field>& fields, const json::Object& data);
// Deep equality of two values.
bool SameValue(const json::Value& a, const json::Value& b);
// Whether a shown searchable field's display text contains the search text,
// both lower-cased.
bool MatchesQuery(const std::vector<Field>& fields, const json::Object& data, std::string_view query);

// The stored entries.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual int CountByContentType(const Context& ctx, uint32_t contentTypeID) = 0;
  // Returns the entry with its id.
  virtual Entry Create(const Context& ctx, const Entry& e) = 0;
  // ErrEntryNotFound when no entry of that type has that id.
  virtual void Delete(const Context& ctx, uint32_t contentTypeID, uint32_t entryID) = 0;
  virtual void DeleteByContentType(const Context& ctx, uint32_t contentTypeID) = 0;
  // Other entries of the type whose value under the key is SameValue.
  virtual std::vector<Entry> FindByFieldValue(const Context& ctx, uint32_t contentTypeID, std::string_view key,
                                              const json::Value& value, uint32_t excludedEntryID) = 0;
  // ErrEntryNotFound when absent.
  virtual Entry Get(const Context& ctx, uint32_t contentTypeID, uint32_t entryID) = 0;
  // Ascending id.
  virtual std::vector<Entry> ListByCreator(const Context& ctx, uint32_t userID) = 0;
  // Ordered by the sort (ties by descending id unless sorting by id);
  // ErrInvalidSort, ErrInvalidPage.
  virtual PageResult ListPage(const Context& ctx, const Filters& filters) = 0;
  // Overwrites data, UpdatedBy and UpdatedAt; ErrEntryNotFound when no row
  // changed.
  virtual Entry Update(const Context& ctx, const Entry& e) = 0;
};

}  // namespace kestrune::domain::entry
