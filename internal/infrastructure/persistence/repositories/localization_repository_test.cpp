/*
 * Checks the language store on each dialect: which rows a replacement touches, which sites count
 * as confirmed and how versions are counted. Writes are detected through updated_at, which a test
 * first sets far into the past, so a row that was rewritten stands out by its newer time.
 */
#include "internal/infrastructure/persistence/repositories/localization_repository.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
using platform::timeutil::Time;
using Row = localization::Row;

class LocalizationStoreTest : public testsupport::StoreTest {
 protected:
  // The base SetUp may skip the test, but that returns only from the base method. The check stops
  // this one from going on to use the database.
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    if (IsSkipped()) return;
    database().ClearContent();
    store = std::make_unique<LocalizationRepository>(db());
    site = testsupport::InsertSite(db(), "languages");
  }

  // The stored rows with their update times, by tag.
  std::map<std::string, Time> stamps() {
    std::map<std::string, Time> out;
    for (auto r = db().Query("SELECT lang, updated_at FROM site_languages WHERE site_id = ?", {site}); r.Next();) {
      out[r[0].As<std::string>()] = r[1].As<Time>();
    }
    return out;
  }
  // Without this, a rewrite right after the first write could carry the same time and go
  // unnoticed.
  void age() { db().Exec("UPDATE site_languages SET updated_at = ?", {Time::FromCivil(2001, 1, 1)}); }

  std::unique_ptr<LocalizationRepository> store;
  uint32_t site = 0;
};

TEST_P(LocalizationStoreTest, ReplaceWritesOnlyWhatDiffers) {
  std::vector<Row> start{{"en", true, true, true, std::nullopt},
                         {"fr", false, true, false, "fr_FR"},
                         {"de", false, true, false, std::nullopt}};
  store->Replace(ctx(), site, start);
  EXPECT_EQ(store->Rows(ctx(), site), (std::vector<Row>{start[2], start[0], start[1]}));  // by tag
  age();

  // The same rows again: all three compare equal in save, so no update time may move.
  store->Replace(ctx(), site, start);
  for (const auto& [tag, t] : stamps()) EXPECT_EQ(t, Time::FromCivil(2001, 1, 1)) << tag << " was rewritten";

  std::vector<Row> next{{"en", true, true, true, std::nullopt},
                        {"fr", false, false, false, "fr_FR"},        // disabled
                        {"it", false, false, false, std::nullopt}};  // arrives disabled
  // One replacement takes all four paths: en is equal and keeps its old time, fr differs and is
  // updated, it is inserted, and de is deleted.
  store->Replace(ctx(), site, next);
  auto rows = store->Rows(ctx(), site);
  EXPECT_EQ(rows, (std::vector<Row>{next[0], next[1], next[2]}));
  auto t = stamps();
  EXPECT_FALSE(t.contains("de"));
  EXPECT_EQ(t["en"], Time::FromCivil(2001, 1, 1));
  EXPECT_GT(t["fr"], Time::FromCivil(2001, 1, 1));

  // A removed tag goes before the new rows are written, so a default can
  // move to a new tag in one replacement.
  store->Replace(ctx(), site, {{"es", true, true, true, std::nullopt}});
  EXPECT_EQ(store->Rows(ctx(), site), (std::vector<Row>{{"es", true, true, true, std::nullopt}}));
}

TEST_P(LocalizationStoreTest, ConfirmedSitesAndSetup) {
  uint32_t unconfirmedDefault = testsupport::InsertSite(db(), "unconfirmed");
  uint32_t confirmedOther = testsupport::InsertSite(db(), "confirmed-other");
  store->Replace(ctx(), site, {{"en", true, true, true, std::nullopt}});
  store->Replace(ctx(), unconfirmedDefault, {{"en", true, true, false, std::nullopt}, {"fr", false, true, false, {}}});
  // This site has a default row and a confirmed row, but they are two different rows, so it must
  // not be listed.
  store->Replace(ctx(), confirmedOther, {{"en", true, true, false, std::nullopt}, {"fr", false, true, true, {}}});
  EXPECT_EQ(store->ConfirmedSites(ctx()), (std::map<uint32_t, bool>{{site, true}}));

  // Both rows of this site are unconfirmed, so the setup removes them and de is left alone.
  store->ConfirmSetup(ctx(), unconfirmedDefault, "de");
  EXPECT_EQ(store->Rows(ctx(), unconfirmedDefault), (std::vector<Row>{{"de", true, true, true, std::nullopt}}));
  EXPECT_TRUE(store->ConfirmedSites(ctx()).contains(unconfirmedDefault));
  // A confirmed row of the tag stays and the insert is refused.
  EXPECT_THROW(store->ConfirmSetup(ctx(), confirmedOther, "fr"), errors::Error);
}

TEST_P(LocalizationStoreTest, VersionCountsPerLanguage) {
  ArticleRepository articles(db());
  // Creates a version in the fixture's site and returns its id, for the calls below that publish
  // or delete it.
  auto make = [&](const std::string& slug, const std::string& lang) {
    testsupport::VersionSpec v;
    v.slug = slug;
    v.siteID = site;
    v.lang = lang;
    return testsupport::CreateVersion(articles, v).ID;
  };
  uint32_t en1 = make("one", "en");
  make("two", "en");
  uint32_t fr = make("three", "fr");
  // A version without a language must be counted under the empty tag and not dropped.
  make("four", "");
  uint32_t elsewhere = testsupport::InsertSite(db(), "elsewhere");
  testsupport::VersionSpec other;
  other.slug = "other";
  other.siteID = elsewhere;
  // Belongs to another site; if the site condition were lost, its count would show up below.
  testsupport::CreateVersion(articles, other);
  articles.UpdateIsOnline(ctx(), en1, true, Time::FromCivil(2024, 1, 1));
  articles.Delete(ctx(), fr);
  // The numbers are total, published and trashed. Of the two English versions one was put online,
  // giving {2, 1, 0}. The French one was deleted, so it leaves the total and counts only as
  // trashed.
  EXPECT_EQ(store->VersionCounts(ctx(), site), (localization::CountsByTag{
                                                   {"", {1, 0, 0}},
                                                   {"en", {2, 1, 0}},
                                                   {"fr", {0, 0, 1}},
                                               }));
  // A site without articles gives an empty map, not entries with zeros.
  EXPECT_TRUE(store->VersionCounts(ctx(), site + 100).empty());
}

KESTRUNE_STORE_TEST_DIALECTS(LocalizationStoreTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
