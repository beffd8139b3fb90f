// What the migrated schema itself enforces and fills in, on each dialect.
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/database/schema_version.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;
using testing::CountRows;
using testing::TestDatabase;

// Tests the rules of the prepared schema with plain SQL, without going through the record codecs.
// SetUp gives each test its own database and runs Prepare on it with a clock fixed at the start of
// 2024. The tests then insert rows through db() and check which ones the unique indexes refuse,
// which values omitted columns receive, and how text and times are stored and compared. Tests for
// a server that is not configured are skipped before Prepare runs.
class Schema_ : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
    FakeClock clock(Time::FromCivil(2024, 1, 1));
    Prepare(db(), "https://example.org", "test", nullptr, clock);
  }
  const sql::DB& db() { return t_->db(); }
  std::unique_ptr<TestDatabase> t_;
};

TEST_P(Schema_, UniqueIndexesAndConstraints) {
  // A pair of inserts: the first has to succeed in every case, and refused says whether the second
  // must break a unique index.
  struct Case {
    std::string name;
    std::string first, second;  // inserted one after the other
    bool refused;
  };
  // The cases run in order in one database and their rows stay, so a new case needs slugs,
  // stories, names and e-mails that earlier ones did not use. Within a refused pair the other
  // unique values differ, so that just the index under test can object: the story case uses slugs
  // 'c' and 'd' for story 5, and the slug case uses stories 1 and 2 for slug 'a'. The grant pair
  // differs in scope, which shows that scope does not make a grant distinct.
  const std::vector<Case> cases = {
      {"slug per site and language, removed rows too",
       "INSERT INTO articles (site_id, lang, slug, story_id, deleted_at, retired_id) VALUES (1, 'en', 'a', 1, "
       "'2024-01-01 00:00:00', 1)",
       "INSERT INTO articles (site_id, lang, slug, story_id) VALUES (1, 'en', 'a', 2)", true},
      {"same slug in another language", "INSERT INTO articles (site_id, lang, slug, story_id) VALUES (1, 'en', 'b', 3)",
       "INSERT INTO articles (site_id, lang, slug, story_id) VALUES (1, 'de', 'b', 4)", false},
      {"one live version per story and language",
       "INSERT INTO articles (site_id, lang, slug, story_id) VALUES (1, 'en', 'c', 5)",
       "INSERT INTO articles (site_id, lang, slug, story_id) VALUES (1, 'en', 'd', 5)", true},
      {"authors without a user", "INSERT INTO authors (name, slug, bio, social_links) VALUES ('a', 'a', '', '[]')",
       "INSERT INTO authors (name, slug, bio, social_links) VALUES ('b', 'b', '', '[]')", false},
      {"one author per user",
       "INSERT INTO authors (name, slug, bio, social_links, user_id) VALUES ('c', 'c', '', '[]', 7)",
       "INSERT INTO authors (name, slug, bio, social_links, user_id) VALUES ('d', 'd', '', '[]', 7)", true},
      {"users without a reset code", "INSERT INTO users (username, password, email) VALUES ('u1', 'p', 'u1@x')",
       "INSERT INTO users (username, password, email) VALUES ('u2', 'p', 'u2@x')", false},
      {"one reset code",
       "INSERT INTO users (username, password, email, password_reset_code) VALUES ('u3', 'p', 'u3@x', 'h')",
       "INSERT INTO users (username, password, email, password_reset_code) VALUES ('u4', 'p', 'u4@x', 'h')", true},
      {"one e-mail", "INSERT INTO users (username, password, email) VALUES ('u5', 'p', 'same@x')",
       "INSERT INTO users (username, password, email) VALUES ('u6', 'p', 'same@x')", true},
      {"one grant per role and key",
       "INSERT INTO role_permissions (role_id, permission_key, scope) VALUES (99, 'content.read', 'all')",
       "INSERT INTO role_permissions (role_id, permission_key, scope) VALUES (99, 'content.read', 'own')", true},
      {"one marker per name", "INSERT INTO migration_markers (name, applied_at) VALUES ('m', '2024-01-01 00:00:00')",
       "INSERT INTO migration_markers (name, applied_at) VALUES ('m', '2024-01-02 00:00:00')", true},
      {"one site per key",
       "INSERT INTO sites (name, site_key, base_url, default_robots, is_default) VALUES ('s', 'k', 'u', 'index', "
       "false)",
       "INSERT INTO sites (name, site_key, base_url, default_robots, is_default) VALUES ('t', 'k', 'u', 'index', "
       "false)",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Outside the try block, so a failing first insert breaks the test and is not mistaken for the
    // expected refusal.
    db().Exec(tc.first);
    if (!tc.refused) {
      // These pairs show what must coexist, such as several authors with no user_id or several
      // users with no password_reset_code.
      EXPECT_NO_THROW(db().Exec(tc.second));
      continue;
    }
    try {
      db().Exec(tc.second);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      // The kind of error matters: a refusal for another reason, such as a missing required
      // column, fails here. This also exercises the driver's own unique-violation check with a
      // real server error.
      EXPECT_TRUE(IsUniqueViolation(db(), e)) << e.Text();
    }
  }
}

TEST_P(Schema_, ColumnDefaults) {
  db().Exec("INSERT INTO articles (title) VALUES ('t')");
  // There is no WHERE, so this relies on Prepare leaving the articles table empty.
  auto a = db().QueryRow(
      "SELECT is_online, slug, lang, content_revision, edit_revision, source_revision, seo_status FROM articles");
  // Fatal, since the checks below dereference the row.
  ASSERT_TRUE(a);
  EXPECT_FALSE((*a)[0].As<bool>());
  EXPECT_EQ((*a)[1].As<std::string>(), "");
  EXPECT_EQ((*a)[2].As<std::string>(), "");
  // The content and edit revisions start at 1, but the source revision starts at 0.
  EXPECT_EQ((*a)[3].As<int64_t>(), 1);
  EXPECT_EQ((*a)[4].As<int64_t>(), 1);
  EXPECT_EQ((*a)[5].As<int64_t>(), 0);
  EXPECT_EQ((*a)[6].As<std::string>(), "");

  db().Exec("INSERT INTO users (username, password, email) VALUES ('u', 'p', 'e')");
  // Selected by name, so any other user in the table cannot be read by mistake.
  auto u = db().QueryRow("SELECT is_verified, display_name, token_version FROM users WHERE username = 'u'");
  ASSERT_TRUE(u);
  EXPECT_FALSE((*u)[0].As<bool>());
  EXPECT_EQ((*u)[1].As<std::string>(), "");
  EXPECT_EQ((*u)[2].As<int64_t>(), 0);

  db().Exec("INSERT INTO site_languages (site_id, lang) VALUES (1, 'fr')");
  auto l = db().QueryRow("SELECT is_default, enabled, confirmed FROM site_languages WHERE lang = 'fr'");
  ASSERT_TRUE(l);
  EXPECT_FALSE((*l)[0].As<bool>());
  // A language added with just its site and code is enabled, yet neither the default nor
  // confirmed.
  EXPECT_TRUE((*l)[1].As<bool>());
  EXPECT_FALSE((*l)[2].As<bool>());
}

TEST_P(Schema_, SlugsCompareCaseSensitively) {
  db().Exec("INSERT INTO articles (site_id, lang, slug, story_id) VALUES (1, 'en', 'news', 1)");
  // "News" must not find "news". On MariaDB this depends on the collation, and the test database
  // is created with utf8mb4_bin. The second count proves that the row exists, so the zero comes
  // from the letter case alone.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE slug = ?", {"News"}), 0);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE slug = ?", {"news"}), 1);
}

// Times are written in UTC in one form, so SQLite's text comparisons order
// them correctly; rows that older builds wrote with a local offset still read
// as the same instant.
TEST_P(Schema_, TimesAreStoredInUTC) {
  const Time at = Time::FromCivil(2024, 5, 1, 10);
  db().Exec("INSERT INTO articles (title, story_id, published_at) VALUES ('new', 1, ?)", {at});
  // The servers are checked by matching the instant with a bound time; the exact text matters for
  // SQLite, where times are compared as text.
  if (db().dialect() != sql::Dialect::kSQLite) {
    EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM articles WHERE published_at = ?", {at}), 1);
    return;
  }
  // The cast returns the stored characters themselves, so the format and the "+00:00" suffix can
  // be checked.
  auto stored = db().QueryRow("SELECT CAST(published_at AS TEXT) FROM articles WHERE title = 'new'");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].As<std::string>(), "2024-05-01 10:00:00+00:00");

  // 12:00 at +02:00 is 10:00 UTC, the same instant as at. The story differs from the first row's
  // because two live articles of one story and language would be refused.
  db().Exec("INSERT INTO articles (title, story_id, published_at) VALUES ('old', 2, '2024-05-01 12:00:00+02:00')");
  auto old = db().QueryRow("SELECT published_at FROM articles WHERE title = 'old'");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)[0].As<Time>(), at);
}

// Runs every test above once per dialect, with the dialect as the last part of its name.
INSTANTIATE_TEST_SUITE_P(Dialects, Schema_, ::testing::ValuesIn(testing::AllDialects()), testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
