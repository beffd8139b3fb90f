/*
 * Checks the seeds one by one against a real test database in each configured dialect. SetUp
 * creates the tables without any seeded rows, so each test decides which roles, sites and articles
 * exist before it calls a seed. Most tests then call the seed a second time, after changing the
 * data or an argument, to show what a repeated start may and may not alter. Times come from a fake
 * clock that stands still, so stored times can be compared exactly.
 */
#include "internal/infrastructure/persistence/database/seeds.h"

#include <gtest/gtest.h>

#include "internal/domain/site/site.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
namespace role = domain::role;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::CountRows;
using testing::TestDatabase;

class Seeds : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
    // Only the tables are made here. Running the whole Prepare would seed the roles and the first
    // site before a test could set up its own state.
    MigrateTables(db());
  }
  const sql::DB& db() { return t_->db(); }

  // Sorted by id, the grants come back in the order they were inserted, so they can be compared
  // directly with the definition's list.
  std::vector<role::Grant> StoredGrants(uint32_t roleID) {
    std::vector<role::Grant> out;
    for (auto rows =
             db().Query("SELECT permission_key, scope FROM role_permissions WHERE role_id = ? ORDER BY id", {roleID});
         rows.Next();) {
      out.push_back({rows[0].As<std::string>(), rows[1].As<std::string>()});
    }
    return out;
  }

  // Returns the new id, which the tests use to tell which site was chosen. Without a locale the
  // column is NULL, the case in which no language can be suggested.
  uint32_t InsertSite(const std::string& key, bool isDefault, std::optional<std::string> locale = std::nullopt) {
    return static_cast<uint32_t>(
        db().Insert("INSERT INTO sites (name, site_key, base_url, default_robots, is_default, locale) VALUES (?, ?, ?, "
                    "?, ?, ?)",
                    {key, key, "https://" + key + ".example", "index", isDefault, locale})
            .last_insert_id.value_or(0));
  }

  std::unique_ptr<TestDatabase> t_;
  FakeClock clock_{Time::FromCivil(2024, 5, 1, 10)};
};

TEST_P(Seeds, BuiltInRolesOnAFreshDatabase) {
  SeedBuiltInRoles(db());
  const auto definitions = role::BuiltInRoles();
  ASSERT_EQ(definitions.size(), 3u);
  // Stored ids start above 0, so the first role passes the comparison too.
  uint32_t previous = 0;
  for (const auto& def : definitions) {
    SCOPED_TRACE(def.Name);
    const auto id = builtInRoleID(db(), def.Name);
    ASSERT_TRUE(id);
    EXPECT_GT(*id, previous);  // created in the order Owner, Admin, Writer
    previous = *id;
    auto row = db().QueryRow(
        "SELECT description, built_in, locked, version, updated_at, updated_by FROM roles WHERE "
        "id = ?",
        {*id});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].As<std::string>(), "");
    EXPECT_TRUE((*row)[1].As<bool>());
    EXPECT_EQ((*row)[2].As<bool>(), def.Name == "Owner");
    EXPECT_EQ((*row)[3].As<int64_t>(), 1);
    // The definitions carry no update time or editor, and both must arrive as NULL, not as a zero
    // time or an empty value.
    EXPECT_TRUE((*row)[4].IsNull());
    EXPECT_TRUE((*row)[5].IsNull());
    EXPECT_EQ(StoredGrants(*id), def.Grants);
  }
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM roles"), 3);
  // The second run finds all three roles by name and has no grant to add, so the counts of roles
  // and grants must stay the same.
  SeedBuiltInRoles(db());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM roles"), 3);
  EXPECT_EQ(
      CountRows(db(), "SELECT count(*) FROM role_permissions"),
      static_cast<int64_t>(definitions[0].Grants.size() + definitions[1].Grants.size() + definitions[2].Grants.size()));
}

// A grant the definitions gained since the roles were stored: the locked role
// always receives it, the others only while never edited (version 1); no
// stored scope is widened.
TEST_P(Seeds, BuiltInRolesGainNewGrants) {
  SeedBuiltInRoles(db());
  const uint32_t owner = *builtInRoleID(db(), "Owner");
  const uint32_t admin = *builtInRoleID(db(), "Admin");
  const uint32_t writer = *builtInRoleID(db(), "Writer");
  const std::string key = "content.read";
  // Removing the key from every role puts the database in the state it would have if the
  // definitions had gained this grant after the roles were stored.
  db().Exec("DELETE FROM role_permissions WHERE permission_key = ?", {key});
  // Version 2 marks Writer as edited, so it must not get the key back. Admin stays at 1 and has to
  // receive it.
  db().Exec("UPDATE roles SET version = 2 WHERE id = ?", {writer});
  // A narrowed scope stands for an administrator's choice; the check below expects it to be still
  // 'own' after seeding.
  db().Exec("UPDATE role_permissions SET scope = 'own' WHERE role_id = ? AND permission_key = 'content.create'",
            {writer});
  // Owner looks edited as well, but it is locked, and that outweighs the version. The last check
  // shows that adding the grant leaves the 5 as it was.
  db().Exec("UPDATE roles SET version = 5 WHERE id = ?", {owner});

  SeedBuiltInRoles(db());
  auto has = [&](uint32_t id) {
    return CountRows(db(), "SELECT count(*) FROM role_permissions WHERE role_id = ? AND permission_key = ?",
                     {id, key}) == 1;
  };
  EXPECT_TRUE(has(owner));
  EXPECT_TRUE(has(admin));
  EXPECT_FALSE(has(writer));
  EXPECT_EQ(CountRows(db(),
                      "SELECT count(*) FROM role_permissions WHERE role_id = ? AND permission_key = "
                      "'content.create' AND scope = 'own'",
                      {writer}),
            1);
  EXPECT_EQ(CountRows(db(), "SELECT version FROM roles WHERE id = ?", {owner}), 5);
}

// A custom Admin role must not be mistaken for the built-in one, so seeding ends with two roles of
// that name, one of them built in.
TEST_P(Seeds, ARoleOfTheSameNameThatIsNotBuiltInDoesNotCount) {
  db().Exec("INSERT INTO roles (name, built_in) VALUES ('Admin', ?)", {false});
  SeedBuiltInRoles(db());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM roles WHERE name = 'Admin'"), 2);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM roles WHERE name = 'Admin' AND built_in = ?", {true}), 1);
  EXPECT_THROW(requireBuiltInRoleID(db(), "Editor"), errors::Error);
  // The check above proves only the type of the exception; this second call looks at which error
  // it is.
  try {
    requireBuiltInRoleID(db(), "Editor");
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, role::ErrRoleNotFound));
  }
}

TEST_P(Seeds, DefaultSiteOnAFreshDatabase) {
  // One article has a NULL site and the other has 0. Both mean no site, and both must end up on
  // the new one.
  db().Exec("INSERT INTO articles (title, site_id) VALUES ('a', NULL), ('b', 0)");
  SeedDefaultSite(db(), "http://Example.org:8080/path", clock_);
  auto row = db().QueryRow(
      "SELECT id, name, site_key, base_url, default_robots, is_default, title_template, time_zone, site_name, "
      "default_description, locale, public_url_pattern, default_social_image_id, created_at, updated_at FROM sites");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[1].As<std::string>(), "Default");
  EXPECT_EQ((*row)[2].As<std::string>(), "default");
  // The base URL is normalised from the public URL: http becomes https, the host is put in lower
  // case, the port stays and the path is dropped.
  EXPECT_EQ((*row)[3].As<std::string>(), "https://example.org:8080");
  EXPECT_EQ((*row)[4].As<std::string>(), "index");
  EXPECT_TRUE((*row)[5].As<bool>());
  EXPECT_EQ((*row)[6].As<std::string>(), "%title% | %site%");
  // The insert does not name time_zone, so this value comes from the column's default.
  EXPECT_EQ((*row)[7].As<std::string>(), "UTC");
  EXPECT_EQ((*row)[8].As<std::string>(), "");
  EXPECT_EQ((*row)[9].As<std::string>(), "");
  EXPECT_TRUE((*row)[10].IsNull());
  EXPECT_TRUE((*row)[11].IsNull());
  EXPECT_TRUE((*row)[12].IsNull());
  EXPECT_EQ((*row)[13].As<Time>(), clock_.Now());
  EXPECT_EQ((*row)[14].As<Time>(), clock_.Now());
  const auto siteID = (*row)[0].As<int64_t>();
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE site_id = ?", {siteID}), 2);
  // A site exists by now, so the other URL is ignored and no second site appears.
  SeedDefaultSite(db(), "http://other.example", clock_);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM sites"), 1);
}

TEST_P(Seeds, ArticlesWithoutASiteGoToTheDefaultOrOldestSite) {
  // Neither site is the default, so the lower id decides and the first one is chosen.
  const uint32_t first = InsertSite("first", false);
  const uint32_t second = InsertSite("second", false);
  const Time edited = Time::FromCivil(2020, 1, 2, 3, 4, 5);
  // The article is marked as deleted and still has to get a site. Its old updated_at must survive,
  // since moving it to a site is not an edit.
  db().Exec("INSERT INTO articles (title, site_id, updated_at, deleted_at) VALUES ('gone', 0, ?, ?)", {edited, edited});
  SeedDefaultSite(db(), "https://example.org", clock_);
  auto row = db().QueryRow("SELECT site_id, updated_at FROM articles");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].As<uint32_t>(), first);
  EXPECT_EQ((*row)[1].As<Time>(), edited);

  // With the second site as default, the flag wins over the lower id. Only the new article moves,
  // because the first one already has a site.
  db().Exec("UPDATE sites SET is_default = ? WHERE id = ?", {true, second});
  db().Exec("INSERT INTO articles (title) VALUES ('new')");
  SeedDefaultSite(db(), "https://example.org", clock_);
  EXPECT_EQ(CountRows(db(), "SELECT site_id FROM articles WHERE title = 'new'"), second);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM sites"), 2);
}

// Each URL is tried without any site stored, the only case in which it is read. The count after
// each round proves that the failed seed left no site behind, so the next URL meets the same
// state.
TEST_P(Seeds, APublicURLThatCannotSeedTheFirstSite) {
  for (const std::string url : {"ftp://example.org", "not a url", ""}) {
    SCOPED_TRACE(url);
    try {
      SeedDefaultSite(db(), url, clock_);
      FAIL() << "no error";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), "PUBLIC_URL " + platform::text::Quote(url) + " cannot seed the first site: invalid site url");
      // The message was rewritten with the setting's name, but the original error must still be
      // found inside it.
      EXPECT_TRUE(errors::Is(e, domain::site::ErrInvalidSiteURL));
    }
    EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM sites"), 0);
  }
}

TEST_P(Seeds, SiteLanguageSuggestionsRunOnce) {
  // The four sites cover the outcomes: de-AT is reduced to de, en-GB is kept whole, and a missing
  // locale and tlh give no suggestion. Two rows are therefore expected.
  const uint32_t german = InsertSite("de", true, "de-AT");
  const uint32_t british = InsertSite("gb", false, "en-GB");
  InsertSite("none", false);
  InsertSite("klingon", false, "tlh");
  SeedSiteLanguageSuggestions(db(), clock_);
  std::vector<std::string> got;
  for (auto rows = db().Query("SELECT site_id, lang, is_default, enabled, confirmed, social_locale, created_at FROM "
                              "site_languages ORDER BY site_id");
       rows.Next();) {
    EXPECT_TRUE(rows[2].As<bool>());
    EXPECT_TRUE(rows[3].As<bool>());
    EXPECT_FALSE(rows[4].As<bool>());
    EXPECT_TRUE(rows[5].IsNull());
    EXPECT_EQ(rows[6].As<Time>(), clock_.Now());
    // Joining site id and language into one text, such as 1:de for site 1, lets one comparison
    // check the pairs, their order and their number.
    got.push_back(std::to_string(rows[0].As<uint32_t>()) + ":" + rows[1].As<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{std::to_string(german) + ":de", std::to_string(british) + ":en-GB"}));
  EXPECT_TRUE(markerApplied(db(), kMarkerSiteLanguageSuggestions));

  // This locale is added after the marker was set, so the second run returns at once and the count
  // stays at 2.
  InsertSite("fr", false, "fr");
  SeedSiteLanguageSuggestions(db(), clock_);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM site_languages"), 2);
}

// Runs every test above once for each dialect; SetUp skips those without a configured server.
INSTANTIATE_TEST_SUITE_P(Dialects, Seeds, ::testing::ValuesIn(testing::AllDialects()), testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
