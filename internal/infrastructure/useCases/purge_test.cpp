// The duplicate purge's plan (which copy is kept, which groups are shown),
// its settings and its hourly job, on a migrated SQLite database.
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/models/rows.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/purge_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/useCases/purgeUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "platform/crypto/crypto.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace repos = persistence::repositories;
namespace purge = domain::purge;
using platform::timeutil::Time;
using testsupport::Caught;

// The fixture's member order matters: the repository initializers call db(), which reads
// a.database, so the accounts come first, and the planner comes after the four repositories it's
// given. All of them share the one database, so a row written by a helper below is what the
// planner reads.
class Purge : public ::testing::Test {
 protected:
  // One image of the content, created at the given minute of the test day.
  uint32_t Image(const std::string& content, int minute) {
    // Only the content decides the hash; path and filename come from the counter. Two calls with
    // the same content therefore give two separate rows with one SHA256, which is what makes them
    // duplicates.
    image::Image img;
    img.Path = image::PublicPath("img-" + std::to_string(++made_) + ".png");
    img.Filename = "img-" + std::to_string(made_) + ".png";
    img.ContentType = "image/png";
    img.SHA256 = platform::crypto::Sha256Hex(content);
    img.CreatedAt = img.UpdatedAt = Time::FromCivil(2024, 5, 1, 9, minute, 0);
    return images->Create(a.ctx, img).ID;
  }
  // Makes the site's default social image the image, or an article's cover.
  void UseOnSite(uint32_t id) { db().Exec("UPDATE sites SET default_social_image_id = ?", {id}); }
  // Each call inserts a new article, so each one adds exactly one use and one distinct article.
  // The counter is shared with Image, which leaves gaps in the numbers but keeps slugs and story
  // ids unique.
  void UseAsCover(uint32_t id) {
    persistence::models::Article row;
    row.CreatedAt = row.UpdatedAt = a.now();
    row.Title = "Article " + std::to_string(++made_);
    row.Slug = "article-" + std::to_string(made_);
    row.SiteID = 1;
    row.Lang = "en";
    row.StoryID = static_cast<uint32_t>(made_);
    row.SEOStatus = "ready";
    auto article = repos::insertRow(db(), "articles", row);
    db().Exec("UPDATE articles SET cover_image_id = ? WHERE id = ?", {id, article});
  }
  const platform::sql::DB& db() { return a.database.db(); }

  testsupport::Accounts a;
  std::shared_ptr<repos::ImageRepository> images = std::make_shared<repos::ImageRepository>(db());
  std::shared_ptr<repos::ArticleRepository> articles = repos::NewArticleRepository(db());
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db());
  std::shared_ptr<repos::AuthorRepository> authors = repos::NewAuthorRepository(db());
  std::shared_ptr<repos::PurgeSettingsRepository> settings = repos::NewPurgeSettingsRepository(db());
  purgePlanner planner{images, articles, sites, authors,
                       entryMediaScanner(a.contentTypes, repos::NewEntryRepository(db()))};
  int made_ = 0;
};

// The ids are set by hand and no database row is involved. The function returns the digest of the
// text, not the text itself.
TEST_F(Purge, FingerprintNamesTheKeptChoicesAndTheirCopies) {
  std::vector<purgeGroup> groups(2);
  groups[0].kept.ID = 3;
  groups[0].mergedIds = {5, 9};
  groups[1].kept.ID = 7;
  groups[1].mergedIds = {8};
  // Each group gives its kept id, a colon, the copies joined by commas and a closing semicolon: 3
  // with {5, 9} becomes "3:5,9;" and 7 with {8} becomes "7:8;".
  EXPECT_EQ(fingerprintOf(groups), platform::crypto::Sha256Hex("3:5,9;7:8;"));
  EXPECT_EQ(fingerprintOf({}), platform::crypto::Sha256Hex(""));
}

TEST_F(Purge, TheKeptCopyHasTheMostUsesThenTheOldestUploadThenTheLowestId) {
  // Equal uses and creation times: the lower id.
  const uint32_t tieLow = Image("tie", 0), tieHigh = Image("tie", 0);
  // The higher id gets its cover first, so the order in which the covers were set can't be what
  // lets the lower id win.
  UseAsCover(tieHigh);
  UseAsCover(tieLow);
  // Equal uses: the older upload.
  const uint32_t newer = Image("age", 1), older = Image("age", 0);
  // The newer upload was created first and has the lower id, so the older one can win only if age
  // is compared before the id.
  UseAsCover(newer);
  UseAsCover(older);
  // More uses beat age: two (site and cover) against one.
  const uint32_t usedOnce = Image("uses", 0), usedTwice = Image("uses", 5);
  // The image used twice is five minutes younger and has the higher id. It would lose both
  // tie-breaks, so only its use count can make it the kept one.
  UseAsCover(usedOnce);
  UseAsCover(usedTwice);
  UseOnSite(usedTwice);
  // Copies nothing uses form no group.
  Image("idle", 0);
  Image("idle", 0);

  const PurgePreview p = PreviewPurgeUseCase(planner).Preview(a.ctx);
  std::vector<std::pair<uint32_t, int64_t>> kept;
  for (const auto& g : p.List) kept.emplace_back(g.KeepID, g.UsedIn);
  std::vector<std::pair<uint32_t, int64_t>> want = {{tieLow, 1}, {older, 1}, {usedTwice, 2}};
  // Groups come ascending by kept id and the vectors are compared in order, so the expected pairs
  // are sorted the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  EXPECT_EQ(p.Groups, 3);
  // Three groups of two images leave one copy to merge in each.
  EXPECT_EQ(p.Copies, 3);
  // Six articles have covers, but only those showing tieHigh, newer and usedOnce use an image that
  // will be merged away.
  EXPECT_EQ(p.Articles, 3) << "the articles using a copy";
  EXPECT_EQ(p.More, 0);
}

TEST_F(Purge, ThePreviewListsTheFiveLowestKeptIds) {
  std::vector<uint32_t> firsts;
  for (int g = 0; g < 7; ++g) {
    firsts.push_back(Image("group " + std::to_string(g), 0));
    Image("group " + std::to_string(g), 1);
    // Only the first image of each pair is used, so it's the kept one by use count. One used image
    // is enough for its unused twin to form a group with it.
    UseAsCover(firsts.back());
  }
  const PurgePreview p = PreviewPurgeUseCase(planner).Preview(a.ctx);
  EXPECT_EQ(p.Groups, 7);
  ASSERT_EQ(p.List.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.List[i].KeepID, firsts[i]);
  // Seven groups less the five listed. Groups still counts all seven.
  EXPECT_EQ(p.More, 2);
  EXPECT_EQ(p.Fingerprint.size(), 64u);
}

TEST_F(Purge, SettingsAcceptOneToThreeHundredSixtyFiveDaysAndSwitchingOnRestartsTheInterval) {
  UpdatePurgeSettingsUseCase update(settings, a.now);
  for (int64_t bad : {0, 366}) {
    EXPECT_TRUE(
        platform::errors::Is(Caught([&] { update.Update(a.ctx, std::nullopt, bad); }), purge::ErrInvalidPurgeInterval))
        << bad;
  }
  EXPECT_EQ(update.Update(a.ctx, std::nullopt, 1).AutoPurgeIntervalDays, 1);
  EXPECT_EQ(update.Update(a.ctx, std::nullopt, 365).AutoPurgeIntervalDays, 365);
  const Time first = a.now();
  // Going from off to on stamps EnabledAt with the current time.
  EXPECT_EQ(update.Update(a.ctx, true, 7).EnabledAt, first);
  a.clock->Advance(std::chrono::hours(1));
  // The clock has moved an hour, so a second stamp would show here.
  EXPECT_EQ(update.Update(a.ctx, true, std::nullopt).EnabledAt, first) << "already on";
  EXPECT_FALSE(update.Update(a.ctx, false, std::nullopt).NextPurgeAt().has_value());
  a.clock->Advance(std::chrono::hours(1));
  const purge::Settings on = update.Update(a.ctx, true, std::nullopt);
  EXPECT_EQ(on.EnabledAt, a.now());
  // The seven days were stored two updates earlier and survive the calls that leave the interval
  // out.
  EXPECT_EQ(on.NextPurgeAt(), a.now().AddDate(0, 0, 7));
  EXPECT_EQ(update.Update(a.ctx, std::nullopt, std::nullopt).EnabledAt, a.now()) << "neither value: saved unchanged";
}

TEST_F(Purge, TheHourlyJobRunsOnlyWhenDueAndRecordsOnlyRunsWithGroups) {
  UpdatePurgeSettingsUseCase update(settings, a.now);
  // The merge use case can be null because the library holds no images, so the plan has no groups
  // to merge. A version of this test with duplicates has to pass a real one.
  auto run = std::make_shared<RunPurgeUseCase>(planner, nullptr, settings, a.now, a.recorder);
  PurgeSchedulerUseCase job(settings, run, a.recorder);
  EXPECT_FALSE(job.Tick(a.ctx, a.now()).Ran) << "off";
  update.Update(a.ctx, true, 1);
  // Tick takes the time as an argument, so one second before the full day can be tried without
  // moving the clock.
  EXPECT_FALSE(job.Tick(a.ctx, a.now().AddDate(0, 0, 1).Add(-std::chrono::seconds(1))).Ran) << "not due yet";
  // This time the clock itself moves, because LastPurgeAt is checked against a.now() below.
  a.clock->Advance(std::chrono::hours(24));
  scheduler::PurgeTick t = job.Tick(a.ctx, a.now());
  EXPECT_TRUE(t.Ran);
  EXPECT_EQ(t.Result.GroupsTotal, 0);
  EXPECT_EQ(settings->Get(a.ctx).LastPurgeAt, a.now()) << "an empty run is still saved";
  EXPECT_TRUE(a.Events().empty()) << "a run without groups records nothing";
  // A day has passed since switching on, yet the job isn't due again: the saved run now sets the
  // start of the interval.
  EXPECT_FALSE(job.Tick(a.ctx, a.now()).Ran) << "the next one falls a day after the last run";
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
