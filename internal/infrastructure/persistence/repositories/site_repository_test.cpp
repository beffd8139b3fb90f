/*
 * Runs the site store against a migrated database on each dialect and checks what its callers can
 * observe: order and counts, paging, the single default flag, deletion that moves articles, row
 * locks and image references. Each test starts from emptied content tables and builds its sites
 * and articles through the two stores. Plain SQL sets or reads columns directly, such as a NULL
 * template or an article's site_id. The tests of races and locks open further pools on the same
 * database, since a session is not blocked by its own row locks.
 */
#include "internal/infrastructure/persistence/repositories/site_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"
#include "internal/infrastructure/persistence/repositories/transactor.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
using testsupport::ExpectError;

// Both stores work on the pool of db(), so a site or article written through one is at once
// visible to the other and to the plain SQL in the tests.
class SiteStoreTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // A skip raised in the base SetUp only leaves that function. Without this check the next line
    // would dereference a database that was never created.
    if (IsSkipped()) return;
    // Migration seeds a default site. Removing it lets the tests expect exact totals and decide
    // themselves which site holds the flag.
    database().ClearContent();
    sites = std::make_unique<SiteRepository>(db());
    articles = std::make_unique<ArticleRepository>(db());
  }

  // Returns the site as Create reports it, with the ID the later calls need. The template uses a
  // hyphen where the built-in default has a bar, so a stored template can be told from the
  // fallback.
  site::Site makeSite(const std::string& key, const std::string& name, bool isDefault = false) {
    site::Site s;
    s.Key = key;
    s.Name = name;
    s.BaseURL = "https://" + key + ".example.test";
    s.DefaultRobots = "index,follow";
    s.IsDefault = isDefault;
    s.TimeZone = "Europe/Paris";
    s.TitleTemplate = "%title% - %site%";
    return sites->Create(ctx(), s);
  }

  uint32_t makeArticle(uint32_t siteID, const std::string& slug) {
    article::Article a;
    a.Title = "Title " + slug;
    a.Slug = slug;
    a.SiteID = siteID;
    a.Lang = "en";
    return articles->Create(ctx(), a).ID;
  }

  // Reads the first column of the first row without checking that there is one, so the query must
  // always yield a row, as COUNT(*) does.
  int64_t count(const std::string& query, std::initializer_list<sql::Value> args = {}) {
    auto row = db().QueryRow(query, args);
    return (*row)[0].As<int64_t>();
  }

  std::unique_ptr<SiteRepository> sites;
  std::unique_ptr<ArticleRepository> articles;
};

TEST_P(SiteStoreTest, ListPutsTheDefaultFirstThenNamesIgnoringCaseWithLiveArticleCounts) {
  auto beta = makeSite("beta", "beta");
  auto alpha = makeSite("alpha", "Alpha");
  auto eclair = makeSite("eclair", "Éclair");
  auto zeta = makeSite("zeta", "Zeta", true);
  makeArticle(alpha.ID, "one");
  makeArticle(alpha.ID, "two");
  // The only article of beta is deleted again, so its expected count of 0 shows that trashed
  // articles are left out.
  uint32_t gone = makeArticle(beta.ID, "three");
  articles->Delete(ctx(), gone);

  auto list = sites->List(ctx());
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& s : list) keys.push_back(s.Key);
  // "éclair" sorts after the ASCII names by code point once lower-cased.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "beta", "eclair"}));
  EXPECT_EQ(list[1].ArticleCount, 2);
  EXPECT_EQ(list[2].ArticleCount, 0);
  EXPECT_EQ(sites->Get(ctx(), alpha.ID).ArticleCount, 2);
  EXPECT_EQ(list[0].TimeZone, "Europe/Paris");
  (void)eclair;
}

TEST_P(SiteStoreTest, AnUncountedReadByKeyIsTheSameSiteWithoutItsCount) {
  auto alpha = makeSite("alpha", "Alpha");
  makeArticle(alpha.ID, "one");
  site::Site counted = sites->GetByKey(ctx(), "alpha");
  site::Site uncounted = sites->GetByKeyUncounted(ctx(), "alpha");
  EXPECT_EQ(counted.ArticleCount, 1);
  EXPECT_EQ(uncounted.ArticleCount, 0);
  // With the one intended difference levelled out, comparing the whole objects covers all the
  // fields that equality looks at.
  counted.ArticleCount = 0;
  EXPECT_EQ(uncounted, counted);
  ExpectError([&] { sites->GetByKeyUncounted(ctx(), "missing"); }, site::ErrSiteNotFound);
}

TEST_P(SiteStoreTest, EmptyStoredTemplateAndZoneReadAsTheDefaults) {
  auto s = makeSite("plain", "Plain");
  db().Exec("UPDATE sites SET title_template = '', time_zone = '' WHERE id = ?", {s.ID});
  auto got = sites->Get(ctx(), s.ID);
  EXPECT_EQ(got.TitleTemplate, "%title% | %site%");
  EXPECT_EQ(got.TimeZone, "UTC");
  // NULL and the empty string both have to fall back to the default template. This half also goes
  // through the lookup by key instead of by ID.
  db().Exec("UPDATE sites SET title_template = NULL WHERE id = ?", {s.ID});
  EXPECT_EQ(sites->GetByKey(ctx(), "plain").TitleTemplate, "%title% | %site%");
}

TEST_P(SiteStoreTest, FindSearchesFoldedNameKeyAndAddressAndPagesInMemory) {
  makeSite("news", "Crème Brûlée");
  makeSite("blog", "Blog");
  makeSite("shop", "Shop");
  // Keys are listed in name order: Blog, Crème Brûlée, Shop. The total counts all matches before
  // paging, so page 2 of size 2 holds only the third site while the total stays 3. The huge page
  // number is 2^62; skipping (2^62 - 1) * 4 rows gives 2^64 - 4, which does not fit in int64_t,
  // and the result must still be an empty page.
  struct Case {
    std::string q;
    int64_t page, size;
    std::vector<std::string> keys;
    int64_t total;
  } cases[] = {
      {"   ", 0, 0, {"blog", "news", "shop"}, 3},  // blanks match everything, size 0 is one page
      {" creme brulee ", 1, 10, {"news"}, 1},      // accents and case folded
      {"BLOG", 1, 10, {"blog"}, 1},                // the key
      {"shop.example", 1, 10, {"shop"}, 1},        // the base address
      {"", 0, 2, {"blog", "news"}, 3},             // page 0 is the first page
      {"", 2, 2, {"shop"}, 3},
      {"", 3, 2, {}, 3},                    // past the end
      {"", 4611686018427387904, 4, {}, 3},  // an offset that would overflow
      {"nothing", 1, 10, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = sites->Find(ctx(), site::ListQuery{c.q, c.page, c.size});
    std::vector<std::string> keys;
    for (const auto& s : page.Items) keys.push_back(s.Key);
    EXPECT_EQ(keys, c.keys) << "q=" << c.q << " page=" << c.page;
    EXPECT_EQ(page.Total, c.total) << "q=" << c.q;
  }
}

TEST_P(SiteStoreTest, CreateKeepsOneDefaultAndRefusesATakenKey) {
  auto first = makeSite("first", "First", true);
  auto second = makeSite("second", "Second", true);
  EXPECT_FALSE(sites->Get(ctx(), first.ID).IsDefault);
  EXPECT_TRUE(second.IsDefault);
  EXPECT_EQ(second.ArticleCount, 0);
  EXPECT_EQ(sites->GetDefault(ctx()).ID, second.ID);

  // The refused site also asks for the default flag. Had the flag been taken from the second site
  // and kept that way, GetDefault below would find no site.
  ExpectError([&] { makeSite("first", "Again", true); }, site::ErrSiteKeyExists);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sites"), 2);
  // The refused default left the flags alone.
  EXPECT_EQ(sites->GetDefault(ctx()).ID, second.ID);
}

TEST_P(SiteStoreTest, SetDefaultMovesTheFlagAndLeavesItOnAMissingTarget) {
  auto a = makeSite("a-site", "A", true);
  auto b = makeSite("b-site", "B");
  EXPECT_TRUE(sites->SetDefault(ctx(), b.ID).IsDefault);
  EXPECT_FALSE(sites->Get(ctx(), a.ID).IsDefault);
  ExpectError([&] { sites->SetDefault(ctx(), b.ID + 100); }, site::ErrSiteNotFound);
  EXPECT_EQ(sites->GetDefault(ctx()).ID, b.ID);
  // With no flagged row left, GetDefault must report an error and not pick some other site.
  db().Exec("UPDATE sites SET is_default = ?", {false});
  ExpectError([&] { sites->GetDefault(ctx()); }, site::ErrSiteNotFound);
}

// One writer moves the flag among three existing sites while the other keeps creating new default
// sites. The reader meanwhile counts flagged rows, so a moment with none or with two that becomes
// visible between commits raises wrongCounts.
TEST_P(SiteStoreTest, OnlyOneDefaultSiteWhileDefaultsMoveConcurrently) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(makeSite("site-" + std::to_string(i), "S", i == 0).ID);
  std::atomic<bool> done{false};
  std::atomic<int> wrongCounts{0};
  // Each thread gets its own pool, so the three work on separate connections as separate processes
  // would.
  sql::DB readerPool = database().Open();
  sql::DB writerPools[] = {database().Open(), database().Open()};
  std::thread reader([&] {
    while (!done) {
      auto row = readerPool.QueryRow("SELECT COUNT(*) FROM sites WHERE is_default = ?", {true});
      if ((*row)[0].As<int64_t>() != 1) ++wrongCounts;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      SiteRepository own(writerPools[w]);
      for (int i = 0; i < 15; ++i) {
        try {
          if (w == 0) {
            own.SetDefault(ctx(), ids[static_cast<size_t>(i) % ids.size()]);
          } else {
            site::Site s;
            // The number keeps each key distinct, so a taken key cannot be the cause of a counted
            // failure.
            s.Key = "new-" + std::to_string(i);
            s.Name = "New";
            s.BaseURL = "https://n.example.test";
            s.DefaultRobots = "index";
            s.IsDefault = true;
            own.Create(ctx(), s);
          }
        } catch (const errors::Error&) {
          // Counted here because an exception leaving a thread function would end the whole test
          // process.
          ++failures;
        }
      }
    });
  }
  // The writers finish before done is set, so the reader samples during all of their work. All
  // threads are joined before the locals they capture by reference go away.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrongCounts.load(), 0);
  // Checks the final state too, which the reader may not have sampled after the last commit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sites WHERE is_default = ?", {true}), 1);
}

TEST_P(SiteStoreTest, UpdateWritesTheTenColumnsButNeverTheKeyOrTheFlag) {
  auto s = makeSite("fixed", "Before", true);
  // Starting from the stored site keeps its ID, which selects the row to update. The changed key
  // and the cleared flag below are there to be ignored.
  site::Site change = s;
  change.Name = "After";
  change.Key = "other";
  change.IsDefault = false;
  change.Locale = "fr-FR";
  change.PublicURLPattern = "https://x.example.test/{lang}/{slug}";
  change.DefaultSocialImageID = 7;
  auto got = sites->Update(ctx(), change);
  EXPECT_EQ(got.Name, "After");
  EXPECT_EQ(got.Key, "fixed");
  EXPECT_TRUE(got.IsDefault);
  EXPECT_EQ(got.Locale, std::optional<std::string>("fr-FR"));
  EXPECT_EQ(got.DefaultSocialImageID, std::optional<uint32_t>(7));
  change.ID = s.ID + 50;
  ExpectError([&] { sites->Update(ctx(), change); }, site::ErrSiteNotFound);
}

TEST_P(SiteStoreTest, DeleteMovingArticles) {
  auto home = makeSite("home", "Home", true);
  auto away = makeSite("away", "Away");
  auto dest = makeSite("dest", "Destination");
  uint32_t live = makeArticle(away.ID, "live");
  uint32_t trashed = makeArticle(away.ID, "trashed");
  articles->Delete(ctx(), trashed);
  // Gives both articles a known state before the move. Afterwards the status must be empty and the
  // version 4 + 1 = 5.
  db().Exec("UPDATE articles SET seo_status = 'ready', seo_version = 4");

  // Run before the successful deletion, while away still exists. The cases are the default site, a
  // live article with nowhere to go, a missing destination and a missing site.
  struct Case {
    uint32_t site;
    std::optional<uint32_t> destination;
    const errors::Error* want;
  } refused[] = {
      {home.ID, std::nullopt, &site::ErrDeleteDefaultSite},
      {away.ID, std::nullopt, &site::ErrSiteHasArticles},
      {away.ID, dest.ID + 99, &site::ErrSiteNotFound},
      {dest.ID + 98, std::nullopt, &site::ErrSiteNotFound},
  };
  for (const auto& c : refused) {
    ExpectError([&] { sites->DeleteMovingArticles(ctx(), c.site, c.destination); }, *c.want);
  }
  // All three sites are still there, so no refusal deleted anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sites"), 3);

  sites->DeleteMovingArticles(ctx(), away.ID, dest.ID);
  ExpectError([&] { sites->Get(ctx(), away.ID); }, site::ErrSiteNotFound);
  // The trashed article moves along with the live one when a destination is given.
  for (uint32_t id : {live, trashed}) {
    auto row = db().QueryRow("SELECT site_id, seo_status, seo_version FROM articles WHERE id = ?", {id});
    EXPECT_EQ((*row)[0].As<uint32_t>(), dest.ID);
    EXPECT_EQ((*row)[1].As<std::string>(), "");
    EXPECT_EQ((*row)[2].As<uint32_t>(), 5u);
  }

  // Without live articles and without a destination the site goes; a
  // trashed article keeps pointing at it.
  auto empty = makeSite("empty", "Empty");
  uint32_t left = makeArticle(empty.ID, "left");
  articles->Delete(ctx(), left);
  sites->DeleteMovingArticles(ctx(), empty.ID, std::nullopt);
  auto row = db().QueryRow("SELECT site_id FROM articles WHERE id = ?", {left});
  EXPECT_EQ((*row)[0].As<uint32_t>(), empty.ID);
}

TEST_P(SiteStoreTest, TryLockSitesRefusesAtOnceWhileAnotherTransactionHoldsTheRow) {
  auto a = makeSite("lock-a", "A");
  auto b = makeSite("lock-b", "B");
  Transactor transactor(db());
  // Out of order and with b twice: the call has to cope with both.
  std::vector<uint32_t> ids{b.ID, a.ID, b.ID};
  transactor.Run(ctx(), [&](const domain::transaction::Repositories& r) { r.Sites.TryLockSites(ctx(), ids); });
  EXPECT_EQ(ids, (std::vector<uint32_t>{b.ID, a.ID, b.ID})) << "the caller's list is left as it was";
  // An empty list is accepted and raises no error.
  transactor.Run(ctx(), [&](const domain::transaction::Repositories& r) { r.Sites.TryLockSites(ctx(), {}); });
  ExpectError(
      [&] {
        transactor.Run(ctx(), [&](const domain::transaction::Repositories& r) {
          // One missing ID is enough to refuse the whole list, even though a exists.
          r.Sites.TryLockSites(ctx(), {a.ID, b.ID + 9});
        });
      },
      site::ErrSiteNotFound);
  if (dialect() == sql::Dialect::kSQLite) return;  // no row locks to hold

  sql::DB other = database().Open();
  // The row lock belongs to this transaction and lasts until Rollback below, so the holder must
  // stay open across the refused attempt.
  sql::Tx holder = other.Begin();
  lockSite(holder.db(), b.ID);
  // Returning at all while the holder keeps its lock shows that nothing waited.
  ExpectError(
      [&] {
        transactor.Run(ctx(), [&](const domain::transaction::Repositories& r) { r.Sites.TryLockSites(ctx(), {b.ID}); });
      },
      domain::transaction::ErrLockTimeout);
  holder.Rollback();
  // The same call succeeds once the row is free, which ties the refusal above to the held lock.
  transactor.Run(ctx(), [&](const domain::transaction::Repositories& r) { r.Sites.TryLockSites(ctx(), {b.ID}); });
}

TEST_P(SiteStoreTest, ImageReferencesClearRestoreAndRepoint) {
  std::vector<site::Site> all;
  for (int i = 0; i < 3; ++i) {
    site::Site s = makeSite("img-" + std::to_string(i), "I");
    // Sites 0 and 1 use image 40 and site 2 uses image 41.
    s.DefaultSocialImageID = i < 2 ? 40u : 41u;
    all.push_back(sites->Update(ctx(), s));
  }
  auto cleared = sites->ClearImage(ctx(), 40);
  EXPECT_EQ(cleared, (std::vector<uint32_t>{all[0].ID, all[1].ID}));
  EXPECT_FALSE(sites->Get(ctx(), all[0].ID).DefaultSocialImageID.has_value());
  EXPECT_TRUE(sites->ClearImage(ctx(), 99).empty());
  // A site given another image meanwhile keeps it.
  site::Site changed = sites->Get(ctx(), all[1].ID);
  changed.DefaultSocialImageID = 42u;
  sites->Update(ctx(), changed);
  // Both cleared sites are passed, but site 1 now has image 42, so only site 0 gets image 40 back
  // and is reported.
  EXPECT_EQ(sites->AssignImage(ctx(), cleared, 40), std::vector<uint32_t>{all[0].ID});
  EXPECT_TRUE(sites->AssignImage(ctx(), {}, 40).empty());
  EXPECT_EQ(sites->Get(ctx(), all[1].ID).DefaultSocialImageID, std::optional<uint32_t>(42));
  // The saved copy of site 1 still carries image 40, so writing it back restores the starting
  // state of 40, 40 and 41 that the loop checks.
  sites->Update(ctx(), all[1]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sites->Get(ctx(), all[static_cast<size_t>(i)].ID).DefaultSocialImageID,
              all[static_cast<size_t>(i)].DefaultSocialImageID);
  }
  EXPECT_EQ(sites->RepointImage(ctx(), {}, 50), 0);
  // Two sites with image 40 and one with 41 give 3 changed rows. That also shows the call with an
  // empty list changed none of them.
  EXPECT_EQ(sites->RepointImage(ctx(), {40, 41}, 50), 3);
  EXPECT_EQ(sites->Get(ctx(), all[2].ID).DefaultSocialImageID, std::optional<uint32_t>(50));
}

// Instantiates the suite for the dialects; without it the parameterised tests above would have no
// parameter to run with.
KESTRUNE_STORE_TEST_DIALECTS(SiteStoreTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
