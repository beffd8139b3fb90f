// The story listings of the article store against one fixture of sites,
// languages, stories and versions: the pages, counts and version lists a
// hand count gives, on every database, and the same answers from every
// database for a wide matrix of filters.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace article = domain::article;
using platform::timeutil::Time;
using namespace std::chrono_literals;

// Loads eleven versions of seven stories into a database, then checks the listing repository
// against them in two ways. The parameterised tests compare its answers with lists worked out by
// hand from the fixture table; the last test turns the answers to a large set of filters into text
// lines and compares those lines between databases. Version ids tie fixture and expected lists
// together, so a changed row means working out the expected values again. Times are hours after
// one fixed instant, which keeps the orders independent of the clock.
const Time kBase = Time::FromCivil(2026, 3, 1, 9);
Time T(int hours) { return kBase.Add(1h * hours); }

constexpr uint32_t kWriter = 50;  // credited on versions 2 and 7
constexpr uint32_t kOwnUser = 7;  // created versions 5 and 8

// The versions of the fixture, by their ids 1 to 11.
struct FixtureVersion {
  uint32_t id;
  uint32_t site;
  uint32_t story;
  std::string lang;
  bool online;
  std::string title;
  // These three are hours handed to T(); without a published value PublishedAt stays unset.
  int created;
  int updated;
  std::optional<int> published;
  std::string seo = "ready";
  uint32_t createdBy = 1;
  // loadFixture gives kPending and kFailed the same planned time; kFailed also gets a failure
  // reason and time, which set it apart from a schedule still waiting.
  enum Schedule { kNone, kPending, kFailed } schedule = kNone;
  bool deleted = false;
};

// Stories 2 and 7 both have hour 4 as their latest update, so they show how ties are broken.
// Version 9 has no language, and version 10 is deleted and appears in no expected list.
const std::vector<FixtureVersion>& fixtureVersions() {
  static const std::vector<FixtureVersion> versions = {
      {1, 1, 1, "de", true, "Zebra Guide", 0, 5, 1},
      {2, 1, 1, "en", false, "Apple Guide", 2, 9, std::nullopt, "suggestions"},
      {3, 1, 2, "en", true, "Mango", 1, 3, 2},
      {4, 1, 2, "fr", false, "Kiwi", 3, 4, std::nullopt},
      {5, 1, 3, "de", false, "Banana", 4, 6, std::nullopt, "ready", kOwnUser, FixtureVersion::kPending},
      {6, 1, 4, "de", false, "Cherry", 5, 7, std::nullopt, "suggestions", 1, FixtureVersion::kFailed},
      {7, 2, 5, "en", true, "Date", 6, 8, 7, "suggestions"},
      {8, 2, 5, "es", false, "Elder", 7, 2, std::nullopt, "ready", kOwnUser},
      {9, 1, 6, "", false, "Fig", 8, 1, std::nullopt},
      {10, 1, 1, "fr", false, "Deleted", 1, 99, std::nullopt, "suggestions", 1, FixtureVersion::kNone, true},
      {11, 1, 7, "en", true, "apple pie", 9, 4, 3},
  };
  return versions;
}

// Sites 1 (de default; en; fr disabled) and 2 (en default; es), the
// versions above, the writer's credits.
void loadFixture(testsupport::MigratedDatabase& database) {
  // The rows below carry fixed keys, so rows left from an earlier load would clash with them.
  database.ClearContent();
  const sql::DB& db = database.db();
  for (uint32_t id : {1u, 2u}) {
    models::Site site;
    site.ID = id;
    site.Name = "Site " + std::to_string(id);
    site.SiteKey = "site-" + std::to_string(id);
    site.BaseURL = "https://site" + std::to_string(id) + ".example";
    site.IsDefault = id == 1;
    site.CreatedAt = site.UpdatedAt = kBase;
    insertRowWithKey(db, "sites", site);
  }
  struct Lang {
    uint32_t site;
    std::string lang;
    bool isDefault, enabled;
  };
  // French is set up on site 1 but not enabled, so no story counts as missing it, although version
  // 4 is written in it.
  for (const Lang& l : std::vector<Lang>{{1, "de", true, true},
                                         {1, "en", false, true},
                                         {1, "fr", false, false},
                                         {2, "en", true, true},
                                         {2, "es", false, true}}) {
    models::SiteLanguage row;
    row.SiteID = l.site;
    row.Lang = l.lang;
    row.IsDefault = l.isDefault;
    row.Enabled = l.enabled;
    row.Confirmed = true;
    row.CreatedAt = row.UpdatedAt = kBase;
    insertRowWithKey(db, "site_languages", row);
  }
  for (const auto& v : fixtureVersions()) {
    models::Article row;
    row.ID = v.id;
    row.SiteID = v.site;
    row.StoryID = v.story;
    row.Lang = v.lang;
    row.IsOnline = v.online;
    row.Title = v.title;
    row.Body = "<p>Body of " + v.title + "</p>";
    row.Slug = v.deleted ? "#deleted-" + std::to_string(v.id) : "slug-" + std::to_string(v.id);
    row.CreatedAt = T(v.created);
    row.UpdatedAt = T(v.updated);
    if (v.published) row.PublishedAt = T(*v.published);
    row.SEOStatus = v.seo;
    row.CreatedBy = v.createdBy;
    if (v.schedule != FixtureVersion::kNone) {
      row.SchedulePublishAt = T(50);
      row.ScheduleBy = 1;
      row.ScheduleAt = T(0);
    }
    if (v.schedule == FixtureVersion::kFailed) {
      row.ScheduleFailureReason = "missed";
      row.ScheduleFailedAt = T(51);
    }
    if (v.deleted) {
      row.DeletedAt = T(98);
      row.RetiredID = v.id;
    }
    insertRowWithKey(db, "articles", row);
  }
  models::Author writer;
  writer.ID = kWriter;
  writer.Name = "Writer";
  writer.Slug = "writer";
  writer.SocialLinks = "[]";
  writer.CreatedAt = writer.UpdatedAt = kBase;
  insertRowWithKey(db, "authors", writer);
  // Only these two versions get a byline, so the author filter can give stories 1 and 5 and no
  // others.
  for (uint32_t articleID : {2u, 7u}) {
    db.Exec("INSERT INTO article_authors (article_id, author_id, position) VALUES (?, ?, 0)", {articleID, kWriter});
  }
}

article::Sort sortBy(std::string field, std::string direction) { return article::Sort{field, direction}; }

// One page of 25 holds all seven stories, so an expected list shows the whole order unless a test
// sets a smaller size.
article::StoryFilters base(article::Sort sort = sortBy("updated_at", "desc")) {
  article::StoryFilters f;
  f.Page = 1;
  f.Size = 25;
  f.Sort = std::move(sort);
  return f;
}

using Refs = std::vector<std::pair<uint32_t, uint32_t>>;  // (story, version)

// Keeps the order of the page, so comparing two Refs checks order as well as membership.
Refs refsOf(const article::StoryPage& page) {
  Refs out;
  for (const auto& r : page.Refs) out.emplace_back(r.StoryID, r.ArticleID);
  return out;
}

std::vector<uint32_t> idsOf(const std::vector<article::Article>& versions) {
  std::vector<uint32_t> out;
  for (const auto& v : versions) out.push_back(v.ID);
  return out;
}

class StoryListingTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // A skip inside the base SetUp ends only that function, so this one must stop too before it
    // uses the database.
    if (IsSkipped()) return;
    loadFixture(database());
  }
};

// A story's place and its representative can come from different versions. Story 1 is first by
// update time because draft 2 was updated at hour 9, yet online version 1, updated at hour 5,
// represents it. Title order uses the representative: story 1 sorts last as "Zebra Guide", though
// draft 2 is "Apple Guide". Ties go to the higher story id: stories 7 and 2 share hour 4, and 7
// comes first.
TEST_P(StoryListingTest, PagesRepresentEachStoryByItsBestReadableVersion) {
  struct Case {
    std::string name;
    article::StoryFilters filters;
    Refs want;
    int64_t total;
  };
  // Takes the filters by value, so each case changes its own copy.
  auto with = [](article::StoryFilters f, auto change) {
    change(f);
    return f;
  };
  // An unknown sort field or direction falls back to the latest update first. Titles compare
  // without regard to case: "apple pie" comes before "Banana", where byte order would put it after
  // "Zebra Guide". A status filter changes the representative but not the story's time: among the
  // drafts story 5 keeps hour 8 from version 7, while version 8, updated at hour 2, represents it.
  const std::vector<Case> cases = {
      {"latest update first, equal times by story id",
       base(),
       {{1, 1}, {5, 7}, {4, 6}, {3, 5}, {7, 11}, {2, 3}, {6, 9}},
       7},
      {"title", base(sortBy("title", "asc")), {{7, 11}, {3, 5}, {4, 6}, {5, 7}, {6, 9}, {2, 3}, {1, 1}}, 7},
      {"published ascending, never published last",
       base(sortBy("published_at", "asc")),
       {{1, 1}, {2, 3}, {7, 11}, {5, 7}, {6, 9}, {4, 6}, {3, 5}},
       7},
      {"published descending, never published last",
       base(sortBy("published_at", "desc")),
       {{5, 7}, {7, 11}, {2, 3}, {1, 1}, {6, 9}, {4, 6}, {3, 5}},
       7},
      {"status", base(sortBy("status", "asc")), {{6, 9}, {4, 6}, {3, 5}, {7, 11}, {5, 7}, {2, 3}, {1, 1}}, 7},
      {"created", base(sortBy("created_at", "asc")), {{1, 1}, {2, 3}, {3, 5}, {4, 6}, {5, 7}, {6, 9}, {7, 11}}, 7},
      {"id is no story order", base(sortBy("id", "asc")), {{1, 1}, {5, 7}, {4, 6}, {3, 5}, {7, 11}, {2, 3}, {6, 9}}, 7},
      {"unknown direction", base(sortBy("title", "up")), {{1, 1}, {5, 7}, {4, 6}, {3, 5}, {7, 11}, {2, 3}, {6, 9}}, 7},
      {"online: the online version represents",
       with(base(), [](auto& f) { f.Status = "online"; }),
       {{1, 1}, {5, 7}, {7, 11}, {2, 3}},
       4},
      {"draft: a draft represents, failed schedules count as drafts",
       with(base(), [](auto& f) { f.Status = "draft"; }),
       {{1, 2}, {5, 8}, {4, 6}, {2, 4}, {6, 9}},
       5},
      {"scheduled", with(base(), [](auto& f) { f.Status = "scheduled"; }), {{3, 5}}, 1},
      {"schedule failed", with(base(), [](auto& f) { f.Status = "schedule_failed"; }), {{4, 6}}, 1},
      {"unknown status filters nothing",
       with(base(), [](auto& f) { f.Status = "missing"; }),
       {{1, 1}, {5, 7}, {4, 6}, {3, 5}, {7, 11}, {2, 3}, {6, 9}},
       7},
      {"SEO status", with(base(), [](auto& f) { f.SEOStatus = "suggestions"; }), {{1, 2}, {5, 7}, {4, 6}}, 3},
      {"author", with(base(), [](auto& f) { f.AuthorID = kWriter; }), {{1, 2}, {5, 7}}, 2},
      {"site", with(base(), [](auto& f) { f.SiteID = 2; }), {{5, 7}}, 1},
      {"own scope: sort keys from readable versions only",
       with(base(), [](auto& f) { f.VisibleTo = kOwnUser; }),
       {{5, 7}, {3, 5}, {1, 1}, {7, 11}, {2, 3}},
       5},
      {"online only", with(base(), [](auto& f) { f.OnlyOnline = true; }), {{5, 7}, {1, 1}, {7, 11}, {2, 3}}, 4},
      {"one language: versions, by their own times",
       with(base(), [](auto& f) { f.Lang = "en"; }),
       {{1, 2}, {5, 7}, {7, 11}, {2, 3}},
       4},
      {"one language by title",
       with(base(sortBy("title", "desc")), [](auto& f) { f.Lang = "en"; }),
       {{2, 3}, {5, 7}, {7, 11}, {1, 2}},
       4},
      {"missing German: the language enabled on the site and absent from the story",
       with(base(),
            [](auto& f) {
              // Story 2 has en and fr, story 7 only en, so both lack de. Story 5 belongs to site
              // 2, which has no German, and story 6, whose one version has no language, is not
              // listed as missing.
              f.Lang = "de";
              f.Missing = true;
            }),
       {{7, 11}, {2, 3}},
       2},
      {"missing any enabled language",
       with(base(), [](auto& f) { f.Missing = true; }),
       {{4, 6}, {3, 5}, {7, 11}, {2, 3}},
       4},
      {"missing for the own scope",
       with(base(),
            [](auto& f) {
              // Draft 2 is hidden from this reader, so story 1 has only de left and now lacks en.
              // Story 5 stays complete, since version 7 is online and version 8 is the reader's
              // own.
              f.Missing = true;
              f.VisibleTo = kOwnUser;
            }),
       {{3, 5}, {1, 1}, {7, 11}, {2, 3}},
       4},
      {"version ids: the story of a listed version, represented by it",
       with(base(),
            [](auto& f) {
              // The list overrides the usual preference for an online version: drafts 2 and 8
              // stand in for versions 1 and 7.
              f.VersionIDs = std::vector<uint32_t>{2, 8};
            }),
       {{1, 2}, {5, 8}},
       2},
      {"version ids in one language",
       with(base(),
            [](auto& f) {
              // One version must meet both filters: version 1 is listed but German, so version 2
              // represents story 1.
              f.VersionIDs = std::vector<uint32_t>{1, 2, 3};
              f.Lang = "en";
            }),
       {{1, 2}, {2, 3}},
       2},
      {"empty version ids", with(base(), [](auto& f) { f.VersionIDs = std::vector<uint32_t>{}; }), {}, 0},
      {"second page",
       with(base(),
            [](auto& f) {
              // Page 2 skips three of the seven stories and gives the fourth to the sixth.
              f.Page = 2;
              f.Size = 3;
            }),
       {{3, 5}, {7, 11}, {2, 3}},
       7},
      {"page 0 is the first",
       with(base(),
            [](auto& f) {
              f.Page = 0;
              f.Size = 2;
            }),
       {{1, 1}, {5, 7}},
       7},
      {"negative size", with(base(), [](auto& f) { f.Size = -4; }), {}, 7},
      {"beyond the last page",
       with(base(),
            [](auto& f) {
              // Page 4 would start after nine stories, so the list is empty while the total stays
              // 7.
              f.Page = 4;
              f.Size = 3;
            }),
       {},
       7},
      {"second page within version ids",
       with(base(),
            [](auto& f) {
              // Draft 2 is not listed, yet its hour 9 still puts story 1 on page 1. By the listed
              // versions alone story 1 would have hour 5 and open page 2 in place of story 3.
              f.VersionIDs = std::vector<uint32_t>{1, 3, 5, 6, 7, 9, 11};
              f.Page = 2;
              f.Size = 3;
            }),
       {{3, 5}, {7, 11}, {2, 3}},
       7},
      {"beyond the last page within version ids",
       with(base(),
            [](auto& f) {
              f.VersionIDs = std::vector<uint32_t>{1, 3};
              f.Page = 2;
              f.Size = 3;
            }),
       {},
       2},
  };
  ArticleListingRepository repo(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = repo.FindStoryPage(ctx(), c.filters);
    EXPECT_EQ(refsOf(page), c.want);
    EXPECT_EQ(page.Total, c.total);
  }
}

// The numbers are all, online, draft, scheduled, schedule failed, one that is 0 throughout, and
// missing. The groups overlap: stories 1, 2 and 5 have both an online version and a draft and
// count in each, so seven stories give 4 online and 5 draft.
TEST_P(StoryListingTest, CountsByStatusIgnoreTheCallersStatus) {
  ArticleListingRepository repo(db());
  article::StoryFilters all = base();
  all.Status = "online";
  EXPECT_EQ(repo.CountStories(ctx(), all), (article::StoryCounts{7, 4, 5, 1, 1, 0, 4}));
  // Only the last number drops to 0; the others stay as they were.
  all.SkipMissing = true;
  EXPECT_EQ(repo.CountStories(ctx(), all), (article::StoryCounts{7, 4, 5, 1, 1, 0, 0}));

  // One language counts its versions; the missing count stories without it.
  article::StoryFilters german = base();
  // The German versions are 1, 5 and 6: one online, one scheduled, and one whose failed schedule
  // also makes it the one draft. Stories 2 and 7 are the two without German.
  german.Lang = "de";
  EXPECT_EQ(repo.CountStories(ctx(), german), (article::StoryCounts{3, 1, 1, 1, 1, 0, 2}));
  // Asking for the missing stories does not narrow the counts, just as a status does not.
  german.Missing = true;
  EXPECT_EQ(repo.CountStories(ctx(), german), (article::StoryCounts{3, 1, 1, 1, 1, 0, 2}));

  article::StoryFilters own = base();
  // This reader sees the four online stories, their own scheduled version 5 and their own draft 8.
  // The failed schedule of version 6 belongs to another user and is not counted.
  own.VisibleTo = kOwnUser;
  EXPECT_EQ(repo.CountStories(ctx(), own), (article::StoryCounts{5, 4, 1, 1, 0, 0, 4}));

  article::StoryFilters titled = base();
  // The list picks the versions counted, but a missing language is judged on the whole story.
  // Story 1 is complete, because unlisted version 1 supplies de beside version 2; story 3 has no
  // en and gives the final 1.
  titled.VersionIDs = std::vector<uint32_t>{2, 5};
  EXPECT_EQ(repo.CountStories(ctx(), titled), (article::StoryCounts{2, 0, 1, 1, 0, 0, 1}));
}

// Versions 2, 6 and 7 are the suggested ones not deleted, in three stories. After the update below
// story 1 has two of them and still counts once, while versions 20 and 21 count singly: 3 + 2 = 5.
TEST_P(StoryListingTest, SuggestedStoriesCountOnceAndLooseVersionsEach) {
  ArticleListingRepository repo(db());
  article::StoryFilters f = base();
  f.SiteID = 2;  // plays no part
  f.Lang = "fr";
  EXPECT_EQ(repo.CountSuggestedStories(ctx(), f), 3);
  article::StoryFilters online = base();
  // Version 7 alone is both online and suggested.
  online.OnlyOnline = true;
  EXPECT_EQ(repo.CountSuggestedStories(ctx(), online), 1);

  // A second suggested version of story 1 and two versions of no story.
  db().Exec("UPDATE articles SET seo_status = 'suggestions' WHERE id = 1");
  for (uint32_t id : {20u, 21u}) {
    models::Article row;
    row.ID = id;
    row.SiteID = 1;
    row.StoryID = 0;
    row.Lang = id == 20 ? "de" : "en";
    row.Title = "Loose";
    row.Slug = "loose-" + std::to_string(id);
    row.SEOStatus = "suggestions";
    row.CreatedAt = row.UpdatedAt = T(0);
    insertRowWithKey(db(), "articles", row);
  }
  EXPECT_EQ(repo.CountSuggestedStories(ctx(), base()), 5);
}

// The search text is trimmed and folded before it is compared: "Zebra Guide" has no space after
// "Guide", so "  guide " could not match it untrimmed. The ids come back in ascending order.
TEST_P(StoryListingTest, TitleMatchesFoldAccentsAndCaseWithinTheReadableVersions) {
  ArticleListingRepository repo(db());
  EXPECT_EQ(repo.FindTitleMatches(ctx(), "  guide ", base()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(repo.FindTitleMatches(ctx(), "ÁPPLE", base()), (std::vector<uint32_t>{2, 11}));
  article::StoryFilters own = base();
  own.VisibleTo = kOwnUser;
  own.Lang = "en";  // plays no part
  // Version 1 is online and German, so finding it shows that neither status nor language narrows
  // the search. Version 2 is absent because this reader may not see it.
  own.Status = "draft";
  EXPECT_EQ(repo.FindTitleMatches(ctx(), "guide", own), (std::vector<uint32_t>{1}));
  article::StoryFilters site2 = base();
  // The site does count here, unlike in CountSuggestedStories: titles of site 1 such as "Zebra
  // Guide" hold an "e" too.
  site2.SiteID = 2;
  EXPECT_EQ(repo.FindTitleMatches(ctx(), "e", site2), (std::vector<uint32_t>{7, 8}));
  // A text that folds to nothing matches every readable version.
  EXPECT_EQ(repo.FindTitleMatches(ctx(), "\xCC\x81", base()), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
  EXPECT_TRUE(repo.FindTitleMatches(ctx(), "nothing like it", base()).empty());
}

// ListByStories follows the reading scope of its filters and leaves Body empty; ListVersions takes
// ids alone and fills Body.
TEST_P(StoryListingTest, VersionListsCarryBylinesAndTheStoryListLeavesTheBodyOut) {
  ArticleListingRepository repo(db());
  auto byStory = repo.ListByStories(ctx(), {1, 5}, base());
  EXPECT_EQ(idsOf(byStory), (std::vector<uint32_t>{1, 2, 7, 8}));
  for (const auto& v : byStory) EXPECT_EQ(v.Body, "") << v.ID;
  // Ends the test when the byline is absent, since the next line reads its first element.
  ASSERT_EQ(byStory[1].Authors.size(), 1u);
  EXPECT_EQ(byStory[1].Authors[0].Name, "Writer");
  EXPECT_TRUE(byStory[0].Authors.empty());
  EXPECT_EQ(byStory[1].Title, "Apple Guide");

  article::StoryFilters own = base();
  // Versions 2 and 8 are both drafts, but only version 8 was created by this user.
  own.VisibleTo = kOwnUser;
  EXPECT_EQ(idsOf(repo.ListByStories(ctx(), {1, 5}, own)), (std::vector<uint32_t>{1, 7, 8}));
  article::StoryFilters online = base();
  online.OnlyOnline = true;
  EXPECT_EQ(idsOf(repo.ListByStories(ctx(), {1, 5}, online)), (std::vector<uint32_t>{1, 7}));
  EXPECT_TRUE(repo.ListByStories(ctx(), {}, base()).empty());

  // Deleted version 10 and unknown id 404 are dropped without an error, and the result follows the
  // ids, not the order asked for.
  auto versions = repo.ListVersions(ctx(), {7, 10, 2, 404});
  EXPECT_EQ(idsOf(versions), (std::vector<uint32_t>{2, 7}));
  EXPECT_EQ(versions[0].Body, "<p>Body of Apple Guide</p>");
  ASSERT_EQ(versions[1].Authors.size(), 1u);
  EXPECT_EQ(versions[1].Authors[0].ID, kWriter);
  EXPECT_TRUE(repo.ListVersions(ctx(), {}).empty());
}

// Results gathered from several statements must still come out as one ordered list, with no
// version twice.
TEST_P(StoryListingTest, LongVersionListsAreBoundInChunks) {
  ArticleListingRepository repo(db());
  // 1,201 ids, most of them of no version: three chunks of each statement.
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 1201; ++id) ids.push_back(id);
  EXPECT_EQ(idsOf(repo.ListVersions(ctx(), ids)), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
  // Here the same numbers are story ids, of which 1 to 7 exist.
  EXPECT_EQ(idsOf(repo.ListByStories(ctx(), ids, base())), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
  // With the ids falling, the expected order cannot come from the order of the list. The list
  // covers the whole fixture, so page and total equal those without it.
  std::vector<uint32_t> reversed(ids.rbegin(), ids.rend());
  article::StoryFilters f = base();
  f.VersionIDs = reversed;
  auto page = repo.FindStoryPage(ctx(), f);
  EXPECT_EQ(page.Total, 7);
  EXPECT_EQ(refsOf(page), (Refs{{1, 1}, {5, 7}, {4, 6}, {3, 5}, {7, 11}, {2, 3}, {6, 9}}));
}

KESTRUNE_STORE_TEST_DIALECTS(StoryListingTest);

// Every combination below, answered by every database, must agree.
struct Scope {
  // Goes to OnlyOnline, and visible to VisibleTo; the first scope sets neither limit.
  bool online;
  std::optional<uint32_t> visible;
};
std::vector<Scope> scopes() { return {{false, std::nullopt}, {true, std::nullopt}, {false, kOwnUser}}; }
// Each pair is Lang and Missing: all versions, the English ones, stories without German, and
// stories lacking some enabled language.
std::vector<std::pair<std::string, bool>> languages() { return {{"", false}, {"en", false}, {"de", true}, {"", true}}; }

// This text opens the answer lines, so a mismatch names its filters. An unset number prints as 0,
// but an unset id list prints as "-", which keeps it apart from an empty one.
std::string describe(const article::StoryFilters& f) {
  std::ostringstream out;
  out << "sort=" << f.Sort.Field << ":" << f.Sort.Direction << " status=" << f.Status << " lang=" << f.Lang
      << " missing=" << f.Missing << " online=" << f.OnlyOnline << " visible=" << f.VisibleTo.value_or(0)
      << " site=" << f.SiteID.value_or(0) << " seo=" << f.SEOStatus << " author=" << f.AuthorID.value_or(0)
      << " ids=" << (f.VersionIDs ? std::to_string(f.VersionIDs->size()) : "-") << " page=" << f.Page
      << " size=" << f.Size;
  return out.str();
}

// Gives 408 filters: 6 sorts by 5 statuses by 3 scopes by 4 languages make 360, and 4 extra
// filters by 6 sorts, each without and with a language, make 48. Their order must be the same on
// each call, because answers are compared by position.
std::vector<article::StoryFilters> filterMatrix() {
  std::vector<article::StoryFilters> out;
  const std::vector<article::Sort> sorts = {sortBy("updated_at", "desc"),  sortBy("title", "asc"),
                                            sortBy("published_at", "asc"), sortBy("published_at", "desc"),
                                            sortBy("status", "desc"),      sortBy("created_at", "asc")};
  const std::vector<std::string> statuses = {"", "online", "draft", "scheduled", "schedule_failed"};
  for (const auto& sort : sorts) {
    for (const auto& status : statuses) {
      for (const auto& scope : scopes()) {
        for (const auto& [lang, missing] : languages()) {
          article::StoryFilters f = base(sort);
          f.Status = status;
          f.OnlyOnline = scope.online;
          f.VisibleTo = scope.visible;
          f.Lang = lang;
          f.Missing = missing;
          f.Size = 3;
          // The filters built so far choose the page: 1, 2, 3, then 1 again. With three stories to
          // a page, a difference in tie order can move a story over a page border.
          f.Page = 1 + static_cast<int64_t>(out.size() % 3);
          out.push_back(f);
        }
      }
    }
  }
  for (auto extra : std::vector<std::function<void(article::StoryFilters&)>>{
           [](auto& f) { f.SiteID = 1; },
           [](auto& f) { f.SEOStatus = "suggestions"; },
           [](auto& f) { f.AuthorID = kWriter; },
           [](auto& f) {
             f.VersionIDs = std::vector<uint32_t>{2, 4, 6, 8};
           },
       }) {
    for (const auto& sort : sorts) {
      article::StoryFilters f = base(sort);
      extra(f);
      out.push_back(f);
      // The vector holds its own copy of f, so the same filter can go in again narrowed to
      // English.
      f.Lang = "en";
      out.push_back(f);
    }
  }
  return out;
}

// What one database answers, as text: pages for the whole matrix; counts,
// suggestions and version lists for each reading scope and language.
std::vector<std::string> answers(const sql::DB& db) {
  ArticleListingRepository repo(db);
  const auto ctx = platform::context::Background();
  std::vector<std::string> out;
  for (const auto& f : filterMatrix()) {
    std::ostringstream line;
    line << describe(f) << " ->";
    auto page = repo.FindStoryPage(ctx, f);
    for (const auto& [story, version] : refsOf(page)) line << " " << story << "/" << version;
    line << " total=" << page.Total;
    out.push_back(line.str());
  }
  for (const auto& scope : scopes()) {
    article::StoryFilters f = base();
    f.OnlyOnline = scope.online;
    f.VisibleTo = scope.visible;
    for (const auto& [lang, missing] : languages()) {
      f.Lang = lang;
      f.Missing = missing;
      auto c = repo.CountStories(ctx, f);
      std::ostringstream line;
      line << describe(f) << " counts=" << c.All << "," << c.Online << "," << c.Draft << "," << c.Scheduled << ","
           << c.ScheduleFailed << "," << c.Missing;
      out.push_back(line.str());
    }
    // f still holds the last pair of languages(), no language with Missing set, and the calls
    // below use it so.
    std::ostringstream line;
    line << describe(f) << " suggested=" << repo.CountSuggestedStories(ctx, f) << " versions=";
    for (const auto& v : repo.ListByStories(ctx, {1, 2, 3, 4, 5, 6, 7}, f))
      line << v.ID << ":" << v.Authors.size() << ",";
    // Case, accents and the empty text are where databases' own text comparison tends to differ.
    for (const char* q : {"guide", "apple", "E", "é", ""}) {
      line << " title " << q << ":";
      for (uint32_t id : repo.FindTitleMatches(ctx, q, f)) line << " " << id;
    }
    out.push_back(line.str());
  }
  return out;
}

TEST(StoryListingsAcrossDatabases, OneFixtureGivesTheSameAnswersEverywhere) {
  std::map<std::string, std::vector<std::string>> byDialect;
  for (auto dialect : {sql::Dialect::kSQLite, sql::Dialect::kMySQL, sql::Dialect::kPostgres}) {
    // A database that is not available is left out instead of failing the test; fewer than two
    // leave nothing to compare.
    if (!sql::testsupport::Available(dialect)) continue;
    testsupport::MigratedDatabase database(dialect);
    loadFixture(database);
    byDialect[std::string(sql::DialectName(dialect))] = answers(database.db());
  }
  if (byDialect.size() < 2) GTEST_SKIP() << "only one database to compare";
  // The map is ordered by name, so the alphabetically first database is the reference for the
  // others.
  const auto& [firstName, first] = *byDialect.begin();
  for (const auto& [name, lines] : byDialect) {
    // The counts must agree before lines are paired by index, or first[i] could run past its end.
    ASSERT_EQ(lines.size(), first.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], first[i]) << name << " vs " << firstName;
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
