/*
 * Exercises the entry rules and the Sort and page checks on field lists and data maps built by
 * hand, with no store behind them. Small helpers build the fields and turn a throw from Validate
 * into a value, so its cases can sit in tables next to their expected result. Rules that return
 * data are compared as whole maps, which also catches keys that should not be there. The last test
 * pins the exact JSON text of a record, including key order and time format.
 */
#include "internal/domain/entry/entry.h"

#include <gtest/gtest.h>

namespace kestrune::domain::entry {
namespace {

using json::Array;
using json::Object;
using json::Value;
namespace ct = contenttype;

// The label repeats the key and the rest keeps its default, so a test sets only the property it is
// about. An empty visibility acts as shown and editable.
Field field(std::string key, std::string_view type, std::string visibility = "") {
  Field f;
  f.Key = std::move(key);
  f.Label = f.Key;
  f.Type = std::string(type);
  f.CMSVisibility = std::move(visibility);
  return f;
}

// The target type is the same "other" throughout, as these rules look only at the kind: it decides
// whether UniqueValues collects the field.
Field relation(std::string key, std::string_view kind) {
  Field f = field(std::move(key), ct::FieldRelation);
  f.Relation = ct::Relation{"other", std::string(kind)};
  return f;
}

// The field error thrown by Validate, or nothing.
std::optional<std::pair<std::string, std::string>> failure(const std::vector<Field>& fields, const Object& data) {
  // Validate reports by throwing, so returning from it normally means that the data passed.
  try {
    Validate(fields, data);
    return std::nullopt;
  } catch (const errors::Error& e) {
    const auto* fe = errors::As<FieldError>(e);
    // An error that names no field is not a validation result; rethrowing it fails the test
    // instead of hiding it as an outcome.
    if (!fe) throw;
    EXPECT_TRUE(errors::Is(e, ErrInvalidEntry));
    return std::make_pair(fe->Key, fe->Rule);
  }
}

TEST(EntryDefaults, ApplyDefaults) {
  Field count = field("count", ct::FieldNumber);
  // A default of zero is still a default: an absent count must become 0, not stay absent.
  count.Default = 0;
  Field title = field("title", ct::FieldText);
  title.Default = "Untitled";
  Field plain = field("plain", ct::FieldText);
  Object data = {{"title", nullptr}, {"extra", "kept"}};
  Object out = ApplyDefaults({count, title, plain}, data);
  // The title keeps its null although it has a default, since the key is present. The plain field
  // has no default and stays absent, and the unknown "extra" passes through.
  EXPECT_EQ(out, (Object{{"count", 0}, {"title", nullptr}, {"extra", "kept"}}));
  EXPECT_EQ(data.size(), 2u);  // the input is not changed
}

TEST(EntryMerge, MergeForUpdate) {
  Field hidden = field("secret", ct::FieldNumber, "hidden");
  hidden.Default = 0;
  Field readonly = field("code", ct::FieldText, "readonly");
  Field editable = field("title", ct::FieldText);
  // This default must not appear in a merged result: an editable field left out of an update is
  // being removed, so neither its stored value nor "x" may return.
  editable.Default = "x";
  const std::vector<Field> fields = {hidden, readonly, editable};
  struct Case {
    std::string name;
    Object incoming, stored, want;
  };
  // For the two protected fields the order is incoming, then stored, then default, and a null
  // counts as a value at each step. With nothing stored, "secret" becomes 0 while "code", which
  // has no default, stays absent.
  const std::vector<Case> cases = {
      {"stored hidden value kept",
       {{"title", "t"}},
       {{"secret", 7}, {"code", "A"}, {"title", "old"}},
       {{"title", "t"}, {"secret", 7}, {"code", "A"}}},
      {"default when nothing stored", {{"title", "t"}}, {}, {{"title", "t"}, {"secret", 0}}},
      {"stored null kept", {}, {{"secret", nullptr}, {"code", nullptr}}, {{"secret", nullptr}, {"code", nullptr}}},
      {"incoming null wins", {{"secret", nullptr}}, {{"secret", 7}}, {{"secret", nullptr}}},
      {"editable not copied", {}, {{"title", "old"}}, {{"secret", 0}}},
      {"unknown incoming keys kept", {{"zzz", 1}}, {{"secret", 1}}, {{"zzz", 1}, {"secret", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeForUpdate(fields, c.incoming, c.stored), c.want) << c.name;
  }
}

TEST(EntryValidate, Rules) {
  Field title = field("title", ct::FieldText);
  title.Required = true;
  Field price = field("price", ct::FieldNumber);
  // The bound is set although it is zero, so -1 has to fail with "min".
  price.Min = 0;
  Field tags = relation("tags", ct::RelationManyToMany);
  // Kept out of the shared list below, where a second required field would make the other cases
  // fail.
  Field requiredTags = tags;
  requiredTags.Key = "must";
  requiredTags.Required = true;
  Field size = field("size", ct::FieldSelect);
  size.Options = {"s", "m"};
  // The order matters: Validate reports the first failing field, so {"price": -1} gives "title:
  // required" before the price is looked at.
  const std::vector<Field> fields = {title, price, tags, size};

  using Failure = std::optional<std::pair<std::string, std::string>>;
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string name;
    std::vector<Field> fields;
    Object data;
    Failure want;
  };
  // Required means present and not null, so an empty text passes, but an empty relation list
  // counts as missing. Unknown keys are reported only once the fields pass, the lowest in byte
  // order first: "Z" (0x5A) comes before "b" (0x62).
  const std::vector<Case> cases = {
      {"valid", fields, {{"title", "Hello"}, {"price", 3}, {"tags", Value(Array{1, 2})}, {"size", "m"}}, std::nullopt},
      {"only required", fields, {{"title", "Hello"}}, std::nullopt},
      {"empty text is present", fields, {{"title", ""}}, std::nullopt},
      {"required missing", fields, {}, P{"title", "required"}},
      {"required null", fields, {{"title", nullptr}}, P{"title", "required"}},
      {"optional null", fields, {{"title", "x"}, {"price", nullptr}}, std::nullopt},
      {"type", fields, {{"title", 5}}, P{"title", "type"}},
      {"min", fields, {{"title", "x"}, {"price", -1}}, P{"price", "min"}},
      {"options", fields, {{"title", "x"}, {"size", "xl"}}, P{"size", "options"}},
      {"relation type", fields, {{"title", "x"}, {"tags", 3}}, P{"tags", "type"}},
      {"optional empty relation", fields, {{"title", "x"}, {"tags", Value(Array{})}}, std::nullopt},
      {"required empty relation", {requiredTags}, {{"must", Value(Array{})}}, P{"must", "required"}},
      {"required relation given", {requiredTags}, {{"must", Value(Array{9})}}, std::nullopt},
      {"first unknown key in byte order",
       fields,
       {{"title", "x"}, {"zeta", 1}, {"alpha", 2}},
       P{"alpha", "unknown_field"}},
      {"upper case sorts first", fields, {{"title", "x"}, {"b", 1}, {"Z", 2}}, P{"Z", "unknown_field"}},
      {"field error before unknown key", fields, {{"title", 1}, {"alpha", 2}}, P{"title", "type"}},
      {"first failing field wins", fields, {{"price", -1}}, P{"title", "required"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.fields, c.data), c.want) << c.name;
  }
}

TEST(EntryErrors, FieldErrors) {
  errors::Error e = InvalidField("price", "min");
  EXPECT_EQ(e.Text(), "price: min");
  EXPECT_TRUE(errors::Is(e, ErrInvalidEntry));
  EXPECT_FALSE(errors::Is(e, ErrUniqueValueUsed));
  // Wrapping adds context around the error but keeps the chain, so the cause is still found.
  EXPECT_TRUE(errors::Is(errors::Wrap("create entry", e), ErrInvalidEntry));

  errors::Error u = UniqueViolation("sku");
  EXPECT_EQ(u.Text(), "sku: unique");
  EXPECT_TRUE(errors::Is(u, ErrUniqueValueUsed));
  // The two causes exclude each other, which lets a caller tell a value already in use from
  // malformed data.
  EXPECT_FALSE(errors::Is(u, ErrInvalidEntry));
  ASSERT_NE(errors::As<FieldError>(u), nullptr);
  EXPECT_EQ(errors::As<FieldError>(u)->Cause, ErrUniqueValueUsed);

  // The flag picks the rule: a reference kept from the stored data reports "required", a newly
  // given one "type".
  EXPECT_EQ(MissingMedia("cover", true).Text(), "cover: required");
  EXPECT_EQ(MissingMedia("cover", false).Text(), "cover: type");
  EXPECT_EQ(MissingRelation("author", true).Text(), "author: required");
  EXPECT_EQ(MissingRelation("author", false).Text(), "author: type");
  EXPECT_TRUE(errors::Is(MissingRelation("author", false), ErrInvalidEntry));
}

TEST(EntryData, ProjectIDsAndUniqueValues) {
  Field sku = field("sku", ct::FieldText);
  sku.Unique = true;
  Field author = relation("author", ct::RelationOneToOne);
  Field tags = relation("tags", ct::RelationManyToMany);
  Field cover = field("cover", ct::FieldMedia);
  Field note = field("note", ct::FieldText);
  const std::vector<Field> fields = {sku, author, tags, cover, note};

  // "gone" belongs to no field, so Project must drop it, while the null note stays because its key
  // is a field.
  Object data = {{"sku", "A-1"}, {"author", 4},     {"tags", Value(Array{2, 3})},
                 {"cover", 9},   {"note", nullptr}, {"gone", "x"}};
  EXPECT_EQ(Project(fields, data),
            (Object{{"sku", "A-1"}, {"author", 4}, {"tags", Value(Array{2, 3})}, {"cover", 9}, {"note", nullptr}}));
  EXPECT_EQ(MediaIDs(fields, data), (std::map<std::string, uint32_t>{{"cover", 9}}));
  // A one-to-one relation is stored as a single number and a many-to-many one as an array; both
  // come out as sets, here {4} and {2, 3}.
  EXPECT_EQ(RelationIDs(fields, data), (std::map<std::string, std::set<uint32_t>>{{"author", {4}}, {"tags", {2, 3}}}));

  // The author is collected for its one-to-one kind, without the Unique flag; the many-to-many
  // tags are not. The result follows the field order, not the key order, so "sku" precedes
  // "author".
  EXPECT_EQ(UniqueValues(fields, data), (std::vector<UniqueValue>{{"sku", "A-1"}, {"author", 4}}));
  // Null counts as no value, so it never has to be unique.
  EXPECT_TRUE(UniqueValues(fields, {{"sku", nullptr}}).empty());
  EXPECT_TRUE(UniqueValues(fields, {}).empty());
}

TEST(EntryData, SameValue) {
  EXPECT_TRUE(SameValue(1, 1.0));  // numbers are float64 whatever built them
  EXPECT_TRUE(SameValue(Value(Array{1, "a"}), Value(Array{1.0, "a"})));
  // Array order is part of the value, and the next two lines show that values of different kinds
  // are never converted to match.
  EXPECT_FALSE(SameValue(Value(Array{1, 2}), Value(Array{2, 1})));
  EXPECT_FALSE(SameValue("1", 1));
  EXPECT_FALSE(SameValue(nullptr, false));
  EXPECT_TRUE(SameValue(Value(Object{{"a", 1}}), Value(Object{{"a", 1}})));
}

TEST(EntryData, MatchesQuery) {
  Field title = field("title", ct::FieldText);
  Field price = field("price", ct::FieldNumber);
  Field secret = field("secret", ct::FieldText, "hidden");
  Field flag = field("flag", ct::FieldBoolean);
  Field cover = field("cover", ct::FieldMedia);
  Field day = field("day", ct::FieldDate);
  const std::vector<Field> fields = {title, price, secret, flag, cover, day};
  Object data = {{"title", "hello world"}, {"price", 2.5}, {"secret", "hidden words"},
                 {"flag", true},           {"cover", 12},  {"day", "2024-02-29"}};
  struct Case {
    std::string query;
    bool match;
  };
  // The last row's first three texts do occur in the data, but in a hidden, a boolean and a media
  // field, which the search skips. The empty query matches because every text contains it.
  const std::vector<Case> cases = {
      {"HELLO", true},   {"2.5", true},   {"2024-02", true}, {"", true},
      {"hidden", false}, {"true", false}, {"12", false},     {"xyz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesQuery(fields, data, c.query), c.match) << c.query;
  }

  // Numbers print in full, without exponent.
  EXPECT_TRUE(MatchesQuery({price}, {{"price", 1000000}}, "1000000"));
  EXPECT_TRUE(MatchesQuery({price}, {{"price", 3}}, "3"));
  // Whole numbers print without a fraction, so 3 is searched as "3".
  EXPECT_FALSE(MatchesQuery({price}, {{"price", 3}}, "3.0"));
  EXPECT_TRUE(MatchesQuery({price}, {{"price", 0.000001}}, "0.000001"));
  // Stored values of another kind print in their generic form.
  EXPECT_TRUE(MatchesQuery({title}, {{"title", Value(Array{"a", 1, 1000000})}}, "[a 1 1e+06]"));
  // The text follows the stored value, not the field type: a boolean left in a text field can be
  // found, unlike one in a boolean field.
  EXPECT_TRUE(MatchesQuery({title}, {{"title", false}}, "false"));
  // No shown searchable field: nothing matches, not even the empty text.
  EXPECT_FALSE(MatchesQuery({secret, flag}, data, ""));
}

TEST(EntrySort, ParseAndValidatePage) {
  struct Case {
    std::string text;
    std::optional<Sort> want;
  };
  // Matching is exact and case-sensitive. "created_at:desc:x" splits at the first colon, leaving
  // "desc:x" as the direction, which is not a known one.
  const std::vector<Case> cases = {
      {"created_at:desc", Sort{"created_at", "desc"}},
      {"id:asc", Sort{"id", "asc"}},
      {"updated_at:asc", Sort{"updated_at", "asc"}},
      {"created_at", std::nullopt},
      {"created_at:up", std::nullopt},
      {"title:asc", std::nullopt},
      {"created_at:desc:x", std::nullopt},
      {"CREATED_AT:DESC", std::nullopt},
      {":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want) {
      Sort s = ParseSort(c.text);
      EXPECT_EQ(s, *c.want);
      EXPECT_TRUE(s.Valid());
      // Writing a parsed sort gives back the same text, so the two forms can be exchanged freely.
      EXPECT_EQ(s.String(), c.text);
      continue;
    }
    try {
      ParseSort(c.text);
      // Reached only if nothing was thrown; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrInvalidSort);
    }
  }
  EXPECT_FALSE((Sort{"id", ""}).Valid());

  // Both upper limits are inclusive. Zero and negative numbers pass too, since the store handles
  // the lower bounds.
  EXPECT_NO_THROW(ValidatePage(1000000, 100));
  EXPECT_NO_THROW(ValidatePage(0, 0));
  EXPECT_NO_THROW(ValidatePage(-5, -1));
  // Each pair breaks one limit and keeps the other, so both checks are proved separately.
  for (auto [page, size] : std::vector<std::pair<int, int>>{{1000001, 25}, {1, 101}}) {
    try {
      ValidatePage(page, size);
      ADD_FAILURE() << page << " " << size;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrInvalidPage);
    }
  }
}

TEST(EntryRecord, JSON) {
  Entry e;
  e.ID = 5;
  e.ContentTypeID = 2;
  // The values cover the delicate parts of the encoding: "<" and ">" are escaped, 3 is written
  // without a fraction and null keeps its key.
  e.Data = {{"title", "<b>"}, {"price", 2.5}, {"count", 3}, {"tags", Value(Array{1, 2})}, {"none", nullptr}};
  e.CreatedBy = 1;
  e.UpdatedBy = 4;
  e.CreatedAt = timeutil::Time::FromCivil(2024, 1, 2, 3, 4, 5);
  // Adding 1500 ms to second 05 gives "06.5Z": the fraction has no trailing zeros, and a whole
  // second has none at all.
  e.UpdatedAt = e.CreatedAt.Add(std::chrono::milliseconds(1500));
  // The record's own keys come in a fixed order, while those inside "data" are sorted, whatever
  // order the test listed them in.
  EXPECT_EQ(json::Marshal(e),
            R"({"id":5,"content_type_id":2,"data":{"count":3,"none":null,"price":2.5,"tags":[1,2],)"
            R"("title":"\u003cb\u003e"},"created_by":1,"updated_by":4,"created_at":"2024-01-02T03:04:05Z",)"
            R"("updated_at":"2024-01-02T03:04:06.5Z"})");
}

}  // namespace
}  // namespace kestrune::domain::entry
