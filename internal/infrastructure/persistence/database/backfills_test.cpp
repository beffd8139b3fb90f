/*
 * Runs the backfills and index builders against real databases, once per SQL dialect. The fixture
 * migrates the tables and seeds the built-in roles, then each test inserts rows as an older build
 * would have left them, calls the step and reads the rows back. Several tests call a step twice,
 * to show that a second run changes nothing or that an early call without its preconditions leaves
 * the work open. Tests on legacy roles must add the old column first, because the migrated schema
 * lacks it.
 */
#include "internal/infrastructure/persistence/database/backfills.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/database/seeds.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::CountRows;
using testing::TestDatabase;

class Backfills : public ::testing::TestWithParam<std::string> {
 protected:
  // The skip returns from SetUp, so a missing server never reaches the migration with a null t_.
  // Tables come before roles, which are rows in one of them.
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
    MigrateTables(db());
    SeedBuiltInRoles(db());
  }
  const sql::DB& db() { return t_->db(); }

  // The column's presence is what the role backfills take as the sign of an older database;
  // InsertUser also writes to it and fails without it.
  void AddLegacyRoleColumn() {
    db().Exec("ALTER TABLE users ADD COLUMN " + db().QuoteIdent("role") + " varchar(20) NOT NULL DEFAULT ''");
  }
  // Leaves role_id out, so the new user counts as not yet assigned.
  uint32_t InsertUser(uint32_t id, const std::string& legacyRole) {
    db().Exec(
        "INSERT INTO users (id, username, password, email, " + db().QuoteIdent("role") + ") VALUES (?, ?, 'h', ?, ?)",
        {id, "user" + std::to_string(id), "u" + std::to_string(id) + "@x.org", legacyRole});
    return id;
  }
  // The left join keeps a user without a role in the result, with a NULL name. That case and a
  // missing user both read as "-".
  std::string RoleOf(uint32_t user) {
    auto row = db().QueryRow("SELECT r.name FROM users u LEFT JOIN roles r ON r.id = u.role_id WHERE u.id = ?", {user});
    return row && !(*row)[0].IsNull() ? (*row)[0].As<std::string>() : "-";
  }
  // The default story of 0 marks an article as still lacking a story. An unset deletedAt is stored
  // as NULL, which the backfills read as live.
  uint32_t InsertArticle(const std::string& title, const std::string& slug, bool deleted, uint32_t story = 0,
                         const std::string& lang = "en", uint32_t site = 1) {
    std::optional<Time> deletedAt;
    if (deleted) deletedAt = Time::FromCivil(2023, 1, 1);
    return static_cast<uint32_t>(
        db().Insert("INSERT INTO articles (title, slug, deleted_at, story_id, lang, site_id) VALUES (?, ?, ?, ?, ?, ?)",
                    {title, slug, deletedAt, story, lang, site})
            .last_insert_id.value_or(0));
  }
  std::string SlugOf(uint32_t article) {
    auto row = db().QueryRow("SELECT slug FROM articles WHERE id = ?", {article});
    return row ? (*row)[0].As<std::string>() : "";
  }

  std::unique_ptr<TestDatabase> t_;
  FakeClock clock_{Time::FromCivil(2024, 5, 1, 10)};
};

// Each case lists legacy names by user id and the roles expected afterwards. "editor" matches no
// named rule and so ends as Writer, even for the first account.
TEST_P(Backfills, LegacyUserRoles) {
  AddLegacyRoleColumn();
  struct Case {
    std::string name;
    std::vector<std::string> legacy;  // users 1, 2, 3...
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the lowest former owner stays owner", {"admin", "owner", "owner"}, {"Admin", "Owner", "Admin"}},
      {"without owners the first account becomes owner", {"", "", "editor"}, {"Owner", "Admin", "Writer"}},
      {"a first account with another role does not", {"editor", "", "admin"}, {"Writer", "Admin", "Admin"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db().Exec("DELETE FROM users");
    // Without this the marker from the previous case would make the backfill return at once, and
    // the new users would keep no role.
    db().Exec("DELETE FROM migration_markers");
    for (size_t i = 0; i < tc.legacy.size(); ++i) InsertUser(static_cast<uint32_t>(i + 1), tc.legacy[i]);
    BackfillLegacyUserRoles(db(), clock_);
    std::vector<std::string> got;
    for (size_t i = 0; i < tc.legacy.size(); ++i) got.push_back(RoleOf(static_cast<uint32_t>(i + 1)));
    EXPECT_EQ(got, tc.want);
    EXPECT_TRUE(markerApplied(db(), kMarkerLegacyUserRoles));
  }
  // Once marked, a user without a role keeps none.
  InsertUser(10, "owner");
  BackfillLegacyUserRoles(db(), clock_);
  EXPECT_EQ(RoleOf(10), "-");
}

TEST_P(Backfills, LegacyRolesNeedTheColumnAndTheBuiltInRoles) {
  db().Exec("INSERT INTO users (username, password, email) VALUES ('a', 'h', 'a@x')");
  // The column is missing, so the call returns before its transaction; the missing marker lets a
  // later run do the work.
  BackfillLegacyUserRoles(db(), clock_);
  EXPECT_FALSE(markerApplied(db(), kMarkerLegacyUserRoles));
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM users WHERE role_id IS NULL"), 1);

  AddLegacyRoleColumn();
  // Writer is the last of the three roles looked up, so the error shows that a single missing role
  // stops the step before it changes users or sets the marker.
  db().Exec("DELETE FROM roles WHERE name = 'Writer'");
  try {
    BackfillLegacyUserRoles(db(), clock_);
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, domain::role::ErrRoleNotFound));
    EXPECT_EQ(e.Text(), "role not found");
  }
  EXPECT_FALSE(markerApplied(db(), kMarkerLegacyUserRoles));
}

TEST_P(Backfills, InviteRoles) {
  const auto invite = [&](std::optional<uint32_t> role) {
    db().Exec("INSERT INTO invites (email, hashed_code, invited_by, role_id) VALUES ('i@x.org', 'h', 1, ?)", {role});
  };
  invite(std::nullopt);
  BackfillInviteRoles(db(), clock_);  // no legacy column: nothing
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM invites WHERE role_id IS NULL"), 1);
  EXPECT_FALSE(markerApplied(db(), kMarkerInviteRoles));

  AddLegacyRoleColumn();
  const uint32_t writer = *builtInRoleID(db(), "Writer");
  invite(0);
  invite(writer);
  BackfillInviteRoles(db(), clock_);
  const uint32_t admin = *builtInRoleID(db(), "Admin");
  // The two are the invite with NULL and the one with 0; the invite that already had Writer keeps
  // it.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM invites WHERE role_id = ?", {admin}), 2);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM invites WHERE role_id = ?", {writer}), 1);
  EXPECT_TRUE(markerApplied(db(), kMarkerInviteRoles));
}

TEST_P(Backfills, CreatedByGoesToTheFirstOwnerMember) {
  db().Exec("INSERT INTO articles (title, created_by) VALUES ('a', 0), ('b', 7)");
  db().Exec("INSERT INTO entries (content_type_id, data, created_by, updated_by) VALUES (1, '{}', 0, 0)");
  BackfillCreatedBy(db());  // no owner member: nothing
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE created_by = 0"), 1);

  const uint32_t owner = *builtInRoleID(db(), "Owner");
  // Owner 5 is inserted before owner 3, so the result depends on the lowest id and not on
  // insertion order. User 2 has a lower id but no role and must be passed over.
  db().Exec(
      "INSERT INTO users (id, username, password, email, role_id) VALUES (5, 'a', 'h', 'a@x', ?), (3, 'b', 'h', "
      "'b@x', ?), (2, 'c', 'h', 'c@x', NULL)",
      {owner, owner});
  BackfillCreatedBy(db());
  // CountRows hands back the one number a query yields, so here it reads the creator's id and not
  // a count.
  EXPECT_EQ(CountRows(db(), "SELECT created_by FROM articles WHERE title = 'a'"), 3);
  // A creator other than 0 is kept, although no user 7 was inserted here.
  EXPECT_EQ(CountRows(db(), "SELECT created_by FROM articles WHERE title = 'b'"), 7);
  EXPECT_EQ(CountRows(db(), "SELECT created_by FROM entries"), 3);
}

TEST_P(Backfills, SiteTitleTemplates) {
  // One row each for the NULL template, the empty one and a custom one; the first two must get the
  // default and the third must stay.
  db().Exec(
      "INSERT INTO sites (name, site_key, base_url, default_robots, is_default, title_template) VALUES "
      "('a', 'a', 'u', 'index', ?, NULL), ('b', 'b', 'u', 'index', ?, ''), ('c', 'c', 'u', 'index', ?, '%title%')",
      {true, false, false});
  BackfillSiteTitleTemplates(db());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM sites WHERE title_template = '%title% | %site%'"), 2);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM sites WHERE title_template = '%title%'"), 1);
}

// Article a claims "news" in the first pass, so b gets number 2. The German article shares the
// slug without a number because language is part of the key.
TEST_P(Backfills, ArticleSlugs) {
  const uint32_t a = InsertArticle("First", "news", false);
  const uint32_t b = InsertArticle("Second", "news", false);
  const uint32_t gone = InsertArticle("Gone", "news", true);
  const uint32_t c = InsertArticle("Ça marche à Paris!", "", false);
  const uint32_t other = InsertArticle("Other language", "news", false, 0, "de");
  BackfillArticleSlugs(db());
  EXPECT_EQ(SlugOf(a), "news");
  EXPECT_EQ(SlugOf(b), "news-2");
  EXPECT_EQ(SlugOf(gone), "#deleted-" + std::to_string(gone));
  EXPECT_EQ(SlugOf(c), "ca-marche-a-paris");
  EXPECT_EQ(SlugOf(other), "news");
  // The second run must plan no changes: the slugs are now unique and the removed row already has
  // its final form.
  const auto before = testing::Snapshot(db(), {"articles"});
  BackfillArticleSlugs(db());
  EXPECT_EQ(testing::Snapshot(db(), {"articles"}), before);
}

// More assignments than one batch holds.
TEST_P(Backfills, ArticleSlugsInBatches) {
  db().Transaction([&](const sql::DB& tx) {
    for (int i = 0; i < 1203; ++i)
      tx.Exec("INSERT INTO articles (title, slug, lang, site_id) VALUES ('Same', '', 'en', 1)");
  });
  // All 1203 rows need a slug, which makes batches of 500, 500 and 203.
  BackfillArticleSlugs(db());
  EXPECT_EQ(CountRows(db(), "SELECT count(DISTINCT slug) FROM articles"), 1203);
  // The first row gets plain "same" and the second "same-2", so the last number equals the number
  // of rows.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE slug = 'same-1203'"), 1);
}

TEST_P(Backfills, StoriesRetiredIDsAndTheStoryLanguageIndex) {
  const uint32_t live = InsertArticle("Live", "live", false);
  const uint32_t gone = InsertArticle("Gone", "gone", true);
  // Story 99 is set on the article alone, with no row in stories, so the count further down is 2
  // and not 3.
  const uint32_t kept = InsertArticle("Kept", "kept", false, 99);
  BackfillArticleStories(db(), clock_);
  auto storyOf = [&](uint32_t id) { return CountRows(db(), "SELECT story_id FROM articles WHERE id = ?", {id}); };
  EXPECT_NE(storyOf(live), 0);
  EXPECT_NE(storyOf(gone), 0);
  EXPECT_NE(storyOf(live), storyOf(gone));
  EXPECT_EQ(storyOf(kept), 99);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM stories"), 2);
  EXPECT_TRUE(markerApplied(db(), kMarkerArticleStories));
  // No article with story 0 remains and the marker is set, so no further story may appear.
  BackfillArticleStories(db(), clock_);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM stories"), 2);

  BackfillRetiredArticles(db(), clock_);
  // The removed row takes its own id while the live one stays at 0, which keeps their index keys
  // apart.
  EXPECT_EQ(CountRows(db(), "SELECT retired_id FROM articles WHERE id = ?", {gone}), gone);
  EXPECT_EQ(CountRows(db(), "SELECT retired_id FROM articles WHERE id = ?", {live}), 0);

  // A second live version of story 99 in English stops the index.
  InsertArticle("Kept again", "kept-again", false, 99);
  try {
    ensureArticleStoryLanguageIndex(db(), clock_);
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(),
              "cannot create the unique index idx_articles_story_lang: story 99 holds 2 versions in language \"en\"; "
              "merge or delete the extra versions, then start again");
  }
  // The check threw before the index was created, and the marker is written after that, so both
  // are absent and the call can be repeated.
  EXPECT_FALSE(IndexExists(db(), "articles", "idx_articles_story_lang"));
  EXPECT_FALSE(markerApplied(db(), kMarkerArticleStoryLanguageRetired));

  // The two versions now differ in language, (99, en, 0) and (99, de, 0), so the index can be
  // built.
  db().Exec("UPDATE articles SET lang = 'de' WHERE title = 'Kept again'");
  ensureArticleStoryLanguageIndex(db(), clock_);
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_story_lang"));
  EXPECT_TRUE(markerApplied(db(), kMarkerArticleStoryLanguageRetired));
  // Collides with the version just moved to German, which proves that the index is unique and not
  // merely present.
  EXPECT_THROW(InsertArticle("Third", "third", false, 99, "de"), errors::Error);
}

// An index of the same name left by an older build is replaced; a missing
// index whose marker exists is created again without a second marker.
TEST_P(Backfills, ArticleSlugIndex) {
  // This index is not unique and covers slug alone, so the refused insert below can only come from
  // its replacement.
  db().Exec("CREATE INDEX idx_articles_site_slug ON articles (slug)");
  ensureArticleSlugIndex(db(), clock_);
  InsertArticle("a", "same", false);
  // Accepted because the new index includes the language.
  InsertArticle("b", "same", false, 0, "de");
  EXPECT_THROW(InsertArticle("c", "same", true), errors::Error);  // removed rows too

  // Dropping the index by hand leaves its marker in place, the state in which the index is created
  // again but not marked again.
  if (db().dialect() == sql::Dialect::kMySQL) {
    db().Exec("DROP INDEX idx_articles_site_slug ON articles");
  } else {
    db().Exec("DROP INDEX idx_articles_site_slug");
  }
  ensureArticleSlugIndex(db(), clock_);
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_site_slug"));
  EXPECT_EQ(
      CountRows(db(), "SELECT count(*) FROM migration_markers WHERE name = ?", {kMarkerArticleSlugIndexPerLanguage}),
      1);
}

TEST_P(Backfills, NullSourceRevisions) {
  // Before the table migration the column may still accept NULL.
  if (db().dialect() == sql::Dialect::kSQLite) {
    GTEST_SKIP() << "covered by the legacy start-up test";
  }
  db().Exec(db().dialect() == sql::Dialect::kMySQL
                ? "ALTER TABLE articles MODIFY COLUMN source_revision int unsigned NULL"
                : "ALTER TABLE articles ALTER COLUMN source_revision DROP NOT NULL");
  db().Exec("INSERT INTO articles (title, source_revision) VALUES ('a', NULL), ('b', 4)");
  BackfillNullSourceRevisions(db());
  // Only the NULL row becomes 0; revision 4 must survive.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE source_revision = 0"), 1);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE source_revision = 4"), 1);
}

// The parameter is the dialect name that SetUp passes to TestDatabase::Open; a dialect without a
// configured server is skipped, not failed.
INSTANTIATE_TEST_SUITE_P(Dialects, Backfills, ::testing::ValuesIn(testing::AllDialects()), testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
