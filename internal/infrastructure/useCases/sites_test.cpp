/*
 * Tests image labels, site edits and language labels, the first two against repositories on a
 * migrated SQLite database and with a recorder whose events can be read back. Those tests build
 * their own Stores, so ids and events don't carry over from one to the other. The language test
 * works on rows in memory.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/auditing/testsupport/events.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/transactor.h"
#include "internal/infrastructure/useCases/languageUseCases.h"
#include "internal/infrastructure/useCases/siteAudit.h"
#include "internal/infrastructure/useCases/siteUseCases.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace repos = persistence::repositories;
namespace image = domain::image;

// Members are initialised in the order they are declared, so database must stay first: the
// repositories and the transactor take its handle while they are built.
struct Stores {
  repos::testsupport::MigratedDatabase database{platform::sql::Dialect::kSQLite};
  std::shared_ptr<repos::SiteRepository> sites = std::make_shared<repos::SiteRepository>(database.db());
  std::shared_ptr<repos::ImageRepository> images = std::make_shared<repos::ImageRepository>(database.db());
  std::shared_ptr<repos::Transactor> transactor = std::make_shared<repos::Transactor>(database.db());
  std::shared_ptr<auditing::testsupport::CollectingRecorder> recorder =
      std::make_shared<auditing::testsupport::CollectingRecorder>();
  platform::context::Context ctx = platform::context::Background();
  int made = 0;

  uint32_t Image(const std::string& filename) {
    image::Image img;
    // The counter makes each path differ (1.png, then 2.png), whatever file name the test asks
    // for.
    img.Path = "/static/uploadedImages/" + std::to_string(++made) + ".png";
    img.Filename = filename;
    img.ContentType = "image/png";
    return images->Create(ctx, img).ID;
  }
};

TEST(ImageLabel, NamesTheFileOrFallsBackToTheID) {
  Stores s;
  uint32_t named = s.Image("harbour.png");
  uint32_t unnamed = s.Image("");
  uint32_t gone = s.Image("gone.png");
  // Deleted after its id was taken, which leaves an id that no stored image has.
  s.images->Delete(s.ctx, gone);
  struct Case {
    std::optional<uint32_t> id;
    std::string want;
  };
  // The rows cover the ways through imageLabel: no id, a file name, an empty file name and a
  // deleted image.
  for (const auto& c : std::vector<Case>{{std::nullopt, ""},
                                         {named, "harbour.png"},
                                         {unnamed, std::to_string(unnamed)},
                                         {gone, std::to_string(gone)}}) {
    EXPECT_EQ(imageLabel(s.ctx, *s.images, c.id), c.want) << c.want;
  }
  // This site is never stored: siteTarget reads just its ID and Name.
  domain::site::Site journal;
  journal.ID = 7;
  journal.Name = "Journal";
  EXPECT_EQ(siteTarget(journal), domain::audit::NewTarget("site", "7", "Journal"));
}

TEST(UpdateSite, ListsTheSocialImageByItsLabelAndRecordsNothingForANoOp) {
  Stores s;
  UpdateSiteUseCase update(s.sites, s.images, s.recorder, s.transactor);
  uint32_t cover = s.Image("cover.png");
  // The migrated database already holds a default site, so the test creates none.
  domain::site::Site site = s.sites->GetDefault(s.ctx);

  // Empty grants are enough, because the patch leaves the time zone alone.
  UpdateSiteCommand set{site.ID, {}, {}};
  set.Patch.DefaultSocialImageID = {true, cover};
  EXPECT_EQ(update.Update(s.ctx, set).DefaultSocialImageID, cover);
  // Sending the stored values again is no edit.
  EXPECT_EQ(update.Update(s.ctx, set).DefaultSocialImageID, cover);
  UpdateSiteCommand clear{site.ID, {}, {}};
  clear.Patch.DefaultSocialImageID = {true, std::nullopt};
  EXPECT_EQ(update.Update(s.ctx, clear).DefaultSocialImageID, std::nullopt);

  auto events = s.recorder->Events();
  // Three updates but two events: the repeated one gave an empty change list and returned early.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Changes, (std::vector{domain::audit::TextChange("default_social_image", "", "cover.png")}));
  EXPECT_EQ(events[1].Changes, (std::vector{domain::audit::TextChange("default_social_image", "cover.png", "")}));
}

TEST(LanguagesLabel, SortsByTagAndMarksDisabledRowsAndSocialLocales) {
  // The rows are given out of tag order so that the sorting shows. The first flag marks the
  // default language, and a false second flag gives the "(off)".
  std::vector<localization::Row> rows = {
      {"fr", false, false, true, "fr_FR"},
      {"en", true, true, true, std::nullopt},
  };
  EXPECT_EQ(languagesLabel(rows), "en, fr (off) [fr_FR]");
  EXPECT_EQ(languagesLabel({}), "");
  // A pure change of the default is no change of the set.
  std::vector<localization::Row> moved = {
      {"fr", true, false, true, "fr_FR"},
      {"en", false, true, true, std::nullopt},
  };
  // Only the default flag moves from en to fr; fr stays off, so the set reads the same before and
  // after.
  EXPECT_EQ(languageChanges(rows, moved), (std::vector{domain::audit::TextChange("default_language", "en", "fr")}));
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
