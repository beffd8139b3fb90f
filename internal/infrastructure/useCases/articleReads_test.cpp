// What the article reads cost once a change has left nothing of them kept:
// the statements each sends, on a database server each a round trip. One
// version and the public read read the version with its authors in one
// statement, and so does a page of the list on a database server; SQLite,
// which makes no round trips, reads the page's ids first (a sorted answer
// would carry the page's bodies through its sorter). What else a read sends
// is counted beside it, so that a statement added to any of them shows here.
#include <gtest/gtest.h>

#include <functional>

#include "internal/domain/role/role.h"
#include "internal/infrastructure/markdown/converter.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/useCases/GetArticleUseCase.h"
#include "internal/infrastructure/useCases/ListArticlesUseCase.h"
#include "internal/infrastructure/useCases/publicArticleUseCases.h"
#include "internal/infrastructure/useCases/testsupport/articles.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace article = domain::article;
namespace repos = persistence::repositories;
namespace rt = persistence::repositories::testsupport;
namespace sql = platform::sql;
using testsupport::CallerWith;
using testsupport::LanguageRow;

constexpr int kVersions = 60;

// Sixty published versions of one site, each credited to Ben, then Ann; the
// reads run on a pool of their own, whose statements are counted.
class ArticleReadStatementsTest : public rt::StoreTest {
 protected:
  void SetUp() override {
    rt::StoreTest::SetUp();
    if (IsSkipped()) return;
    auto writer = repos::NewArticleListingRepository(db());
    owner = rt::InsertUser(db(), "owner");
    reader = CallerWith(owner, {{"content.read", "all"}});
    ann = rt::InsertAuthor(db(), "Ann", "ann");
    ben = rt::InsertAuthor(db(), "Ben", "ben");
    site = rt::InsertSite(db(), "home");
    repos::NewLocalizationRepository(db())->Replace(ctx(), site, {LanguageRow("en", true)});
    for (int i = 0; i < kVersions; ++i) {
      rt::VersionSpec v;
      v.title = "Version " + std::to_string(i);
      v.slug = "version-" + std::to_string(i);
      v.siteID = site;
      v.createdBy = owner;
      v.authorIDs = {ben, ann};
      rt::CreateVersion(*writer, v);
    }
    db().Exec("UPDATE articles SET is_online = ?, published_at = ?", {true, platform::timeutil::Now()});
    probe = std::make_shared<sql::testsupport::Probe>();
    const sql::DB counted = database().OpenCounted(probe);
    articles = repos::NewArticleListingRepository(counted);
    sites = repos::NewSiteRepository(counted);
    languages = repos::NewLocalizationRepository(counted);
  }

  // The statements read sends after a change made on another pool (as by
  // another process), which leaves nothing of it kept.
  int statementsOf(const std::function<void()>& read) {
    db().Exec("UPDATE sites SET updated_at = ? WHERE id = ?", {platform::timeutil::Now(), site});
    const int before = probe->Sent();
    read();
    return probe->Sent() - before;
  }

  ArticleListQuery listQuery(int64_t page) const {
    ArticleListQuery q;
    q.Format = std::string(article::kBodyFormatHTML);
    q.Caller = reader;
    q.Page = page;
    q.Size = 25;
    q.Sort = article::Sort{"updated_at", "desc"};
    return q;
  }

  // The ids of the list's page as one plain statement orders them.
  std::vector<uint32_t> pageIDs(int64_t page) const {
    std::vector<uint32_t> ids;
    for (auto rows = db().Query(
             "SELECT id FROM articles WHERE deleted_at IS NULL ORDER BY updated_at DESC, id DESC LIMIT 25 OFFSET ?",
             {(page - 1) * 25});
         rows.Next();) {
      ids.push_back(rows[0].As<uint32_t>());
    }
    return ids;
  }

  void expectCredits(const article::Article& v) const {
    ASSERT_EQ(v.Authors.size(), 2u) << v.ID;
    EXPECT_EQ(v.Authors[0].ID, ben) << v.ID;
    EXPECT_EQ(v.Authors[0].Name, "Ben") << v.ID;
    EXPECT_EQ(v.Authors[1].ID, ann) << v.ID;
  }

  std::shared_ptr<sql::testsupport::Probe> probe;
  std::shared_ptr<repos::ArticleListingRepository> articles;
  std::shared_ptr<repos::SiteRepository> sites;
  std::shared_ptr<repos::LocalizationRepository> languages;
  std::shared_ptr<markdown::Converter> converter = std::make_shared<markdown::Converter>();
  uint32_t owner = 0, ann = 0, ben = 0, site = 0;
  // The owner, who reads every version.
  domain::access::ContentCaller reader;
};

TEST_P(ArticleReadStatementsTest, EachReadSendsWhatItNeedsOnce) {
  ListArticlesUseCase list(articles, converter, sites, languages, nullptr);
  GetArticleUseCase get(articles, converter);
  DescribeArticleUseCase describe(articles, languages);
  ResolvePublicArticleUseCase pub(articles, sites, languages, converter);
  const uint32_t one = pageIDs(1).front();

  ArticleListPage third, pastTheEnd, online;
  article::Article got;
  PublicArticle published;
  // SQLite reads a page's ids first.
  const int ids = dialect() == sql::Dialect::kSQLite ? 1 : 0;
  struct Case {
    std::string read;
    std::function<void()> run;
    int statements;
  };
  const Case cases[] = {
      // The counts (one statement), then the page with its rows and their
      // authors: the page's total is the counts' sum.
      {"the list's third page", [&] { third = list.ListArticlesPage(ctx(), listQuery(3)); }, 2 + ids},
      // SQLite finds no ids and reads no versions.
      {"a page past the end", [&] { pastTheEnd = list.ListArticlesPage(ctx(), listQuery(4)); }, 2},
      // A status narrows the page beyond the counts: its total is counted.
      {"a page of one status",
       [&] {
         auto q = listQuery(1);
         q.Status = std::string(article::kStatusOnline);
         online = list.ListArticlesPage(ctx(), q);
       },
       3 + ids},
      // The version with its authors, then its site's languages and its
      // story's versions.
      {"one version",
       [&] {
         got = get.GetArticle(ctx(), one, "html", reader);
         describe.Describe(ctx(), reader, got);
       },
       3},
      // The site, the version with its authors, the site's languages, the
      // story's versions.
      {"the public read", [&] { published = pub.ByLangSlug(ctx(), "home", "en", got.Slug, "html"); }, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(statementsOf(c.run), c.statements) << c.read;

  const std::vector<uint32_t> expected = pageIDs(3);
  ASSERT_EQ(third.Items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(third.Items[i].ID, expected[i]) << i;
    expectCredits(third.Items[i]);
  }
  EXPECT_EQ(third.Total, kVersions);
  EXPECT_TRUE(pastTheEnd.Items.empty());
  EXPECT_EQ(pastTheEnd.Total, kVersions);
  EXPECT_EQ(online.Items.size(), 25u);
  EXPECT_EQ(online.Total, kVersions);
  EXPECT_EQ(got.ID, one);
  expectCredits(got);
  EXPECT_EQ(published.Article.ID, one);
  expectCredits(published.Article);
}

// A scheduled version names who scheduled it, read apart: the users are no
// part of the reads of versions without a schedule, whose kept answers a
// change of an account then leaves alone.
TEST_P(ArticleReadStatementsTest, ASchedulersNameIsOneStatementMore) {
  const uint32_t one = pageIDs(1).front();
  db().Exec("UPDATE articles SET schedule_publish_at = ?, schedule_by = ?, schedule_at = ? WHERE id = ?",
            {platform::timeutil::Now(), owner, platform::timeutil::Now(), one});
  article::Article got;
  EXPECT_EQ(statementsOf([&] { got = articles->Get(ctx(), one); }), 2);
  ASSERT_TRUE(got.Schedule);
  EXPECT_EQ(got.Schedule->ScheduledBy.Name, "owner");
  expectCredits(got);
  article::Filters f;
  f.Page = 1;
  f.Size = 25;
  f.KnownTotal = kVersions;
  article::PageResult page;
  EXPECT_EQ(statementsOf([&] { page = articles->FindPage(ctx(), f); }), dialect() == sql::Dialect::kSQLite ? 3 : 2);
  ASSERT_EQ(page.Items.size(), 25u);
  for (const auto& v : page.Items) expectCredits(v);
}

// A kept answer is kept under the tables its statements read, which only
// SQLite names: the statement that joins the credits and the authors to the
// versions names them all, so that an author's change is a change of what
// was read, and an account's (no part of a version without a schedule) is
// not.
TEST_P(ArticleReadStatementsTest, TheVersionsReadIsKeptUnderEveryTableItJoins) {
  if (dialect() != sql::Dialect::kSQLite) GTEST_SKIP() << "only SQLite names the tables a statement reads";
  auto store = repos::NewArticleListingRepository(db());
  const uint32_t one = pageIDs(1).front();
  article::Filters page;
  page.Page = 3;
  page.Size = 25;
  page.KnownTotal = kVersions;
  const std::pair<std::string, std::function<void(const platform::context::Context&)>> reads[] = {
      {"one version", [&](const auto& c) { store->Get(c, one); }},
      {"a page", [&](const auto& c) { store->FindPage(c, page); }},
      {"by address", [&](const auto& c) { store->GetByLangSlug(c, site, "en", "version-0"); }},
  };
  int n = 0;
  for (const auto& [name, read] : reads) {
    sql::TableSet tables = 0;
    uint64_t stamp = 0;
    {
      sql::ConnectionScope scope(ctx());
      stamp = store->Stamp(scope.Context())->Value;
      read(scope.Context());
      tables = sql::ConnectionScope::TablesRead(scope.Context());
    }
    db().Exec("UPDATE users SET display_name = ? WHERE id = ?", {"Owner " + std::to_string(++n), owner});
    store->Stamp(ctx());
    EXPECT_LE(store->LastChange(tables), stamp) << name << ": an account changed";
    db().Exec("UPDATE authors SET bio = ? WHERE id = ?", {"Bio " + std::to_string(n), ann});
    store->Stamp(ctx());
    EXPECT_GT(store->LastChange(tables), stamp) << name << ": an author changed";
  }
}

KESTRUNE_STORE_TEST_DIALECTS(ArticleReadStatementsTest);

}  // namespace
}  // namespace kestrune::infrastructure::useCases
