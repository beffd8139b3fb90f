/*
 * Checks the content type rules with tables of cases: schema validation, the judgement of single
 * values, the reading of references, visibility and the JSON form. The builders below give a field
 * of a known type what that type needs to pass ValidateFields, so a case can change one property
 * and show what that change does. Errors are compared as values: a call runs inside thrown, which
 * hands back the error or a default-constructed one, so a single comparison covers both success
 * and failure. The tests share no state and touch no store, so their order does not matter.
 */
#include "internal/domain/contenttype/contenttype.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrune::domain::contenttype {
namespace {

using json::Value;

// Repeats a whole string rather than one char, so multi-byte characters work too: repeat("é", 100)
// is 100 characters in 200 bytes of UTF-8.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Select and relation fields get options and a target here because ValidateFields rejects them
// without. An unknown type gets nothing extra and is used for the rejection cases.
Field field(std::string key, std::string_view type) {
  Field f;
  f.Key = std::move(key);
  f.Label = "Label";
  f.Type = std::string(type);
  if (type == FieldSelect) f.Options = {"a", "b"};
  // One-to-many is the plain case: it holds a single id, not a list, and is not exclusive as
  // one-to-one is.
  if (type == FieldRelation) f.Relation = Relation{"author", std::string(RelationOneToMany)};
  return f;
}

// Replaces the relation that field sets, so that default does not leak into the case. The kind is
// not checked, which lets a table build a field with a kind such as "many_to_one".
Field relation(std::string key, std::string_view kind, std::string target = "author") {
  Field f = field(std::move(key), FieldRelation);
  f.Relation = Relation{std::move(target), std::string(kind)};
  return f;
}

// Catches errors::Error only; an exception of another type passes through and fails the test. The
// error is returned by value because the caught object ends with its handler.
template <typename F>
errors::Error thrown(F&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e;
  }
  // Stands for "nothing was thrown"; the tables expect this same value for their valid cases.
  return errors::Error();
}

TEST(ContentTypeValidate, KeyNameIcon) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Lengths 2 and 40 pass while 1 and 41 fail. A hyphen may only stand singly between other
  // characters, and "new" is refused although it is well formed.
  for (const auto& c : std::vector<Case>{{"blog", true},
                                         {"blog-post", true},
                                         {"ab", true},
                                         {repeat("a", 40), true},
                                         {"a", false},
                                         {repeat("a", 41), false},
                                         {"new", false},
                                         {"Blog", false},
                                         {"blog_post", false},
                                         {"-blog", false},
                                         {"blog-", false},
                                         {"blog--post", false},
                                         {"", false}}) {
    EXPECT_EQ(thrown([&] { ValidateKey(c.key); }), c.ok ? errors::Error() : ErrInvalidContentTypeKey) << c.key;
  }

  struct NameCase {
    std::string name;
    bool ok;
  };
  // The limit of 100 counts characters, not bytes: 100 times "語" takes 300 bytes and passes, while
  // 101 times "é" takes only 202 bytes and fails. A name of nothing but white space counts as
  // empty.
  for (const auto& c : std::vector<NameCase>{{"Products", true},
                                             {repeat("é", 100), true},
                                             {repeat("語", 100), true},
                                             {repeat("é", 101), false},
                                             {"   ", false},
                                             {"", false},
                                             {" \t\n", false}}) {
    EXPECT_EQ(thrown([&] { ValidateName(c.name); }), c.ok ? errors::Error() : ErrInvalidContentTypeName) << c.name;
  }

  // An absent icon and an empty one both come back as none, so callers have one form of "no icon"
  // to handle.
  EXPECT_EQ(ValidateIcon(std::nullopt), std::nullopt);
  EXPECT_EQ(ValidateIcon(std::string()), std::nullopt);
  EXPECT_EQ(ValidateIcon(std::string("calendar-2")), std::optional<std::string>("calendar-2"));
  // A digit may end an icon name, as in "calendar-2" above, but not begin it. The other cases
  // break on an upper-case letter, an underscore and the length limit of 40.
  for (const std::string& icon : std::vector<std::string>{"2fa", "Calendar", "cal_endar", repeat("a", 41)}) {
    EXPECT_EQ(thrown([&] { ValidateIcon(icon); }), ErrInvalidContentTypeIcon) << icon;
  }
  EXPECT_EQ(ValidateIcon(repeat("a", 40)), std::optional<std::string>(repeat("a", 40)));
}

TEST(ContentTypeValidateFields, ListRules) {
  // A type needs at least one field.
  EXPECT_EQ(thrown([] { ValidateFields({}); }), ErrInvalidField);
  std::vector<Field> many;
  // The keys f0 to f50 all differ, so the count of 51 is the one rule this list breaks.
  for (int i = 0; i < 51; ++i) many.push_back(field("f" + std::to_string(i), FieldText));
  EXPECT_EQ(thrown([&] { ValidateFields(many); }), ErrInvalidField);
  // Leaves 50 fields, the largest list allowed.
  many.pop_back();
  EXPECT_NO_THROW(ValidateFields(many));
  // Keys must be unique across the list even when the types differ.
  EXPECT_EQ(thrown([] { ValidateFields({field("title", FieldText), field("title", FieldNumber)}); }), ErrInvalidField);

  Field plain = field("title", FieldText);
  // The input leaves the visibility empty; the returned list has it filled in, so the result and
  // not the argument is what should be kept.
  std::vector<Field> normalised = ValidateFields({plain});
  ASSERT_EQ(normalised.size(), 1u);
  EXPECT_EQ(normalised[0].CMSVisibility, "editable");
  EXPECT_TRUE(normalised[0].Options.empty());
  Field hidden = plain;
  hidden.CMSVisibility = "hidden";
  EXPECT_EQ(ValidateFields({hidden})[0].CMSVisibility, "hidden");
}

TEST(ContentTypeValidateFields, FieldRules) {
  struct Case {
    std::string name;
    Field field;
    bool ok;
  };
  // Takes the field by value, so each change works on its own copy and cases cannot affect one
  // another.
  auto with = [](Field f, auto change) {
    change(f);
    return f;
  };
  // Each field is validated as a list of one. The key of 40 is "a" plus 13 times "b_9", 1 + 39
  // characters. Text bounds are whole numbers from 0, while number bounds may be negative or
  // fractional and may be equal. A default has to satisfy its own field: "" has length 0 and fails
  // a minimum of 1. A unique field may have no default, since two entries created without a value
  // would both receive it.
  const std::vector<Case> cases = {
      {"every type", field("t", FieldText), true},
      {"richtext", field("r", FieldRichText), true},
      {"number", field("n", FieldNumber), true},
      {"boolean", field("b", FieldBoolean), true},
      {"date", field("d", FieldDate), true},
      {"select", field("s", FieldSelect), true},
      {"media", field("m", FieldMedia), true},
      {"relation", field("rel", FieldRelation), true},
      {"unknown type", field("x", "color"), false},
      {"key of 40", field("a" + repeat("b_9", 13), FieldText), true},
      {"key of 41", field("a" + repeat("b", 40), FieldText), false},
      {"key with digit first", field("1title", FieldText), false},
      {"key with hyphen", field("sub-title", FieldText), false},
      {"upper-case key", field("Title", FieldText), false},
      {"read-only", with(field("t", FieldText), [](Field& f) { f.CMSVisibility = "readonly"; }), true},
      {"bad visibility", with(field("t", FieldText), [](Field& f) { f.CMSVisibility = "secret"; }), false},
      {"unique text", with(field("t", FieldText), [](Field& f) { f.Unique = true; }), true},
      {"unique select", with(field("s", FieldSelect), [](Field& f) { f.Unique = true; }), true},
      {"unique richtext", with(field("r", FieldRichText), [](Field& f) { f.Unique = true; }), false},
      {"unique media", with(field("m", FieldMedia), [](Field& f) { f.Unique = true; }), false},
      {"unique relation", with(field("rel", FieldRelation), [](Field& f) { f.Unique = true; }), false},
      {"required anywhere", with(field("b", FieldBoolean), [](Field& f) { f.Required = true; }), true},
      {"relation without target", with(field("rel", FieldRelation), [](Field& f) { f.Relation->ContentType = ""; }),
       false},
      {"relation without relation", with(field("rel", FieldRelation), [](Field& f) { f.Relation.reset(); }), false},
      {"relation of bad kind", relation("rel", "many_to_one"), false},
      {"text with relation",
       with(field("t", FieldText),
            [](Field& f) {
              // Target and kind are both filled in, yet a text field may not carry a relation.
              f.Relation = Relation{"a", "one_to_one"};
            }),
       false},
      {"select without options", with(field("s", FieldSelect), [](Field& f) { f.Options.clear(); }), false},
      {"select with empty option",
       with(field("s", FieldSelect),
            [](Field& f) {
              // One empty option is enough to reject the list, even next to a usable one.
              f.Options = {"a", ""};
            }),
       false},
      {"select with repeated option",
       with(field("s", FieldSelect),
            [](Field& f) {
              // A repeated option is an error; it is not silently dropped.
              f.Options = {"a", "a"};
            }),
       false},
      {"text with options", with(field("t", FieldText), [](Field& f) { f.Options = {"a"}; }), false},
      {"boolean with min", with(field("b", FieldBoolean), [](Field& f) { f.Min = 1; }), false},
      {"text bounds", with(field("t", FieldText), [](Field& f) { f.Min = 0, f.Max = 10; }), true},
      {"text min 2.5", with(field("t", FieldText), [](Field& f) { f.Min = 2.5; }), false},
      {"text min -1", with(field("t", FieldText), [](Field& f) { f.Min = -1; }), false},
      {"text min as text", with(field("t", FieldText), [](Field& f) { f.Min = "2"; }), false},
      {"number min above max", with(field("n", FieldNumber), [](Field& f) { f.Min = 5, f.Max = 1; }), false},
      {"number equal bounds", with(field("n", FieldNumber), [](Field& f) { f.Min = -2.5, f.Max = -2.5; }), true},
      {"date bounds", with(field("d", FieldDate), [](Field& f) { f.Min = "2024-01-01", f.Max = "2024-12-31"; }), true},
      {"date min 2024-02-30", with(field("d", FieldDate), [](Field& f) { f.Min = "2024-02-30"; }), false},
      {"date min 2024-1-5", with(field("d", FieldDate), [](Field& f) { f.Min = "2024-1-5"; }), false},
      {"date bounds reversed",
       with(field("d", FieldDate), [](Field& f) { f.Min = "2024-02-02", f.Max = "2024-02-01"; }), false},
      {"select with bounds", with(field("s", FieldSelect), [](Field& f) { f.Max = 3; }), false},
      {"text default", with(field("t", FieldText), [](Field& f) { f.Default = "hello"; }), true},
      {"empty default under min 1", with(field("t", FieldText), [](Field& f) { f.Default = "", f.Min = 1; }), false},
      {"unique text with default", with(field("t", FieldText), [](Field& f) { f.Unique = true, f.Default = "x"; }),
       false},
      {"select default outside options", with(field("s", FieldSelect), [](Field& f) { f.Default = "c"; }), false},
      {"select default inside options", with(field("s", FieldSelect), [](Field& f) { f.Default = "b"; }), true},
      {"number default of the wrong type", with(field("n", FieldNumber), [](Field& f) { f.Default = "1"; }), false},
      {"boolean default", with(field("b", FieldBoolean), [](Field& f) { f.Default = false; }), true},
      {"media default", with(field("m", FieldMedia), [](Field& f) { f.Default = 3; }), false},
      {"relation default", with(field("rel", FieldRelation), [](Field& f) { f.Default = 3; }), false},
  };
  for (const auto& c : cases) {
    // A broken rule gives the same error whichever rule it is, so the case name in the message is
    // what identifies a failing row.
    EXPECT_EQ(thrown([&] { ValidateFields({c.field}); }), c.ok ? errors::Error() : ErrInvalidField) << c.name;
  }
}

TEST(ContentTypeViolation, Values) {
  // A null bound means no limit on that side. The fields made here go straight to Violation
  // without ValidateFields, so the value check is tested on its own.
  auto bounded = [](std::string_view type, Value min, Value max) {
    Field f = field("f", type);
    f.Min = std::move(min);
    f.Max = std::move(max);
    return f;
  };
  struct Case {
    std::string name;
    Field field;
    Value value;
    std::string rule;
  };
  // Text is measured in characters: "héé" is 5 bytes but 3 characters and fits a maximum of 3, and
  // "é" counts as 1 under a minimum of 2. Bounds are inclusive. A date must exist, so 2024-02-29
  // passes in a leap year and 2023-02-29 breaks "type". The wrong kind of value is reported as
  // "type" even where options apply, as with 1 for a select. Empty text breaks no rule here unless
  // a minimum does so.
  const std::vector<Case> cases = {
      {"text in max", bounded(FieldText, nullptr, 3), "héé", ""},
      {"text over max", bounded(FieldText, nullptr, 3), "héé!", "max"},
      {"text under min", bounded(FieldText, 2, nullptr), "é", "min"},
      {"empty text", field("t", FieldText), "", ""},
      {"number for text", field("t", FieldText), 3, "type"},
      {"richtext", bounded(FieldRichText, nullptr, 2), "abc", "max"},
      {"number on inclusive min", bounded(FieldNumber, 2.5, nullptr), 2.5, ""},
      {"number under min", bounded(FieldNumber, 2.5, nullptr), 2.4, "min"},
      {"number over max", bounded(FieldNumber, nullptr, 10), 10.5, "max"},
      {"text for number", field("n", FieldNumber), "3", "type"},
      {"infinite number", field("n", FieldNumber), std::numeric_limits<double>::infinity(), "type"},
      {"boolean", field("b", FieldBoolean), true, ""},
      {"text for boolean", field("b", FieldBoolean), "true", "type"},
      {"date", field("d", FieldDate), "2024-02-29", ""},
      {"no such date", field("d", FieldDate), "2023-02-29", "type"},
      {"short date", field("d", FieldDate), "2024-2-29", "type"},
      {"date with time", field("d", FieldDate), "2024-02-29T00:00:00Z", "type"},
      {"date before min", bounded(FieldDate, "2024-03-01", nullptr), "2024-02-29", "min"},
      {"date on max", bounded(FieldDate, nullptr, "2024-03-01"), "2024-03-01", ""},
      {"date after max", bounded(FieldDate, nullptr, "2024-03-01"), "2025-01-01", "max"},
      {"option", field("s", FieldSelect), "b", ""},
      {"option case", field("s", FieldSelect), "B", "options"},
      {"option blanks", field("s", FieldSelect), " a", "options"},
      {"number for select", field("s", FieldSelect), 1, "type"},
      {"media id", field("m", FieldMedia), 12, ""},
      {"media 12.5", field("m", FieldMedia), 12.5, "type"},
      {"media text", field("m", FieldMedia), "12", "type"},
      {"relation id", relation("r", RelationOneToOne), 4, ""},
      {"relation list for one", relation("r", RelationOneToMany), Value(json::Array{4}), "type"},
      {"relation list", relation("r", RelationManyToMany), Value(json::Array{4, 5}), ""},
      {"relation id for many", relation("r", RelationManyToMany), 4, "type"},
      {"unknown type", field("x", "color"), "red", "type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.Violation(c.value), c.rule) << c.name;
  }
}

TEST(ContentTypeMediaID, Values) {
  struct Case {
    Value value;
    std::optional<uint32_t> id;
  };
  // 4294967295 is the largest value of uint32_t; one more must be refused, because it has no
  // 32-bit form. Text that looks like a number is not converted, and NaN gives no id. An integer
  // built in memory and a float64 from JSON count alike.
  const std::vector<Case> cases = {
      {12.0, 12u},
      {1, 1u},
      {4294967295.0, 4294967295u},
      {uint64_t{7}, 7u},
      {12.5, std::nullopt},
      {0, std::nullopt},
      {-3, std::nullopt},
      {4294967296.0, std::nullopt},
      {"12", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // These cases have no names, so the index marks the failing row.
    EXPECT_EQ(MediaID(cases[i].value), cases[i].id) << i;
  }
}

TEST(ContentTypeRelations, IDsAndEmptiness) {
  Field many = relation("tags", RelationManyToMany, "tag");
  Field one = relation("author", RelationOneToOne);
  json::Array fiftyOne;
  // The ids 1 to 51 are all valid and distinct, so the length of the list is the one reason it can
  // be refused.
  for (int i = 1; i <= 51; ++i) fiftyOne.push_back(i);
  // Leaves out the last id, giving the longest list allowed.
  json::Array fifty(fiftyOne.begin(), fiftyOne.end() - 1);

  using IDs = std::optional<std::vector<uint32_t>>;
  EXPECT_EQ(many.RelationIDs(Value(json::Array{3, 4})), IDs(std::vector<uint32_t>{3, 4}));
  // The ids keep the order of the list; they are not sorted.
  EXPECT_EQ(many.RelationIDs(Value(json::Array{4, 3})), IDs(std::vector<uint32_t>{4, 3}));
  // A repeated id makes the whole value invalid, and so does one bad element in the next case. No
  // partial list is returned.
  EXPECT_EQ(many.RelationIDs(Value(json::Array{3, 3})), std::nullopt);
  EXPECT_EQ(many.RelationIDs(Value(json::Array{3, "4"})), std::nullopt);
  EXPECT_EQ(many.RelationIDs(Value(fiftyOne)), std::nullopt);
  EXPECT_EQ(many.RelationIDs(Value(fifty))->size(), 50u);
  // An empty list and null both give a present but empty result, which differs from nullopt: "no
  // ids" is a valid answer, "not a relation value" is not.
  EXPECT_EQ(many.RelationIDs(Value(json::Array{})), IDs(std::vector<uint32_t>{}));
  EXPECT_EQ(many.RelationIDs(nullptr), IDs(std::vector<uint32_t>{}));
  EXPECT_EQ(one.RelationIDs(9), IDs(std::vector<uint32_t>{9}));
  EXPECT_EQ(one.RelationIDs(0), std::nullopt);

  EXPECT_TRUE(EmptyRelation(Value(json::Array{}), many));
  EXPECT_FALSE(EmptyRelation(Value(json::Array{3}), many));
  // Null is not an empty relation here. Entry validation treats null as missing by a separate
  // check, before it asks EmptyRelation.
  EXPECT_FALSE(EmptyRelation(nullptr, many));
  // A list is the wrong form for a one-to-one field, so it counts as invalid and not as empty.
  EXPECT_FALSE(EmptyRelation(Value(json::Array{}), one));

  EXPECT_TRUE(many.IsRelation());
  EXPECT_TRUE(many.HoldsManyRelations());
  EXPECT_FALSE(many.IsExclusiveRelation());
  EXPECT_TRUE(one.IsExclusiveRelation());
  EXPECT_FALSE(field("t", FieldText).IsRelation());

  // The field key plays no part: "tags" and "other" match because kind and target agree. The two
  // checks after this change one of those at a time.
  EXPECT_TRUE(SameRelation(many, relation("other", RelationManyToMany, "tag")));
  EXPECT_FALSE(SameRelation(many, relation("tags", RelationOneToMany, "tag")));
  EXPECT_FALSE(SameRelation(many, relation("tags", RelationManyToMany, "label")));
  // Two fields without a relation are not the same relation, although they are otherwise equal.
  EXPECT_FALSE(SameRelation(field("t", FieldText), field("t", FieldText)));

  std::vector<Field> fields = {field("title", FieldText), many, one};
  EXPECT_TRUE(ReferencesType(fields, "tag"));
  EXPECT_TRUE(ReferencesType(fields, "author"));
  // "title" is the key of a field in the list, but just the targets of relation fields are
  // searched.
  EXPECT_FALSE(ReferencesType(fields, "title"));
}

TEST(ContentTypeReferences, MediaAndRelationRefs) {
  std::vector<Field> fields = {field("title", FieldText),
                               field("cover", FieldMedia),
                               field("gallery", FieldMedia),
                               field("logo", FieldMedia),
                               relation("tags", RelationManyToMany, "tag"),
                               relation("author", RelationOneToOne),
                               relation("editor", RelationOneToMany)};
  // Of the media fields, "cover" holds an id, "gallery" holds text and "logo" is missing. Of the
  // relation fields, "tags" holds a list, "author" is null and "editor" holds one id.
  json::Object data = {{"title", "x"},      {"cover", 12.0}, {"gallery", "12"}, {"tags", Value(json::Array{3, 4})},
                       {"author", nullptr}, {"editor", 5}};
  // Values that are not valid ids are skipped without an error, which leaves "cover" alone.
  auto media = MediaRefs(fields, data);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].Field.Key, "cover");
  EXPECT_EQ(media[0].ID, 12u);
  // Goes by the schema and not by the data, so the fields without a usable id count too.
  EXPECT_EQ(MediaFields(fields).size(), 3u);

  auto relations = RelationRefs(fields, data);
  // The null "author" gives no reference. The rest follow the field list, so "tags" comes before
  // "editor" although the data keys sort the other way round.
  ASSERT_EQ(relations.size(), 2u);
  EXPECT_EQ(relations[0].Field.Key, "tags");
  EXPECT_EQ(relations[0].IDs, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(relations[1].Field.Key, "editor");
  EXPECT_EQ(RelationFields(fields).size(), 3u);
}

TEST(ContentTypeVisibility, Rules) {
  Field f = field("t", FieldText);
  struct Case {
    std::string visibility, effective;
    bool shown, keeps;
  };
  // Being shown and keeping the stored value are separate: a read-only field does both, a hidden
  // one just keeps its value, and an editable one is only shown.
  for (const auto& c : std::vector<Case>{{"", "editable", true, false},
                                         {"editable", "editable", true, false},
                                         {"readonly", "readonly", true, true},
                                         {"hidden", "hidden", false, true}}) {
    f.CMSVisibility = c.visibility;
    EXPECT_EQ(f.EffectiveVisibility(), c.effective);
    EXPECT_EQ(f.Shown(), c.shown);
    EXPECT_EQ(f.KeepsStoredValueWhenAbsent(), c.keeps);
  }
  Field hidden = field("secret", FieldText);
  hidden.CMSVisibility = "hidden";
  // The hidden field comes first in the list and is passed over.
  EXPECT_EQ(FirstShownField({hidden, field("name", FieldText)})->Key, "name");
  EXPECT_FALSE(FirstShownField({hidden}));
  EXPECT_FALSE(FirstShownField({}));
}

TEST(ContentTypeJSON, FieldForm) {
  Field f = field("title", FieldText);
  // The text is compared exactly, so the key order is part of the form. The field's visibility is
  // empty in memory and becomes "editable" only as it is written.
  EXPECT_EQ(json::Marshal(f),
            R"({"key":"title","label":"Label","type":"text","required":false,"unique":false,"default":null,)"
            R"("min":null,"max":null,"options":[],"relation":null,"cms_visibility":"editable"})");

  Field rich = relation("tags", RelationManyToMany, "tag");
  rich.Required = true;
  rich.CMSVisibility = "readonly";
  Field number = field("price", FieldNumber);
  // Whole numbers are written without a fraction, as 0 and 1 below, while 2.5 keeps its digits.
  number.Min = 0;
  number.Max = 2.5;
  number.Default = 1;
  EXPECT_EQ(MarshalFields({rich, number}),
            R"([{"key":"tags","label":"Label","type":"relation","required":true,"unique":false,"default":null,)"
            R"("min":null,"max":null,"options":[],"relation":{"content_type":"tag","kind":"many_to_many"},)"
            R"("cms_visibility":"readonly"},)"
            R"({"key":"price","label":"Label","type":"number","required":false,"unique":false,"default":1,)"
            R"("min":0,"max":2.5,"options":[],"relation":null,"cms_visibility":"editable"}])");

  // The stored form reads back into the same fields.
  Field select = field("size", FieldSelect);
  select.Default = "a";
  // Validation has to come before the round trip: it fills in the empty visibilities. Writing
  // turns an empty one into "editable", so the unvalidated number and select fields would not
  // compare equal after reading.
  std::vector<Field> fields = ValidateFields({rich, number, select});
  EXPECT_EQ(ParseFields(MarshalFields(fields)), fields);
  EXPECT_TRUE(ParseFields("null").empty());
  EXPECT_TRUE(ParseFields("[]").empty());

  // Reading has no defaults of its own and matches keys like a decoder.
  Field read = Field::FromJSON(json::Parse(R"({"KEY":"k","type":"text","options":null,"relation":null,"x":1})"));
  // "KEY" fills Key, so letter case is ignored, and the unknown key "x" does no harm.
  EXPECT_EQ(read.Key, "k");
  // Reading leaves a missing visibility empty; "editable" comes from writing or validating.
  EXPECT_EQ(read.CMSVisibility, "");
  EXPECT_TRUE(read.Options.empty());
  EXPECT_FALSE(read.Relation);
  // Each text has one value of the wrong JSON type, and the last is not an object at all.
  for (const std::string bad :
       {R"({"key":1})", R"({"required":"yes"})", R"({"options":"a"})", R"({"relation":[]})", R"([1])"}) {
    EXPECT_THROW(Field::FromJSON(json::Parse(bad)), errors::Error) << bad;
  }
  // A field list is an array or null; an object is refused even when it is empty.
  EXPECT_THROW(ParseFields("{}"), errors::Error);
}

TEST(ContentTypeJSON, ContentTypeForm) {
  ContentType ct;
  ct.ID = 3;
  ct.Key = "product";
  ct.Name = "Products";
  ct.Fields = {field("title", FieldText)};
  ct.Single = true;
  ct.CreatedAt = timeutil::Time::FromCivil(2024, 1, 2, 3, 4, 5);
  ct.UpdatedAt = ct.CreatedAt;
  // The field's own JSON is spliced into the expected text, so this test pins the outer form and
  // leaves the inner one to the test above.
  std::string fieldJSON = json::Marshal(ct.Fields[0]);
  EXPECT_EQ(json::Marshal(ct), R"({"id":3,"key":"product","name":"Products","icon":null,"fields":[)" + fieldJSON +
                                   R"(],"single":true,"created_at":"2024-01-02T03:04:05Z",)"
                                   R"("updated_at":"2024-01-02T03:04:05Z"})");
  ct.Icon = "box";
  // The null icon was covered by the full comparison, so looking for this one pair is enough.
  EXPECT_NE(json::Marshal(ct).find(R"("icon":"box")"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::domain::contenttype
