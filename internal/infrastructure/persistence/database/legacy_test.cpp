// A database as an older build left it, brought up to date by Prepare: the
// tables are completed and the backfills fill in what the older build did
// not keep.
#include <gtest/gtest.h>

#include <set>

#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/database/schema_version.h"
#include "internal/infrastructure/persistence/models/ddl.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::CountRows;
using testing::TestDatabase;

// The declared table without some columns, optionally with other changes.
models::Table Older(const std::string& name, const std::set<std::string>& without,
                    const std::vector<models::Column>& extra = {}) {
  // Starts from a copy of today's declaration, so a column added to the models later is part of
  // the older table too unless the caller names it in without.
  models::Table t = *models::FindTable(name);
  std::vector<models::Column> columns;
  for (auto c : t.columns) {
    if (without.count(c.name)) continue;
    // Lets the test store NULL here, a state that Prepare is expected to turn into 0.
    if (c.name == "source_revision") {
      c.nullable = true;
      c.defaultValue = {};
    }
    columns.push_back(c);
  }
  columns.insert(columns.end(), extra.begin(), extra.end());
  t.columns = columns;
  std::vector<models::Index> indexes;
  for (const auto& i : t.indexes) {
    // An index goes as soon as one of its columns is missing, since the server could not create
    // it.
    bool keep = true;
    for (const auto& c : i.columns) keep = keep && !without.count(c);
    if (keep) indexes.push_back(i);
  }
  t.indexes = indexes;
  return t;
}

// Runs once per dialect, with the dialect's name as the parameter. A test's body does not run when
// SetUp skips it.
class Legacy : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
  }
  const sql::DB& db() { return t_->db(); }
  void Create(const models::Table& t) {
    for (const auto& s : models::CreateTableStatements(db().dialect(), t)) db().Exec(s);
  }
  std::unique_ptr<TestDatabase> t_;
};

// Builds five older tables, fills them with rows that lack what later columns need, runs Prepare
// once and checks the result, then runs it again to show that nothing more changes.
TEST_P(Legacy, BackfillsCompleteTheData) {
  models::Column legacyRole;
  legacyRole.name = "role";
  legacyRole.type = models::Type::Str;
  legacyRole.size = 20;
  legacyRole.defaultValue.kind = models::Default::Kind::Text;
  Create(Older("users", {"role_id", "role_assigned_by_id", "token_version"}, {legacyRole}));
  Create(Older("invites", {"role_id"}));
  Create(Older("articles", {"story_id", "retired_id", "slug", "lang", "published_at", "seo_version"}));
  Create(Older("sites", {"title_template", "time_zone"}));
  Create(Older("entries", {}));

  const std::string role = db().QuoteIdent("role");
  // Two users are owners on purpose. The checks below expect user 2 to remain Owner and user 3 to
  // become Admin, so a single owner is left.
  db().Exec("INSERT INTO users (id, username, password, email, " + role +
            ") VALUES (1, 'a', 'h', 'a@x', 'admin'), (2, 'b', 'h', 'b@x', 'owner'), (3, 'c', 'h', 'c@x', 'owner')");
  db().Exec("INSERT INTO invites (email, hashed_code, invited_by) VALUES ('i@x', 'h', 2)");
  // The locale fr-FR is expected to yield the site language fr. The base URL differs from the one
  // passed to Prepare, so a count of one site shows that no second one was made for that address.
  db().Exec(
      "INSERT INTO sites (name, site_key, base_url, default_robots, is_default, locale) VALUES ('Old', 'old', "
      "'https://old.example', 'index', ?, 'fr-FR')",
      {true});
  const Time created = Time::FromCivil(2022, 6, 1, 8);
  const Time deleted = Time::FromCivil(2023, 1, 1);
  // Article 1 is online with NULL for revision and site, article 2 is an offline draft with the
  // same title and site 0, and article 3 is deleted but has an author, 5.
  db().Exec(
      "INSERT INTO articles (id, title, is_online, created_at, updated_at, deleted_at, source_revision, site_id, "
      "created_by) VALUES (1, 'Hello World', ?, ?, ?, NULL, NULL, NULL, 0), (2, 'Hello World', ?, ?, ?, NULL, 2, 0, "
      "0), (3, 'Gone', ?, ?, ?, ?, NULL, NULL, 5)",
      {true, created, created, false, created, created, true, created, created, deleted});
  db().Exec("INSERT INTO entries (content_type_id, data, created_by, updated_by) VALUES (1, '{}', 0, 0)");

  FakeClock clock(Time::FromCivil(2024, 5, 1, 10));
  // Counts the calls of the backup function, which must run exactly once for this database without
  // a version.
  int backups = 0;
  const SchemaOutcome outcome = Prepare(
      db(), "https://example.org", "v2.0.0",
      [&] {
        ++backups;
        return std::string("backup.db");
      },
      clock);
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(outcome.BackupPath, "backup.db");
  EXPECT_TRUE(outcome.Migrated);

  // Roles from the legacy column, which stays.
  auto roleOf = [&](int user) {
    // Gives "-" when the join finds no role, so a missing role_id fails the comparison instead of
    // reading an absent row.
    auto row = db().QueryRow("SELECT r.name FROM users u JOIN roles r ON r.id = u.role_id WHERE u.id = ?", {user});
    return row ? (*row)[0].As<std::string>() : "-";
  };
  EXPECT_EQ(roleOf(1), "Admin");
  EXPECT_EQ(roleOf(2), "Owner");
  EXPECT_EQ(roleOf(3), "Admin");
  EXPECT_TRUE(ColumnExists(db(), "users", "role"));
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM invites i JOIN roles r ON r.id = i.role_id WHERE r.name = 'Admin'"),
            1);

  // The old site is the default one: no new site, a template, its language.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM sites"), 1);
  // The query yields one number, so CountRows serves here to fetch the site's id.
  const int64_t site = CountRows(db(), "SELECT id FROM sites");
  EXPECT_EQ(CountRows(db(),
                      "SELECT count(*) FROM sites WHERE title_template = '%title% | %site%' AND time_zone = "
                      "'UTC'"),
            1);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM site_languages WHERE site_id = ? AND lang = 'fr' AND is_default = ?",
                      {site, true}),
            1);

  struct Want {
    int id;
    std::string slug;
    int64_t createdBy;
    int64_t retired;
    bool published;
    int64_t sourceRevision;
  };
  // Equal titles need distinct slugs, hence hello-world and hello-world-2. The deleted article
  // gives up its slug for #deleted-3 and has its own id as retired_id. An author of 0 becomes 2,
  // the owner, while 5 is kept. Online articles take their creation time as publishing time.
  const std::vector<Want> wants = {
      {1, "hello-world", 2, 0, true, 0},
      {2, "hello-world-2", 2, 0, false, 2},
      {3, "#deleted-3", 5, 3, true, 0},
  };
  std::set<int64_t> stories;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    auto row = db().QueryRow(
        "SELECT slug, created_by, retired_id, published_at, story_id, site_id, source_revision, lang FROM articles "
        "WHERE id = ?",
        {w.id});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].As<std::string>(), w.slug);
    EXPECT_EQ((*row)[1].As<int64_t>(), w.createdBy);
    EXPECT_EQ((*row)[2].As<int64_t>(), w.retired);
    if (w.published) {
      EXPECT_EQ((*row)[3].As<Time>(), created);
    } else {
      EXPECT_TRUE((*row)[3].IsNull());
    }
    stories.insert((*row)[4].As<int64_t>());
    // Both NULL and 0 as the old site must lead to the one existing site.
    EXPECT_EQ((*row)[5].As<int64_t>(), site);
    EXPECT_EQ((*row)[6].As<int64_t>(), w.sourceRevision);
    EXPECT_EQ((*row)[7].As<std::string>(), "");
  }
  // Three different story ids, none of them 0: the two articles with the same title must not be
  // joined into one story.
  EXPECT_EQ(stories.size(), 3u);
  EXPECT_FALSE(stories.count(0));
  EXPECT_EQ(CountRows(db(), "SELECT created_by FROM entries"), 2);
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_story_lang"));
  EXPECT_TRUE(IndexExists(db(), "articles", "idx_articles_site_slug"));
  for (const auto& marker :
       {kMarkerLegacyUserRoles, kMarkerInviteRoles, kMarkerArticleStories, kMarkerSiteLanguageSuggestions,
        kMarkerArticleRetiredIDs, kMarkerArticleStoryLanguageRetired, kMarkerArticleSlugIndexPerLanguage}) {
    EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM migration_markers WHERE name = ?", {marker}), 1) << marker;
  }

  // Now versioned: the next start takes no backup and changes no data.
  std::vector<std::string> tables;
  for (const auto& t : models::Tables()) {
    // The version table is left out of the comparison, so the second Prepare may write there
    // without failing the test.
    if (t.name != "schema_versions") tables.push_back(t.name);
  }
  const auto before = testing::Snapshot(db(), tables);
  Prepare(db(), "https://example.org", "v2.0.0", nullptr, clock);
  EXPECT_EQ(testing::Snapshot(db(), tables), before);
  // An empty list means that the tables already match their declaration, so the first run
  // completed them in full.
  EXPECT_EQ(MigrateTables(db()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Dialects, Legacy, ::testing::ValuesIn(testing::AllDialects()), testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
