/*
 * Checks the two text helpers behind the entry search, then the content type and entry
 * repositories against a database. The helper tests are tables of inputs and expected answers and
 * need no store. The store tests share one fixture that builds content types and entries, and each
 * test creates the rows it later asserts on. They write through the repositories and read back, so
 * a check covers both the statements and the mapping of JSON and times. Expected rows are named by
 * the ids that Create returned.
 */
#include "internal/infrastructure/persistence/repositories/entry_repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/infrastructure/persistence/repositories/content_type_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace contenttype = domain::contenttype;
namespace entry = domain::entry;
namespace json = platform::json;
namespace errors = platform::errors;
using platform::timeutil::Time;
using namespace std::chrono_literals;

// Range decides as much as syntax: "1e-400" is too small for the type yet still reads, while
// "1e400" and "0x1p2000" are too large and do not. "0x1.8" fails for want of a binary exponent,
// and "0x1.8p3" passes. An underscore may follow the "0x" prefix or stand between digits, but may
// not lead, trail or double.
TEST(ParsesAsFloat64, AcceptsWhatTheNumberSyntaxAccepts) {
  struct Case {
    std::string text;
    bool number;
  };
  const std::vector<Case> cases = {
      {"0", true},       {"-12", true},    {"+3.5", true},    {"1.", true},          {".5", true},
      {"1e10", true},    {"1E-3", true},   {"1_000", true},   {"1_000.000_1", true}, {"0x1p-2", true},
      {"0x1.8p3", true}, {"0x_1p0", true}, {"inf", true},     {"-Infinity", true},   {"NaN", true},
      {"1e308", true},   {"1e-400", true}, {"", false},       {".", false},          {"1e", false},
      {"1e+", false},    {"e5", false},    {"0x1", false},    {"0x", false},         {"0x1.8", false},
      {"1__0", false},   {"_1", false},    {"1_", false},     {"1_.5", false},       {"+nan", false},
      {"infin", false},  {"1e400", false}, {"-1e400", false}, {"0x1p2000", false},   {"12abc", false},
      {"1.2.3", false},  {" 1", false},    {"1,5", false},    {"--1", false},        {"0b101", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parsesAsFloat64(c.text), c.number) << c.text;
}

TEST(StoredDataPattern, IsTheTrimmedLowerCasedTextAsItStandsInStoredJSON) {
  struct Case {
    std::string search;
    std::optional<std::string> pattern;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" 42 ", std::nullopt},
      {"-1.5e3", std::nullopt},
      {"Inf", std::nullopt},
      {"1e400", "%1e400%"},
      {"  Hello World ", "%hello world%"},
      {"50%_off!", "%50!%!_off!!%"},
      {"say \"hi\"", "%say \\\"hi\\\"%"},
      {"a\\b", "%a\\\\b%"},
      {"<b>&", "%\\u003cb\\u003e\\u0026%"},
      {"ÄÖ", "%äö%"},
  };
  for (const auto& c : cases) EXPECT_EQ(storedDataPattern(c.search), c.pattern) << c.search;
}

class ContentStoreTest : public testsupport::StoreTest {
 protected:
  // Builds a type with a single text field "title"; ID and times stay at their defaults for Create
  // to fill.
  contenttype::ContentType typeOf(std::string key, std::string name) {
    contenttype::ContentType ct;
    ct.Key = std::move(key);
    ct.Name = std::move(name);
    contenttype::Field f;
    f.Key = "title";
    f.Label = "Title";
    f.Type = std::string(contenttype::FieldText);
    f.CMSVisibility = "editable";
    ct.Fields = {f};
    return ct;
  }

  // One user and one time serve for both creation and update. With the default zero time the
  // stored entry still comes back with a creation time set, so a test that depends on the order of
  // times has to pass its own.
  entry::Entry entryOf(uint32_t typeID, json::Object data, uint32_t by = 1, Time at = Time()) {
    entry::Entry e;
    e.ContentTypeID = typeID;
    e.Data = std::move(data);
    e.CreatedBy = by;
    e.UpdatedBy = by;
    e.CreatedAt = at;
    e.UpdatedAt = at;
    return e;
  }
};

// Update finds its row by ID and leaves the stored key alone, so the key "event" still works after
// an update that asked for "renamed".
TEST_P(ContentStoreTest, ContentTypesAreUniqueByKeyListedByNameAndUpdatedWithoutTheirKey) {
  ContentTypeRepository types(db());
  auto product = types.Create(ctx(), typeOf("product", "product"));
  EXPECT_GT(product.ID, 0u);
  EXPECT_FALSE(product.CreatedAt.IsZero());
  ASSERT_EQ(product.Fields.size(), 1u);
  EXPECT_EQ(product.Fields[0].Key, "title");
  auto event = types.Create(ctx(), typeOf("event", "Event"));
  // The name differs from "Event" in case alone while the key is new, which forces List to break a
  // tie.
  auto article = types.Create(ctx(), typeOf("news", "event"));
  // The name "Other" is new, so the repeated key by itself causes the error.
  testsupport::ExpectError([&] { types.Create(ctx(), typeOf("product", "Other")); },
                           contenttype::ErrContentTypeKeyExists);

  std::vector<uint32_t> order;
  for (const auto& t : types.List(ctx())) order.push_back(t.ID);
  // "Event" and "event" tie without regard to case and fall to the id.
  EXPECT_EQ(order, (std::vector<uint32_t>{event.ID, article.ID, product.ID}));

  auto got = types.GetByKey(ctx(), "event");
  EXPECT_EQ(got.Name, "Event");
  EXPECT_EQ(got.Fields, event.Fields);
  testsupport::ExpectError([&] { types.GetByKey(ctx(), "missing"); }, contenttype::ErrContentTypeNotFound);

  contenttype::ContentType changed = got;
  changed.Key = "renamed";
  changed.Name = "Events";
  changed.Icon = std::nullopt;
  changed.Fields = {};
  changed.Single = true;
  // The returned record carries the requested key, although the reads below show that the stored
  // one did not change.
  EXPECT_EQ(types.Update(ctx(), changed).Key, "renamed") << "answers the record as given";
  auto reread = types.GetByKey(ctx(), "event");
  EXPECT_EQ(reread.Name, "Events");
  EXPECT_TRUE(reread.Single);
  EXPECT_TRUE(reread.Fields.empty());
  testsupport::ExpectError([&] { types.GetByKey(ctx(), "renamed"); }, contenttype::ErrContentTypeNotFound);

  // No row has this ID, so Update must report that instead of passing silently.
  changed.ID = 999999;
  testsupport::ExpectError([&] { types.Update(ctx(), changed); }, contenttype::ErrContentTypeNotFound);
  types.Delete(ctx(), article.ID);
  testsupport::ExpectError([&] { types.Delete(ctx(), article.ID); }, contenttype::ErrContentTypeNotFound);
  EXPECT_EQ(types.List(ctx()).size(), 2u);
}

// The ids 1 and 2 serve purely as scopes here: the test creates no content types for them.
TEST_P(ContentStoreTest, EntriesBelongToTheirTypeForReadsAndDeletes) {
  EntryRepository entries(db());
  auto first = entries.Create(ctx(), entryOf(1, {{"title", json::Value("One")}, {"n", json::Value(3)}}, 5));
  auto other = entries.Create(ctx(), entryOf(2, {{"title", json::Value("Two")}}, 6));
  auto third = entries.Create(ctx(), entryOf(1, {}, 5));
  EXPECT_GT(first.ID, 0u);
  EXPECT_FALSE(first.CreatedAt.IsZero());
  // The value went in as the integer 3 and compares equal to 3.0, since JSON numbers are compared
  // by value.
  EXPECT_EQ(first.Data.at("n"), json::Value(3.0));

  auto got = entries.Get(ctx(), 1, first.ID);
  EXPECT_EQ(got.Data, first.Data);
  EXPECT_EQ(got.CreatedBy, 5u);
  EXPECT_TRUE(entries.Get(ctx(), 1, third.ID).Data.empty());
  // The entry exists, but under type 1. Asking for it under type 2 counts as not found, and the
  // count of 2 below shows that the refused delete removed nothing.
  testsupport::ExpectError([&] { entries.Get(ctx(), 2, first.ID); }, entry::ErrEntryNotFound);
  testsupport::ExpectError([&] { entries.Delete(ctx(), 2, first.ID); }, entry::ErrEntryNotFound);
  EXPECT_EQ(entries.CountByContentType(ctx(), 1), 2);

  entry::Entry changed = got;
  // The new object replaces the old one whole: "n" is absent from it and must be gone after the
  // update.
  changed.Data = {{"title", json::Value("Uno")}};
  changed.UpdatedBy = 9;
  entries.Update(ctx(), changed);
  auto reread = entries.Get(ctx(), 1, first.ID);
  EXPECT_EQ(reread.Data, changed.Data);
  EXPECT_EQ(reread.UpdatedBy, 9u);
  EXPECT_EQ(reread.CreatedBy, 5u);
  changed.ID = 999999;
  testsupport::ExpectError([&] { entries.Update(ctx(), changed); }, entry::ErrEntryNotFound);

  auto mine = entries.ListByCreator(ctx(), 5);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].ID, first.ID);
  EXPECT_EQ(mine[1].ID, third.ID);

  entries.DeleteByContentType(ctx(), 1);
  EXPECT_EQ(entries.CountByContentType(ctx(), 1), 0);
  EXPECT_EQ(entries.CountByContentType(ctx(), 2), 1);
  entries.Delete(ctx(), 2, other.ID);
  EXPECT_EQ(entries.CountByContentType(ctx(), 2), 0);
}

// Entries 0 to 4 are known by their position in the data, and the cases vary one filter at a time
// around them.
TEST_P(ContentStoreTest, ListPageChecksSortAndPageOrdersAndSearchesTheStoredJSON) {
  EntryRepository entries(db());
  const Time t0 = Time::FromCivil(2026, 4, 1, 12);
  std::vector<uint32_t> ids;
  const std::vector<json::Object> data = {
      {{"title", json::Value("Hello World")}},
      {{"title", json::Value("hello there")}, {"price", json::Value(42)}},
      {{"title", json::Value("50%_off! \"now\" <b>")}},
      {{"title", json::Value("500 off")}},
      {{"title", json::Value("Other")}},
  };
  // Entries 0 and 1 share an update time; entry 4 belongs to another creator.
  const std::vector<Time> times = {t0, t0, t0.Add(1h), t0.Add(2h), t0.Add(3h)};
  for (size_t i = 0; i < data.size(); ++i) {
    ids.push_back(entries.Create(ctx(), entryOf(7, data[i], i == 4 ? 2 : 1, times[i])).ID);
  }
  // Same title under another type: it would raise the totals if a query lost its type condition.
  entries.Create(ctx(), entryOf(8, {{"title", json::Value("Hello World")}}));

  // Turns positions in the data into the ids the store assigned, so the cases do not depend on
  // actual id values.
  auto expect = [&](std::vector<int> order) {
    std::vector<uint32_t> out;
    for (int i : order) out.push_back(ids[i]);
    return out;
  };
  auto filters = [](entry::Sort sort, int page = 1, int size = 25) {
    entry::Filters f;
    f.ContentTypeID = 7;
    f.Sort = std::move(sort);
    f.Page = page;
    f.Size = size;
    return f;
  };
  struct Case {
    std::string name;
    entry::Filters filters;
    std::vector<uint32_t> want;
    int total;
  };
  entry::Filters byCreator = filters({"id", "asc"});
  byCreator.CreatedBy = 1;
  entry::Filters search = filters({"id", "asc"});
  // Page 7 of size 1 would skip both matches, so finding them proves that Unpaged overrides page
  // and size.
  search.Unpaged = true;
  search.Page = 7;
  search.Size = 1;
  search.MayContain = "  HELLO ";
  entry::Filters literal = filters({"id", "asc"});
  literal.MayContain = "50%_OFF!";
  entry::Filters quoted = filters({"id", "asc"});
  quoted.MayContain = "\"now\" <b>";
  entry::Filters number = filters({"id", "asc"});
  // Entry 3 holds "500 off", yet all five entries come back: a numeric text gives no LIKE pattern,
  // so nothing is filtered at this stage.
  number.MayContain = "500";
  // Totals count the matching entries before paging: ids descending in pages of two are 4 3, 2 1,
  // 0, so page 2 holds 2 and 1 while the total stays 5. Equal update times fall to the higher id
  // in both directions, which puts entry 1 before entry 0 each time.
  const std::vector<Case> cases = {
      {"updated ascending, equal times by descending id", filters({"updated_at", "asc"}), expect({1, 0, 2, 3, 4}), 5},
      {"updated descending", filters({"updated_at", "desc"}), expect({4, 3, 2, 1, 0}), 5},
      {"id ascending", filters({"id", "asc"}), expect({0, 1, 2, 3, 4}), 5},
      {"second page", filters({"id", "desc"}, 2, 2), expect({2, 1}), 5},
      {"page 0 is the first", filters({"id", "asc"}, 0, 2), expect({0, 1}), 5},
      {"size 0 reads no rows", filters({"id", "asc"}, 1, 0), {}, 5},
      {"beyond the end", filters({"id", "asc"}, 1000000, 100), {}, 5},
      {"creator", byCreator, expect({0, 1, 2, 3}), 4},
      {"search ignores case and pages in full when unpaged", search, expect({0, 1}), 2},
      {"percent, underscore and bang match literally", literal, expect({2}), 1},
      {"quotes and markup match their stored escapes", quoted, expect({2}), 1},
      {"a number adds no condition", number, expect({0, 1, 2, 3, 4}), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = entries.ListPage(ctx(), c.filters);
    std::vector<uint32_t> got;
    for (const auto& e : page.Items) got.push_back(e.ID);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page.Total, c.total);
  }

  // Field and direction must match exactly: "ID" fails although "id" is accepted, and an empty
  // pair does not fall back to a default order.
  for (const entry::Sort& bad : std::vector<entry::Sort>{{"title", "asc"}, {"id", "up"}, {"", ""}, {"ID", "asc"}}) {
    SCOPED_TRACE(bad.Field + ":" + bad.Direction);
    testsupport::ExpectError([&] { entries.ListPage(ctx(), filters(bad)); }, entry::ErrInvalidSort);
  }
  // Page 1000000 and size 100 are accepted in the cases above, so 1000001 and 101 are the first
  // values past the limits.
  testsupport::ExpectError(
      [&] {
        entries.ListPage(ctx(), filters({"id", "asc"}, 1000001, 10));
      },
      entry::ErrInvalidPage);
  testsupport::ExpectError([&] { entries.ListPage(ctx(), filters({"id", "asc"}, 1, 101)); }, entry::ErrInvalidPage);
}

// Equality is that of decoded JSON values, not of their text: 1 equals 1.0 but not the string "1",
// and "X1" differs from "x1".
TEST_P(ContentStoreTest, FindByFieldValueComparesDecodedValuesDeeply) {
  EntryRepository entries(db());
  const json::Value tags(json::Array{json::Value("a"), json::Value(1)});
  std::vector<uint32_t> ids;
  for (const json::Object& d : std::vector<json::Object>{
           {{"code", json::Value("X1")}, {"n", json::Value(1)}, {"tags", tags}},
           {{"code", json::Value("x1")}, {"n", json::Value("1")}},
           {{"code", json::Value("X1")}, {"n", json::Value(1.0)}, {"tags", json::Value(json::Array{json::Value("a")})}},
           {{"n", json::Value()}},
           {{"other", json::Value(true)}},
       }) {
    ids.push_back(entries.Create(ctx(), entryOf(3, d)).ID);
  }
  // Has a matching code under type 4, so it must stay out of the results for type 3.
  entries.Create(ctx(), entryOf(4, {{"code", json::Value("X1")}}));

  // Sorting the ids keeps the checks independent of the order in which matches are returned. A
  // leaveOut of 0 excludes nothing, as stored ids start above 0.
  auto found = [&](std::string_view key, const json::Value& value, uint32_t leaveOut) {
    std::vector<uint32_t> out;
    for (const auto& e : entries.FindByFieldValue(ctx(), 3, key, value, leaveOut)) out.push_back(e.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(found("code", json::Value("X1"), 0), (std::vector<uint32_t>{ids[0], ids[2]}));
  EXPECT_EQ(found("code", json::Value("X1"), ids[0]), (std::vector<uint32_t>{ids[2]}));
  EXPECT_EQ(found("n", json::Value(1), 0), (std::vector<uint32_t>{ids[0], ids[2]}));
  EXPECT_EQ(found("n", json::Value("1"), 0), (std::vector<uint32_t>{ids[1]}));
  // Arrays must agree in every element: entry 2 has just "a" and does not match.
  EXPECT_EQ(found("tags", tags, 0), (std::vector<uint32_t>{ids[0]}));
  // A missing key and a null both stand for no value.
  EXPECT_EQ(found("n", json::Value(), 0), (std::vector<uint32_t>{ids[3], ids[4]}));
  EXPECT_TRUE(found("code", json::Value("nothing"), 0).empty());
}

KESTRUNE_STORE_TEST_DIALECTS(ContentStoreTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
