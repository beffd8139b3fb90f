/*
 * Checks the catalogue's order, its fields, lookup by key, the JSON form and the independence of
 * copies. Key lists are compared whole, so a field added, dropped or moved has to be changed here
 * too. Other checks read fields by index and rely on that same order.
 */
#include "internal/domain/builtintype/builtintype.h"

#include <gtest/gtest.h>

namespace kestrune::domain::builtintype {
namespace {

// Keeps the order of the fields, so comparing the result checks both which keys exist and where
// they stand.
std::vector<std::string> keys(const std::vector<contenttype::Field>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Key);
  return out;
}

TEST(BuiltInTypeCatalogue, TypesInOrder) {
  auto types = Catalogue();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : types) got.emplace_back(t.Key, t.Name);
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"article", "Articles"}, {"author", "Authors"}, {"site", "Sites"}, {"media", "Media"}, {"user", "Users"}}));
  // Positions follow the catalogue: 0 article, 1 author, 2 site, 4 user. The keys of media, at 3,
  // are checked in the ExactKeys test.
  EXPECT_EQ(keys(types[0].Fields),
            (std::vector<std::string>{"title", "body", "slug", "excerpt", "seo_title", "seo_description", "is_online",
                                      "canonical_url", "noindex"}));
  EXPECT_EQ(keys(types[1].Fields), (std::vector<std::string>{"name", "slug", "bio", "website"}));
  EXPECT_EQ(keys(types[2].Fields),
            (std::vector<std::string>{"name", "key", "base_url", "default_robots", "locale", "is_default", "site_name",
                                      "title_template", "default_description"}));
  EXPECT_EQ(keys(types[4].Fields), (std::vector<std::string>{"username", "display_name", "email", "role"}));
}

TEST(BuiltInTypeCatalogue, FieldsAreValidDescriptions) {
  // Every description would pass the schema rules of a user-defined type.
  for (const auto& t : Catalogue()) {
    // ValidateFields fills in the visibility on a copy and leaves t.Fields alone, so the
    // visibility is still empty when it is checked below.
    EXPECT_NO_THROW(contenttype::ValidateFields(t.Fields)) << t.Key;
    for (const auto& f : t.Fields) {
      EXPECT_FALSE(f.Unique) << f.Key;
      EXPECT_TRUE(f.Default.IsNull()) << f.Key;
      EXPECT_FALSE(f.Relation) << f.Key;
      EXPECT_EQ(f.CMSVisibility, "") << f.Key;
    }
  }
  // In the site, index 2 is base_url, 3 default_robots and 8 default_description; in the user, 2
  // is email and 3 role.
  auto site = Find("site");
  EXPECT_EQ(site.Fields[3].Type, "select");
  EXPECT_EQ(site.Fields[3].Options, (std::vector<std::string>{"index", "noindex"}));
  EXPECT_TRUE(site.Fields[2].Required);
  EXPECT_EQ(site.Fields[8].Max, json::Value(320));
  auto user = Find("user");
  EXPECT_TRUE(user.Fields[2].Required);
  EXPECT_FALSE(user.Fields[3].Required);
}

TEST(BuiltInTypeFind, ExactKeys) {
  auto media = Find("media");
  EXPECT_EQ(media.Name, "Media");
  // Asserted rather than expected, because reading index 1 of a shorter list would be out of
  // range.
  ASSERT_EQ(media.Fields.size(), 5u);
  EXPECT_EQ(keys(media.Fields), (std::vector<std::string>{"filename", "size", "width", "height", "content_type"}));
  EXPECT_EQ(media.Fields[1].Type, "number");
  for (const auto& f : media.Fields) EXPECT_FALSE(f.Required);

  // Wrong case, an empty key, a plural and a leading blank must all miss. ADD_FAILURE records the
  // failure without throwing errors::Error, so the catch does not swallow it.
  for (const std::string key : {"Article", "", "articles", " article"}) {
    try {
      Find(key);
      ADD_FAILURE() << "found " << key;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrBuiltInTypeNotFound);
      EXPECT_EQ(e.Text(), "built-in type not found");
    }
  }
}

TEST(BuiltInTypeJSON, ArticleTitle) {
  auto article = Find("article");
  // The field's stored visibility is empty, yet "editable" is written, since the writer puts out
  // the effective value.
  EXPECT_EQ(json::Marshal(article.Fields[0]),
            R"({"key":"title","label":"Title","type":"text","required":true,"unique":false,"default":null,)"
            R"("min":3,"max":200,"options":[],"relation":null,"cms_visibility":"editable"})");
  std::string all = json::Marshal(article);
  EXPECT_TRUE(all.starts_with(R"({"key":"article","name":"Articles","fields":[{"key":"title",)")) << all;
}

TEST(BuiltInTypeCatalogue, CopiesAreIndependent) {
  auto first = Catalogue();
  // Emptying, renaming and removing in the first copy would show in the second if the two shared
  // storage.
  first[0].Fields.clear();
  first[0].Name = "changed";
  first.pop_back();
  auto second = Catalogue();
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0].Name, "Articles");
  EXPECT_EQ(second[0].Fields.size(), 9u);
}

}  // namespace
}  // namespace kestrune::domain::builtintype
