/*
 * Exercises the retiring, moving, image, language and account operations of the repository against
 * a real database, once for each dialect the suite is instantiated with. The fixture empties the
 * content tables before a test, then creates two sites and one author that the tests share.
 * Versions are created through the store, while states that are awkward to reach that way are
 * written with plain SQL. Results are checked both through the store and by reading raw rows,
 * because retired versions do not show up in the store's lists.
 */
#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
using platform::timeutil::Time;
using testsupport::ExpectError;

class ArticleRetireTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the code
    // below would go on to use the database.
    if (IsSkipped()) return;
    database().ClearContent();
    store = std::make_unique<ArticleRepository>(db());
    siteA = testsupport::InsertSite(db(), "retire-a");
    siteB = testsupport::InsertSite(db(), "retire-b");
    author = testsupport::InsertAuthor(db(), "Author", "author");
  }

  // Credits the shared author on the version, which is what makes the later checks for empty or
  // filled Authors meaningful. With story 0 the new version gets a story of its own, whose ID
  // tests pass back in to add a sibling language.
  article::Article make(const std::string& slug, uint32_t site, const std::string& lang = "en", uint32_t story = 0,
                        uint32_t createdBy = 0) {
    testsupport::VersionSpec v;
    v.slug = slug;
    v.siteID = site;
    v.lang = lang;
    v.storyID = story;
    v.createdBy = createdBy;
    v.authorIDs = {author};
    return testsupport::CreateVersion(*store, v);
  }

  // Reads the table directly with no live filter, so it sees retired rows too. The row must exist,
  // since the result is dereferenced unchecked.
  sql::Row row(uint32_t id, const std::string& columns) {
    return *db().QueryRow("SELECT " + columns + " FROM articles WHERE id = ?", {id});
  }
  int64_t count(const std::string& query, std::initializer_list<sql::Value> args = {}) {
    return (*db().QueryRow(query, args))[0].As<int64_t>();
  }
  static std::vector<uint32_t> ids(const std::vector<article::Article>& items) {
    std::vector<uint32_t> out;
    for (const auto& a : items) out.push_back(a.ID);
    return out;
  }

  std::unique_ptr<ArticleRepository> store;
  uint32_t siteA = 0, siteB = 0, author = 0;
};

TEST_P(ArticleRetireTest, DeleteRetiresTheVersionAndFreesItsKeys) {
  auto v = make("kept-slug", siteA, "en");
  // A second version in the same story, so that the first deletion leaves the story with a live
  // version.
  auto sibling = make("sibling", siteA, "fr", v.StoryID);
  article::Schedule s;
  s.PublishAt = Time::FromCivil(2030, 1, 1);
  // Gives the version a schedule, so that the NULL checked below proves that retirement cleared
  // it.
  ASSERT_TRUE(store->SwapSchedule(ctx(), v.ID, std::nullopt, s));
  store->Delete(ctx(), v.ID);

  auto r = row(v.ID, "slug, retired_id, deleted_at, schedule_publish_at, title");
  EXPECT_EQ(r[0].As<std::string>(), "#deleted-" + std::to_string(v.ID));
  EXPECT_EQ(r[1].As<uint32_t>(), v.ID);
  EXPECT_FALSE(r[2].IsNull());
  EXPECT_TRUE(r[3].IsNull());
  EXPECT_EQ(r[4].As<std::string>(), "A title") << "the retired row keeps its content";
  EXPECT_EQ(count("SELECT COUNT(*) FROM article_authors WHERE article_id = ?", {v.ID}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stories WHERE id = ?", {v.StoryID}), 1) << "the story keeps a version";

  // Same slug, site and language as the retired version: this creation would hit a unique key if
  // retirement had not freed them.
  auto again = make("kept-slug", siteA, "en", v.StoryID);
  EXPECT_EQ(again.StoryID, v.StoryID);
  // A version already retired and an ID that never existed get the same error.
  ExpectError([&] { store->Delete(ctx(), v.ID); }, article::ErrArticleNotFound);
  ExpectError([&] { store->Delete(ctx(), v.ID + 1000); }, article::ErrArticleNotFound);

  // Only after both remaining live versions are gone may the stories row disappear.
  store->Delete(ctx(), again.ID);
  store->Delete(ctx(), sibling.ID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stories WHERE id = ?", {v.StoryID}), 0) << "the emptied story is closed";

  // Covers the branch of Delete that takes no site lock.
  auto noSite = make("no-site", 0);
  EXPECT_NO_THROW(store->Delete(ctx(), noSite.ID));
}

TEST_P(ArticleRetireTest, DeleteStoryRetiresEveryVersion) {
  auto en = make("story", siteA, "en");
  auto fr = make("story", siteA, "fr", en.StoryID);
  // Belongs to another story on the same site and must survive the deletion below.
  auto other = make("other", siteA, "en");
  store->DeleteStory(ctx(), en.StoryID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles WHERE story_id = ? AND deleted_at IS NULL", {en.StoryID}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles WHERE retired_id IN (?, ?)", {en.ID, fr.ID}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stories WHERE id = ?", {en.StoryID}), 0);
  EXPECT_EQ(store->Get(ctx(), other.ID).ID, other.ID);
  // The versions are retired by now, so the second call finds no live ones.
  ExpectError([&] { store->DeleteStory(ctx(), en.StoryID); }, article::ErrArticleNotFound);
}

TEST_P(ArticleRetireTest, ListByStoryGivesLiveVersionsWithSchedulerNamesOnly) {
  uint32_t user = testsupport::InsertUser(db(), "sched", "Scheduler");
  auto en = make("list", siteA, "en");
  auto fr = make("list", siteA, "fr", en.StoryID);
  auto de = make("list", siteA, "de", en.StoryID);
  // Takes out the middle one of three versions, so the expected list is the first and the last.
  store->Delete(ctx(), fr.ID);
  article::Schedule s;
  s.PublishAt = Time::FromCivil(2030, 1, 1);
  s.ScheduledBy.ID = user;
  // Only the de version is scheduled, and it is second in ID order, hence list[1] below.
  ASSERT_TRUE(store->SwapSchedule(ctx(), de.ID, std::nullopt, s));
  auto list = store->ListByStory(ctx(), en.StoryID);
  EXPECT_EQ(ids(list), (std::vector<uint32_t>{en.ID, de.ID}));
  EXPECT_TRUE(list[0].Authors.empty()) << "bylines are not loaded here";
  EXPECT_EQ(list[1].Schedule->ScheduledBy.Name, "Scheduler");
  EXPECT_TRUE(store->ListByStory(ctx(), en.StoryID + 100).empty());
}

TEST_P(ArticleRetireTest, MoveToSiteMovesAllOrNothing) {
  auto one = make("one", siteA);
  auto two = make("two", siteA);
  // Holds the slug "two" on the target site in the same language, which blocks the move of the
  // other "two".
  make("two", siteB);
  // Known starting values: a status that must be wiped by the move, and an old date that a fresh
  // updated_at must exceed.
  db().Exec("UPDATE articles SET seo_status = 'ready', updated_at = ?", {Time::FromCivil(2001, 1, 1)});
  ExpectError([&] { store->MoveToSite(ctx(), {one.ID, two.ID}, siteB); }, article::ErrSlugTaken);
  // Version one was moved first, before two failed, so finding it on siteA shows that the whole
  // transaction was undone.
  EXPECT_EQ(store->Get(ctx(), one.ID).SiteID, siteA);
  // Here the second ID does not exist, which fails by another route but must roll back just the
  // same.
  ExpectError([&] { store->MoveToSite(ctx(), {one.ID, two.ID + 100}, siteB); }, article::ErrArticleNotFound);
  EXPECT_EQ(store->Get(ctx(), one.ID).SiteID, siteA);

  store->MoveToSite(ctx(), {one.ID}, siteB);
  auto moved = store->Get(ctx(), one.ID);
  EXPECT_EQ(moved.SiteID, siteB);
  EXPECT_EQ(moved.EditRevision, one.EditRevision + 1);
  // A move counts as an edit and restarts the SEO state, but the content revision stays.
  EXPECT_EQ(moved.ContentRevision, one.ContentRevision);
  EXPECT_EQ(moved.SEO.Status, "");
  EXPECT_EQ(moved.SEOVersion, one.SEOVersion + 1);
  EXPECT_GT(moved.UpdatedAt, Time::FromCivil(2001, 1, 1));
}

TEST_P(ArticleRetireTest, FindImageUsers) {
  auto plain = make("plain", siteA);
  auto literal = make("literal", siteA);
  auto cover = make("cover", siteA);
  auto gone = make("gone", siteA);
  db().Exec("UPDATE articles SET body = ? WHERE id = ?", {"<img src=\"/u/50%_off!.png\">", literal.ID});
  // Read as a LIKE pattern, "50%_off!" would match "50xyoff!", with % taking the x and _ taking
  // the y. This body must not be found, which proves that the search is literal.
  db().Exec("UPDATE articles SET body = ? WHERE id = ?", {"<img src=\"/u/50xyoff!.png\"> 50%", plain.ID});
  // Differs from the searched text in case only, so it guards the case-sensitive comparison.
  db().Exec("UPDATE articles SET body = ? WHERE id = ?", {"<img src=\"/u/50%_OFF!.png\">", cover.ID});
  db().Exec("UPDATE articles SET body = ? WHERE id = ?", {"<img src=\"/u/50%_off!.png\">", gone.ID});
  db().Exec("UPDATE articles SET cover_image_id = 7 WHERE id = ?", {cover.ID});
  db().Exec("UPDATE articles SET social_image_id = 7 WHERE id IN (?, ?)", {plain.ID, gone.ID});
  // Retired after getting a matching body and image, so both searches must leave it out.
  store->Delete(ctx(), gone.ID);

  EXPECT_EQ(ids(store->FindByBodyContaining(ctx(), "50%_off!")), (std::vector<uint32_t>{literal.ID}));
  // All three live bodies contain "50%"; in plain it is the text after the tag.
  EXPECT_EQ(ids(store->FindByBodyContaining(ctx(), "50%")), (std::vector<uint32_t>{plain.ID, literal.ID, cover.ID}));
  EXPECT_EQ(ids(store->FindByBodyContaining(ctx(), "")).size(), 3u);
  auto byImage = store->FindByImage(ctx(), 7);
  // One version matches by social image and the other by cover, so both halves of the OR are
  // covered.
  EXPECT_EQ(ids(byImage), (std::vector<uint32_t>{plain.ID, cover.ID}));
  EXPECT_TRUE(byImage[0].Authors.empty());
}

TEST_P(ArticleRetireTest, ClearRestoreAndRepointImageReferences) {
  auto a3 = make("a3", siteA);
  auto a5 = make("a5", siteA);
  auto a6 = make("a6", siteA);
  // Image 7 is on both columns of a3 and on the social column of a5, while a6 uses image 8 and
  // must stay out of the clearing.
  db().Exec("UPDATE articles SET cover_image_id = 7, social_image_id = 7 WHERE id = ?", {a3.ID});
  db().Exec("UPDATE articles SET social_image_id = 7, seo_status = 'ready' WHERE id = ?", {a5.ID});
  db().Exec("UPDATE articles SET cover_image_id = 8 WHERE id = ?", {a6.ID});

  auto refs = store->ClearImage(ctx(), 7);
  EXPECT_EQ(refs.Cover, std::vector<uint32_t>{a3.ID});
  EXPECT_EQ(refs.Social, (std::vector<uint32_t>{a3.ID, a5.ID}));
  auto cleared = store->Get(ctx(), a5.ID);
  EXPECT_FALSE(cleared.SocialImageID.has_value());
  EXPECT_EQ(cleared.SEO.Status, "");
  EXPECT_EQ(cleared.SEOVersion, a5.SEOVersion + 1);
  // Losing an image restarts the SEO state but is not counted as an edit.
  EXPECT_EQ(cleared.EditRevision, a5.EditRevision);
  EXPECT_TRUE(store->ClearImage(ctx(), 99).Empty());

  // A reference filled by another change meanwhile keeps its image.
  db().Exec("UPDATE articles SET social_image_id = 8 WHERE id = ?", {a3.ID});
  auto restored = store->RestoreImage(ctx(), refs, 7);
  EXPECT_EQ(restored.Cover, std::vector<uint32_t>{a3.ID});
  // The social image of a3 is 8 by now, so only a5 gets its reference back.
  EXPECT_EQ(restored.Social, std::vector<uint32_t>{a5.ID});
  EXPECT_EQ(store->Get(ctx(), a3.ID).CoverImageID, std::optional<uint32_t>(7));
  EXPECT_EQ(store->Get(ctx(), a3.ID).SocialImageID, std::optional<uint32_t>(8));
  EXPECT_EQ(store->Get(ctx(), a5.ID).SocialImageID, std::optional<uint32_t>(7));
  EXPECT_FALSE(store->Get(ctx(), a5.ID).CoverImageID.has_value());
  // Puts 7 back on a3 so that both of its columns need repointing.
  db().Exec("UPDATE articles SET social_image_id = 7 WHERE id = ?", {a3.ID});

  EXPECT_TRUE(store->RepointImage(ctx(), {}, 9).empty());
  // a3 matches through two columns yet appears once, and a6 comes in through image 8.
  EXPECT_EQ(store->RepointImage(ctx(), {7, 8}, 9), (std::vector<uint32_t>{a3.ID, a5.ID, a6.ID}));
  EXPECT_EQ(store->Get(ctx(), a3.ID).CoverImageID, std::optional<uint32_t>(9));
  EXPECT_EQ(store->Get(ctx(), a6.ID).CoverImageID, std::optional<uint32_t>(9));
  EXPECT_EQ(store->Get(ctx(), a5.ID).SocialImageID, std::optional<uint32_t>(9));
}

TEST_P(ArticleRetireTest, AssignUnassignedLanguageAlsoReachesRetiredRows) {
  auto live = make("live", siteA, "");
  auto retired = make("retired", siteA, "");
  auto tagged = make("tagged", siteA, "de");
  auto elsewhere = make("elsewhere", siteB, "");
  store->Delete(ctx(), retired.ID);
  // Two rows change, the live and the retired one; the version tagged de and the one on siteB do
  // not match.
  EXPECT_EQ(store->AssignUnassignedLanguage(ctx(), siteA, "fr"), 2);
  EXPECT_EQ(row(live.ID, "lang")[0].As<std::string>(), "fr");
  EXPECT_EQ(row(retired.ID, "lang")[0].As<std::string>(), "fr");
  EXPECT_EQ(row(tagged.ID, "lang")[0].As<std::string>(), "de");
  EXPECT_EQ(row(elsewhere.ID, "lang")[0].As<std::string>(), "");
  EXPECT_EQ(store->Get(ctx(), live.ID).SEOVersion, live.SEOVersion + 1);
  // A repeated call finds no version left without a language on this site.
  EXPECT_EQ(store->AssignUnassignedLanguage(ctx(), siteA, "fr"), 0);
}

TEST_P(ArticleRetireTest, ListForAccount) {
  uint32_t me = testsupport::InsertUser(db(), "me");
  uint32_t other = testsupport::InsertUser(db(), "other");
  auto mine = make("mine", siteA, "en", 0, me);
  auto creditedOnline = make("credited-online", siteA, "en", 0, other);
  auto creditedOffline = make("credited-offline", siteA, "en", 0, other);
  make("uncredited", siteA, "en", 0, other);
  // Every version made here credits the shared author, so the links of the others are removed.
  // After this, mine can be listed only through its creator, and uncredited not at all.
  db().Exec("DELETE FROM article_authors WHERE article_id NOT IN (?, ?)", {creditedOnline.ID, creditedOffline.ID});
  // The two credited versions now differ only in being online, which decides whether the author's
  // account sees them.
  db().Exec("UPDATE articles SET is_online = ? WHERE id = ?", {true, creditedOnline.ID});

  auto without = store->ListForAccount(ctx(), me, std::nullopt);
  EXPECT_EQ(ids(without), std::vector<uint32_t>{mine.ID});
  auto with = store->ListForAccount(ctx(), me, author);
  EXPECT_EQ(ids(with), (std::vector<uint32_t>{mine.ID, creditedOnline.ID}));
  ASSERT_EQ(with[1].Authors.size(), 1u);
  EXPECT_EQ(with[1].Authors[0].ID, author);
}

// A TEST_P body runs only once its suite is instantiated with parameters.
KESTRUNE_STORE_TEST_DIALECTS(ArticleRetireTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
