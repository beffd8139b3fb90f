/*
 * Checks how stored SEO summaries become stale and get refreshed. The tests read stale versions
 * with StaleSEO, build records carrying the SEOVersion that was read, and hand them to StoreSEO,
 * which accepts a record only while the row still has that version. Edits and MarkSiteSEOStale
 * come between reading and storing to show that outdated summaries are dropped.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

class ArticleSEOTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // A skipped test must not go on to use the database.
    if (IsSkipped()) return;
    database().ClearContent();
    store = std::make_unique<ArticleRepository>(db());
    siteA = testsupport::InsertSite(db(), "seo-a");
    siteB = testsupport::InsertSite(db(), "seo-b");
  }

  uint32_t make(const std::string& slug, uint32_t site, const std::string& lang = "en") {
    testsupport::VersionSpec v;
    v.slug = slug;
    v.siteID = site;
    v.lang = lang;
    return testsupport::CreateVersion(*store, v).ID;
  }

  static std::vector<uint32_t> ids(const std::vector<article::Article>& items) {
    std::vector<uint32_t> out;
    for (const auto& a : items) out.push_back(a.ID);
    return out;
  }

  // The summaries of every stale version, computed from what was read.
  std::vector<article::SEORecord> computeAll(const std::string& status) {
    std::vector<article::SEORecord> out;
    // Takes SEOVersion from the same read as the id, as a refresh would; the fixed suggestion
    // count of 2 is what the tests look for afterwards.
    for (const auto& a : store->StaleSEO(ctx(), 0, 100)) out.push_back({a.ID, a.SEOVersion, {status, 2}});
    return out;
  }

  std::unique_ptr<ArticleRepository> store;
  uint32_t siteA = 0, siteB = 0;
};

TEST_P(ArticleSEOTest, StaleVersionsInBatchesAfterTheCursor) {
  uint32_t a = make("a", siteA);
  uint32_t b = make("b", siteB, "fr");
  uint32_t c = make("c", siteA, "de");
  uint32_t gone = make("gone", siteA);
  store->Delete(ctx(), gone);
  // The deleted version is left out; the other three come in id order regardless of site and
  // language.
  EXPECT_EQ(ids(store->StaleSEO(ctx(), 0, 100)), (std::vector<uint32_t>{a, b, c}));
  EXPECT_EQ(ids(store->StaleSEO(ctx(), 0, 2)), (std::vector<uint32_t>{a, b}));
  // The cursor is exclusive: after b only c is left, although the limit allows two.
  EXPECT_EQ(ids(store->StaleSEO(ctx(), b, 2)), (std::vector<uint32_t>{c}));
  EXPECT_TRUE(store->StaleSEO(ctx(), c, 2).empty());
  EXPECT_TRUE(store->StaleSEO(ctx(), 0, 100).front().Authors.empty());
}

TEST_P(ArticleSEOTest, StoreAcceptsOnlySummariesOfTheCurrentVersion) {
  uint32_t a = make("a", siteA);
  uint32_t b = make("b", siteA);
  // Must be computed before the edit below, so that the record of b carries an outdated version
  // while that of a is still current.
  auto records = computeAll("ready");
  article::Update edit;
  edit.Title = "Edited after the check read it";
  store->Update(ctx(), b, edit);
  store->StoreSEO(ctx(), records);
  EXPECT_EQ(store->Get(ctx(), a).SEO, (article::SEOSummary{"ready", 2}));
  EXPECT_TRUE(store->Get(ctx(), b).SEO.Stale());
  EXPECT_EQ(ids(store->StaleSEO(ctx(), 0, 100)), std::vector<uint32_t>{b});
  auto stamp = store->Get(ctx(), a).UpdatedAt;
  // An empty list is accepted and leaves the rows alone, as the unchanged timestamp shows.
  EXPECT_NO_THROW(store->StoreSEO(ctx(), {}));
  EXPECT_EQ(store->Get(ctx(), a).UpdatedAt, stamp);
}

TEST_P(ArticleSEOTest, MarkSiteStaleRefusesOlderSummaries) {
  uint32_t a = make("a", siteA);
  uint32_t b = make("b", siteB);
  store->StoreSEO(ctx(), computeAll("ready"));
  ASSERT_TRUE(store->StaleSEO(ctx(), 0, 100).empty());
  // Captures the SEOVersion of a before the site is marked; the mark moves it on, so this record
  // must be refused later.
  std::vector<article::SEORecord> before{{a, store->Get(ctx(), a).SEOVersion, {"hidden", 0}}};
  auto stamp = store->Get(ctx(), a).UpdatedAt;
  store->MarkSiteSEOStale(ctx(), siteA);
  EXPECT_EQ(ids(store->StaleSEO(ctx(), 0, 100)), std::vector<uint32_t>{a});
  // Resetting the summary is not an edit, so UpdatedAt stays.
  EXPECT_EQ(store->Get(ctx(), a).UpdatedAt, stamp);
  store->StoreSEO(ctx(), before);
  EXPECT_TRUE(store->Get(ctx(), a).SEO.Stale());
  // Site B was not marked, so its summary survives.
  EXPECT_EQ(store->Get(ctx(), b).SEO.Status, "ready");
}

KESTRUNE_STORE_TEST_DIALECTS(ArticleSEOTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
