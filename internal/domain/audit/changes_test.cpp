/*
 * Pins down the change lists and events with literal expected values, mostly through tables of
 * cases. Each case gives a before and an after state and the exact list wanted, so order, kind and
 * text are all checked at once. The helpers at the top build expected changes and small schemas,
 * and Sample supplies the article that the article cases start from. Comparing a state with itself
 * must give an empty list.
 */
#include "internal/domain/audit/changes.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrune::domain::audit {
namespace {

Change Text(std::string field, std::string before, std::string after) {
  return TextChange(std::move(field), std::move(before), std::move(after));
}

// Spells out "body" instead of using ChangeBody, so a changed value of that constant makes the
// tests fail. The text members keep their defaults, as a body change carries only a delta.
Change Body(std::string field, int64_t delta) {
  Change c;
  c.Field = std::move(field);
  c.Kind = "body";
  c.Delta = delta;
  return c;
}

contenttype::Field MakeField(std::string key, std::string type) {
  contenttype::Field f;
  f.Key = std::move(key);
  // Reads f.Key because key has already been moved from at this point.
  f.Label = f.Key;
  f.Type = std::move(type);
  return f;
}

// Fields not set here keep their defaults, which is why the cases below expect "" as the old
// canonical URL and "false" as the old noindex. The excerpt has five characters, which gives the
// -5 when it is cleared.
article::Article Sample() {
  article::Article a;
  a.Title = "Hello";
  a.Body = "abc";
  a.Slug = "hello";
  a.Excerpt = "short";
  return a;
}

// Both builders run on every case, so an edit of the title must leave the SEO list empty and an
// edit of the slug must leave the article list empty.
TEST(ArticleChangesTest, FieldOrderAndDeltas) {
  auto a = Sample();
  EXPECT_TRUE(ArticleChanges(a, a).empty());
  EXPECT_TRUE(SEOChanges(a, a).empty());

  using Edit = std::function<void(article::Article&)>;
  auto same = [](article::Article&) {};
  struct Case {
    std::string name;
    // setup shapes the state before the change, edit then turns a copy of it into the state after.
    Edit setup, edit;
    std::vector<Change> article, seo;
  };
  std::vector<Case> cases = {
      {"body grew by two characters, one of them two bytes",
       same,
       [](article::Article& x) { x.Body = "abc\xC3\xA9z"; },
       {Body("body", 2)},
       {}},
      {"body cut by ten characters",
       [](article::Article& x) { x.Body = std::string(23, 'b'); },
       [](article::Article& x) { x.Body = std::string(13, 'b'); },
       {Body("body", -10)},
       {}},
      {"published after a title change",
       same,
       [](article::Article& x) {
         // Set before the title on purpose for the check: the expected list still has the title
         // first, since the order comes from the builder and not from the edit.
         x.IsOnline = true;
         x.Title = "Hi";
       },
       {Text("title", "Hello", "Hi"), Text("online", "false", "true")},
       {}},
      {"seo fields in order",
       same,
       [](article::Article& x) {
         x.SocialDescription = "sd";
         x.Noindex = true;
         x.Slug = "hi";
         x.Excerpt = "";
         x.CanonicalURL = "https://e.com/x";
         // Two characters in three bytes; the expected delta of 2 shows that characters are
         // counted.
         x.SEOTitle = "T\xC3\xA9";
       },
       {},
       {Text("slug", "hello", "hi"), Text("canonical_url", "", "https://e.com/x"), Text("noindex", "false", "true"),
        Body("excerpt", -5), Body("seo_title", 2), Body("social_description", 2)}},
  };
  for (const auto& c : cases) {
    auto before = Sample();
    // Must run before the copy is made. Otherwise its effect would be missing from after and show
    // up as part of the difference.
    c.setup(before);
    auto after = before;
    c.edit(after);
    EXPECT_EQ(ArticleChanges(before, after), c.article) << c.name;
    EXPECT_EQ(SEOChanges(before, after), c.seo) << c.name;
  }
}

TEST(VariantChangesTest, Texts) {
  image::VariantSettings before;
  before.Fit = "cover";
  before.Format = "original";
  EXPECT_TRUE(VariantChanges(before, before).empty());
  // Copying first means only the three settings assigned below can differ; fit and height must
  // stay out of the list.
  auto after = before;
  after.Width = 800;
  after.Quality = 82;
  after.Format = "webp";
  EXPECT_EQ(VariantChanges(before, after),
            (std::vector<Change>{Text("width", "auto", "800"), Text("format", "original", "webp"),
                                 Text("quality", "none", "82")}));
  // Starts from after, so quality and format are equal on both sides. Resetting the width covers
  // the way back from a number to "auto".
  auto smaller = after;
  smaller.Height = 600;
  smaller.Width.reset();
  smaller.Fit = "inside";
  EXPECT_EQ(VariantChanges(after, smaller),
            (std::vector<Change>{Text("width", "800", "auto"), Text("height", "auto", "600"),
                                 Text("fit", "cover", "inside")}));
}

// The schema order is title, body, price, tags, live, and the expected lists follow it even where
// the data names live first. The richtext case goes from 9 to 12 characters with its tags counted,
// hence 3.
TEST(EntryChangesTest, Table) {
  std::vector<contenttype::Field> fields = {MakeField("title", "text"), MakeField("body", "richtext"),
                                            MakeField("price", "number"), MakeField("tags", "relation"),
                                            MakeField("live", "boolean")};
  // Longer than the limit of 255, so the expected text is its first 255 characters.
  std::string longText(300, 'x');
  struct Case {
    std::string name;
    json::Object before, after;
    std::vector<Change> want;
  };
  std::vector<Case> cases = {
      {"text cut to 255 characters",
       {{"title", "a"}},
       {{"title", longText}},
       {Text("title", "a", longText.substr(0, 255))}},
      {"richtext gives only the delta", {{"body", "<p>hi</p>"}}, {{"body", "<p>hello</p>"}}, {Body("body", 3)}},
      {"number 1 to 1.5", {{"price", 1}}, {{"price", 1.5}}, {Text("price", "1", "1.5")}},
      {"large number without exponent",
       {{"price", 1e21}},
       {{"price", 2.5e-7}},
       {Text("price", "1000000000000000000000", "0.00000025")}},
      {"list as JSON",
       {{"tags", json::Array{1, 2}}},
       {{"tags", json::Array{1, 2, 3}}},
       {Text("tags", "[1,2]", "[1,2,3]")}},
      {"added only after", {}, {{"live", true}}, {Text("live", "", "true")}},
      {"removed", {{"title", "a"}}, {}, {Text("title", "a", "")}},
      {"explicit null equals missing", {{"title", nullptr}}, {}, {}},
      {"unknown keys ignored", {{"other", 1}}, {{"other", 2}}, {}},
      {"equal lists", {{"tags", json::Array{1, 2}}}, {{"tags", json::Array{1.0, 2.0}}}, {}},
      {"order follows the schema",
       {{"live", false}, {"title", "a"}},
       {{"live", true}, {"title", "b"}},
       {Text("title", "a", "b"), Text("live", "false", "true")}},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryChanges(fields, c.before, c.after), c.want) << c.name;
}

TEST(EntryEventTest, NameTargetAndEvent) {
  std::vector<contenttype::Field> fields = {MakeField("title", "text"), MakeField("n", "number")};
  // An empty text, a type without fields and missing data each lead to the fallback "#42".
  EXPECT_EQ(EntryName(fields, 42, {{"title", ""}}), "#42");
  EXPECT_EQ(EntryName({}, 42, {{"title", "x"}}), "#42");
  EXPECT_EQ(EntryName(fields, 42, {}), "#42");
  EXPECT_EQ(EntryName(fields, 42, {{"title", "Spring"}}), "Spring");
  EXPECT_EQ(EntryName(fields, 42, {{"title", std::string(300, 'y')}}), std::string(255, 'y'));
  // A first field that is not a text still names the entry, through its text form: the number 3
  // gives "3".
  std::vector<contenttype::Field> numberFirst = {MakeField("n", "number")};
  EXPECT_EQ(EntryName(numberFirst, 1, {{"n", 3}}), "3");

  contenttype::ContentType ct;
  ct.ID = 5;
  ct.Key = "page";
  ct.Name = "Pages";
  // EntryEvent looks up the name through the fields of the type, so "Spring" is found only because
  // title comes first here.
  ct.Fields = fields;
  Event e = EntryEvent("entry.create", 42, {{"title", "Spring"}}, ct);
  EXPECT_EQ(e.Action, "entry.create");
  EXPECT_EQ(e.Category, "content");
  EXPECT_EQ(e.Outcome, "success");
  EXPECT_EQ(e.Target, NewTarget("entry", "42", "Spring"));
  EXPECT_EQ(e.Params, (json::Object{{"content_type", "page"}}));
  EXPECT_TRUE(e.Changes.empty());
  // The event is built without an actor; filling it in is left to the recorder.
  EXPECT_TRUE(e.Actor.Type.empty());

  Event t = ContentTypeEvent("content_type.edit", ct);
  EXPECT_EQ(t.Target, NewTarget("content_type", "5", "Pages"));
  EXPECT_EQ(t.Params, (json::Object{{"content_type", "page"}}));
  EXPECT_EQ(t.Category, "content");
}

TEST(ContentTypeChangesTest, Table) {
  contenttype::ContentType before;
  before.Key = "page";
  before.Name = "Pages";
  before.Fields = {MakeField("a", "text"), MakeField("keep", "text")};
  auto [none, noParams] = ContentTypeChanges(before, before);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(noParams.empty());

  auto swapped = before;
  // The field keep changes its type here and its label on the next line, yet neither is reported,
  // because fields are matched by key alone.
  swapped.Fields = {MakeField("keep", "number"), MakeField("b", "text")};
  swapped.Fields[0].Label = "Renamed";
  auto [changes, params] = ContentTypeChanges(before, swapped);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(params, (json::Object{{"fields_added", json::Array{"b"}}, {"fields_removed", json::Array{"a"}}}));

  // The fields stay as they were, so the params must be empty while name, single and icon are
  // reported in that order. The icon was unset before and therefore reads "".
  auto edited = before;
  edited.Name = "Web pages";
  edited.Single = true;
  edited.Icon = "file";
  auto [c2, p2] = ContentTypeChanges(before, edited);
  EXPECT_EQ(c2, (std::vector<Change>{Text("name", "Pages", "Web pages"), Text("single", "false", "true"),
                                     Text("icon", "", "file")}));
  EXPECT_TRUE(p2.empty());
}

}  // namespace
}  // namespace kestrune::domain::audit
