#include "internal/infrastructure/persistence/repositories/conventions.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

TEST(ContainsPatternTest, EscapesTheWildcardsAndTheEscapeCharacter) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "%%"}, {"50%_off!", "%50!%!_off!!%"}, {"!!", "%!!!!%"}, {"plain", "%plain%"}, {"é_", "%é!_%"},
  };
  for (const auto& c : cases) EXPECT_EQ(containsPattern(c.text), c.want) << c.text;
}

TEST(ErrorTextTest, ContentionAndUniqueViolationFragments) {
  struct Case {
    std::string text;
    bool contention, unique;
  } cases[] = {
      {"Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction", true, false},
      {"database is locked", true, false},
      {"ERROR: could not serialize access due to concurrent update (SQLSTATE 40001)", true, false},
      {"UNIQUE constraint failed: sites.site_key", false, true},
      {"Error 1062 (23000): Duplicate entry 'x' for key 'idx_sites_key'", false, true},
      {"ERROR: duplicate key value violates unique constraint \"idx_sites_key\" (SQLSTATE 23505)", false, true},
      {"no such table: sites", false, false},
  };
  for (const auto& c : cases) {
    auto err = platform::errors::New(c.text);
    EXPECT_EQ(isContention(err), c.contention) << c.text;
    EXPECT_EQ(isUniqueViolation(err), c.unique) << c.text;
  }
  EXPECT_FALSE(isContention(platform::errors::Error()));
  EXPECT_FALSE(isUniqueViolation(platform::errors::Error()));
}

TEST(FoldForSearchTest, RemovesNonspacingMarksAndLowerCases) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Crème Brûlée", "creme brulee"},
      {"creme brulee", "creme brulee"},
      {"ØRESUND Straße", "øresund straße"},  // no canonical decomposition
      {"Ångström", "angstrom"},
      {"e\xCC\x81t\xC3\xA9", "ete"},  // combining and precomposed accents
      {"\xCC\x81", ""},
      {"ΣΊΣΥΦΟΣ", "σισυφοσ"},
  };
  for (const auto& c : cases) EXPECT_EQ(foldForSearch(c.text), c.want) << c.text;
  // Text that cannot be normalised is only lower-cased.
  EXPECT_EQ(foldForSearch("Bad\xFF\xCC\x81"), platform::text::ToLower("Bad\xFF\xCC\x81"));
}

TEST(LookupTest, FixedTablesOnly) {
  EXPECT_EQ(lookup(articleSortColumns, "title"), std::optional<std::string_view>("LOWER(title)"));
  EXPECT_EQ(lookup(sortDirections, "desc"), std::optional<std::string_view>("DESC"));
  EXPECT_FALSE(lookup(articleSortColumns, "title; DROP TABLE articles").has_value());
  EXPECT_FALSE(lookup(storySortColumns, "id").has_value());
  EXPECT_EQ(lookup(entrySortColumns, "id"), std::optional<std::string_view>("id"));
}

class ConventionsDatabaseTest : public testsupport::StoreTest {};

TEST_P(ConventionsDatabaseTest, DriverErrorsAndCaseSensitiveContains) {
  db().Exec("DELETE FROM sites");
  db().Exec(
      "INSERT INTO sites (name, site_key, base_url, default_robots, is_default, site_name, default_description, "
      "time_zone) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {"Name 50%_OFF", "k", "https://k.test", "index", false, "", "", "UTC"});
  try {
    db().Exec(
        "INSERT INTO sites (name, site_key, base_url, default_robots, is_default, site_name, default_description, "
        "time_zone) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {"Other", "k", "https://k.test", "index", false, "", "", "UTC"});
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const platform::errors::Error& e) {
    EXPECT_TRUE(isUniqueViolation(e)) << e.Text();
    EXPECT_FALSE(isContention(e)) << e.Text();
  }
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"50%_OFF", 1}, {"50%_off", 0}, {"50x_OFF", 0}, {"0%", 1}, {"", 1}};
  for (const auto& c : cases) {
    auto cond = containsCaseSensitive(db(), "name", c.text);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM sites WHERE " + cond.sql, {cond.arg}), c.want) << c.text;
  }
}

KESTRUNE_STORE_TEST_DIALECTS(ConventionsDatabaseTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
