/*
 * Checks how an article update moves the edit and content revisions, applies the members it is
 * given, refuses stale or conflicting writes and behaves when writers race. The fixture prepares
 * two sites, two authors and versions whose summary and cover columns are already filled, so that
 * a reset or a kept value shows. The single-session tests compare what Update returns with what a
 * later Get or a direct query finds. The race tests give each updating thread its own repository,
 * force the overlap with a latch or an open transaction, and look at the outcome only after
 * joining.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/domain/article/errors.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
using platform::timeutil::Time;
using testsupport::CreateVersion;
using testsupport::ExpectError;

class ArticleUpdateTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    database().ClearContent();
    store = std::make_unique<ArticleRepository>(db());
    siteA = testsupport::InsertSite(db(), "update-a");
    siteB = testsupport::InsertSite(db(), "update-b");
    x = testsupport::InsertAuthor(db(), "X", "x");
    y = testsupport::InsertAuthor(db(), "Y", "y");
  }

  // Creates a version, then fills the summary columns and the cover image by direct SQL, and reads
  // the row again so that the returned article holds them. The values differ from those an update
  // leaves: 'ready' can be seen to turn into "", 2 into 3, and cover image 5 serves both as the
  // kept and as the unchanged value.
  article::Article make(const std::string& slug, uint32_t site, std::vector<uint32_t> authors = {}) {
    testsupport::VersionSpec v;
    v.slug = slug;
    v.siteID = site;
    v.authorIDs = std::move(authors);
    auto a = CreateVersion(*store, v);
    db().Exec("UPDATE articles SET seo_status = 'ready', seo_version = 2, cover_image_id = 5 WHERE id = ?", {a.ID});
    return store->Get(ctx(), a.ID);
  }

  // Reads the credits straight from the table in position order, so the check does not lean on the
  // byline that the repository itself loads.
  std::vector<uint32_t> credits(uint32_t id) {
    std::vector<uint32_t> out;
    for (auto r = db().Query("SELECT author_id FROM article_authors WHERE article_id = ? ORDER BY position", {id});
         r.Next();) {
      out.push_back(r[0].As<uint32_t>());
    }
    return out;
  }

  std::unique_ptr<ArticleRepository> store;
  uint32_t siteA = 0, siteB = 0, x = 0, y = 0;
};

TEST_P(ArticleUpdateTest, RevisionsMoveByWhatChanged) {
  // Each change runs on its own article. Edit moves when a stored value really changes, content
  // only for title, slug and body: going from cover image 5 to 6 adds 1 to edit and 0 to content,
  // while setting 5 again adds nothing to either.
  struct Case {
    std::string name;
    std::function<void(article::Update&)> change;
    uint32_t edit, content;  // increments
  } cases[] = {
      {"nothing", [](article::Update&) {}, 0, 0},
      {"title", [](article::Update& u) { u.Title = "Another title"; }, 1, 1},
      {"title to its own value", [](article::Update& u) { u.Title = "A title"; }, 0, 0},
      {"slug", [](article::Update& u) { u.Slug = "moved-slug"; }, 1, 1},
      {"body", [](article::Update& u) { u.Body = "<p>other</p>"; }, 1, 1},
      {"cover image", [](article::Update& u) { u.CoverImageID = article::Nullable<uint32_t>::Of(6); }, 1, 0},
      {"cover image cleared", [](article::Update& u) { u.CoverImageID = article::Nullable<uint32_t>::Null(); }, 1, 0},
      {"cover image to its own value", [](article::Update& u) { u.CoverImageID = article::Nullable<uint32_t>::Of(5); },
       0, 0},
      {"noindex", [](article::Update& u) { u.Noindex = true; }, 1, 0},
      {"dismissed checks", [](article::Update& u) { u.SEODismissed = std::vector<std::string>{"a"}; }, 1, 0},
      {"same credits",
       [&](article::Update& u) {
         // The same authors in the order they were created with: no change.
         u.AuthorIDs = std::vector<uint32_t>{x, y};
       },
       0, 0},
      {"credits reordered",
       [&](article::Update& u) {
         // The same two authors swapped: order is part of the credits, so this counts as an edit.
         u.AuthorIDs = std::vector<uint32_t>{y, x};
       },
       1, 0},
      {"site", [&](article::Update& u) { u.SiteID = siteB; }, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh article under its own slug (rev-0, rev-1, ...) keeps the slugs of one site apart and
    // lets each case start from revisions that no earlier case has moved.
    auto before = make("rev-" + std::to_string(n++), siteA, {x, y});
    article::Update u;
    c.change(u);
    auto after = store->Update(ctx(), before.ID, u);
    EXPECT_EQ(after.EditRevision, before.EditRevision + c.edit) << c.name;
    EXPECT_EQ(after.ContentRevision, before.ContentRevision + c.content) << c.name;
    // Every update marks the summary stale, whatever changed.
    auto stored = store->Get(ctx(), before.ID);
    EXPECT_EQ(stored.SEO.Status, "") << c.name;
    // The fixture stored 2, so 3 is expected here, even for the case that changes nothing.
    EXPECT_EQ(stored.SEOVersion, before.SEOVersion + 1) << c.name;
    EXPECT_EQ(after.SEOVersion, stored.SEOVersion) << c.name;
    EXPECT_EQ(stored.EditRevision, after.EditRevision) << c.name;
    // Not strictly later, because two quick writes may carry the same time.
    EXPECT_GE(stored.UpdatedAt, before.UpdatedAt) << c.name;
  }
}

TEST_P(ArticleUpdateTest, AppliesOnlyTheGivenMembersAndRewritesCredits) {
  auto v = make("members", siteA, {x});
  article::Update u;
  u.Title = "New";
  u.SocialImageID = article::Nullable<uint32_t>::Of(9);
  u.AuthorIDs = std::vector<uint32_t>{y, x};
  // A given At replaces the clock as the update time, so both the answer and the stored row can be
  // compared for equality.
  u.At = Time::FromCivil(2030, 2, 3, 4, 5, 6);
  auto got = store->Update(ctx(), v.ID, u);
  EXPECT_EQ(got.Title, "New");
  EXPECT_EQ(got.CoverImageID, std::optional<uint32_t>(5)) << "a member not set is left alone";
  EXPECT_EQ(got.SocialImageID, std::optional<uint32_t>(9));
  EXPECT_EQ(got.UpdatedAt, u.At);
  EXPECT_EQ(store->Get(ctx(), v.ID).UpdatedAt, u.At);
  ASSERT_EQ(got.Authors.size(), 2u);
  EXPECT_EQ(got.Authors[0].ID, y);
  EXPECT_EQ(credits(v.ID), (std::vector<uint32_t>{y, x}));

  // Clearing differs from leaving out: Null() empties the cover image and an empty list removes
  // the credits, whereas the update above left the cover image unset and it stayed 5.
  article::Update clear;
  clear.CoverImageID = article::Nullable<uint32_t>::Null();
  clear.AuthorIDs = std::vector<uint32_t>{};
  got = store->Update(ctx(), v.ID, clear);
  EXPECT_FALSE(got.CoverImageID.has_value());
  EXPECT_TRUE(got.Authors.empty());
  EXPECT_TRUE(credits(v.ID).empty());
}

TEST_P(ArticleUpdateTest, RefusesAStaleRevisionWithTheStoredOne) {
  auto v = make("stale", siteA);
  article::Update u;
  // The revision the editor opened. The first update matches it and moves the stored one up by 1;
  // u keeps the old value, so sending it again is stale.
  u.IfRevision = v.EditRevision;
  u.Title = "First edit";
  EXPECT_EQ(store->Update(ctx(), v.ID, u).EditRevision, v.EditRevision + 1);
  u.Title = "Second edit";
  std::string text = ExpectError([&] { store->Update(ctx(), v.ID, u); }, article::ErrArticleChanged);
  EXPECT_EQ(text, "the article changed since it was opened");
  // The same refusal once more, caught by hand to reach the typed conflict inside it, which
  // carries the stored revision for the caller.
  try {
    store->Update(ctx(), v.ID, u);
  } catch (const errors::Error& e) {
    auto* conflict = errors::As<article::RevisionConflictError>(e);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->Current, v.EditRevision + 1);
  }
  EXPECT_EQ(store->Get(ctx(), v.ID).Title, "First edit");
}

TEST_P(ArticleUpdateTest, Failures) {
  // The same slug is allowed on two sites. It is what makes moving v to siteB collide below.
  auto taken = make("taken", siteB);
  auto v = make("taken", siteA);
  testsupport::VersionSpec withoutSite;
  withoutSite.slug = "lonely";
  uint32_t lonely = CreateVersion(*store, withoutSite).ID;
  struct Case {
    std::string name;
    uint32_t id;
    std::function<void(article::Update&)> change;
    // nullptr: the update is accepted.
    const errors::Error* want;
  } cases[] = {
      {"missing version", taken.ID + 100, [](article::Update& u) { u.Title = "x"; }, &article::ErrArticleNotFound},
      {"slug taken on the target site", v.ID, [&](article::Update& u) { u.SiteID = siteB; }, &article::ErrSlugTaken},
      {"free slug on its own site", taken.ID, [](article::Update& u) { u.Slug = "lonely-not"; }, nullptr},
      {"missing target site", v.ID, [&](article::Update& u) { u.SiteID = siteB + 70; }, &domain::site::ErrSiteNotFound},
      {"new slug without a site", lonely, [](article::Update& u) { u.Slug = "other"; }, &domain::site::ErrSiteNotFound},
  };
  // The cases share rows and their order matters: the third gives up the slug "taken" on siteB, so
  // the second, which needs it held there, has to run first.
  for (const auto& c : cases) {
    article::Update u;
    c.change(u);
    if (c.want) {
      ExpectError([&] { store->Update(ctx(), c.id, u); }, *c.want);
    } else {
      EXPECT_NO_THROW(store->Update(ctx(), c.id, u)) << c.name;
    }
  }
  // The refused updates of v left neither a new site nor a moved revision.
  auto kept = store->Get(ctx(), v.ID);
  EXPECT_EQ(kept.SiteID, siteA);
  EXPECT_EQ(kept.EditRevision, v.EditRevision);

  // A version without a site may move to one: only the target is locked.
  article::Update move;
  move.SiteID = siteA;
  move.Slug = "lonely";
  EXPECT_EQ(store->Update(ctx(), lonely, move).SiteID, siteA);
  store->Delete(ctx(), lonely);
  // The update that has just worked fails once the version is deleted, so only the deletion can be
  // the reason.
  ExpectError([&] { store->Update(ctx(), lonely, move); }, article::ErrArticleNotFound);
}

TEST_P(ArticleUpdateTest, ConcurrentUpdatesFromOneRevisionGiveOneConflict) {
  // One pool for each racer, so that the two updates run on separate connections and meet in the
  // database.
  sql::DB pools[] = {database().Open(), database().Open()};
  auto v = make("race", siteA);
  for (int round = 0; round < 4; ++round) {
    // Read anew in each round, since the previous winner moved it by one.
    uint32_t seen = store->Get(ctx(), v.ID).EditRevision;
    std::latch start(2);
    bool done[2] = {false, false};
    errors::Error failure[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        ArticleRepository own(pools[i]);
        article::Update u;
        u.IfRevision = seen;
        u.Title = "Racer " + std::to_string(i) + " of round " + std::to_string(round);
        // Odd rounds change the slug too and so take the path with the site locks. Each racer has
        // a slug of its own, such as race-1-0 and race-1-1, so a loser cannot fail for a taken
        // slug.
        if (round % 2) u.Slug = "race-" + std::to_string(round) + "-" + std::to_string(i);
        // Neither racer goes on before both have arrived, which makes their updates overlap.
        start.arrive_and_wait();
        try {
          own.Update(ctx(), v.ID, u);
          done[i] = true;
        } catch (const errors::Error& e) {
          failure[i] = e;
        }
      });
    }
    for (auto& t : racers) t.join();
    // Exactly one racer may win: two successes would mean a lost edit, two failures that nobody
    // got through.
    ASSERT_NE(done[0], done[1]) << failure[0].Text() << " / " << failure[1].Text();
    const errors::Error& lost = done[0] ? failure[1] : failure[0];
    auto* conflict = errors::As<article::RevisionConflictError>(lost);
    ASSERT_NE(conflict, nullptr) << lost.Text();
    EXPECT_EQ(conflict->Current, seen + 1);
    // One step, not two: the loser wrote nothing.
    EXPECT_EQ(store->Get(ctx(), v.ID).EditRevision, seen + 1);
  }
}

TEST_P(ArticleUpdateTest, AnUpdateRacingAMoveIsRetriedOnTheNewSite) {
  if (dialect() == sql::Dialect::kSQLite) GTEST_SKIP() << "no row lock to wait on";
  auto v = make("moving", siteA);
  sql::DB other = database().Open();
  sql::DB watcher = database().Open();
  sql::Tx mover = other.Begin();
  // Left uncommitted, this keeps the row locked and the new site unseen by other sessions until
  // the commit below.
  mover.db().Exec("UPDATE articles SET site_id = ? WHERE id = ?", {siteB, v.ID});
  article::Article result;
  errors::Error failure;
  std::thread updater([&] {
    ArticleRepository own(database().db());
    article::Update u;
    u.Title = "Edited while moving";
    u.Slug = "moved-and-edited";  // takes the site locks too
    try {
      result = own.Update(ctx(), v.ID, u);
    } catch (const errors::Error& e) {
      failure = e;
    }
  });
  // Committing before the updater is blocked would let it start on the moved row, and there would
  // be no race to test.
  testsupport::WaitForLockWaiter(watcher);
  mover.Commit();
  updater.join();
  ASSERT_FALSE(failure) << failure.Text();
  // The update names no site, so siteB shows that it kept the move instead of writing back the
  // site it started from.
  EXPECT_EQ(result.SiteID, siteB);
  EXPECT_EQ(result.Title, "Edited while moving");
  EXPECT_EQ(store->Get(ctx(), v.ID).Title, "Edited while moving");
}

KESTRUNE_STORE_TEST_DIALECTS(ArticleUpdateTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
