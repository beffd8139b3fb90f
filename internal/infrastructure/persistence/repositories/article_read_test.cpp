/*
 * Checks the reading side of the article store against real rows: listing, sorting, paging, title
 * search, counts, bylines and single lookups. Before each test the fixture empties the content
 * tables, creates seven versions through the store, then writes their states with direct SQL, so
 * the expectations do not rest on the store's own scheduling or publishing code. The tests then
 * compare ids, totals and counts with values worked out from that fixed set. Six versions remain
 * readable because v6 is deleted during setup, which is why unfiltered totals are 6. Changing one
 * fixture row can shift expectations in several tests at once.
 */
#include <gtest/gtest.h>

#include <limits>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

using testsupport::CreateVersion;
using testsupport::ExpectError;
using Time = platform::timeutil::Time;

// Every fixture time shares one date and hour, so times compare by minute alone: at(30) falls
// before at(40). Keep the argument within 0 to 59.
Time at(int minute) { return Time::FromCivil(2024, 5, 1, 12, minute); }

// One fixture for every reading case:
//   v1 Alpha         site A en  online, published at :01, by u1, credited X
//   v2 beta          site A en  draft, by u2
//   v3 Crème brûlée  site A fr  scheduled for :30, by u1, credited Y then X
//   v4 Delta         site A en  schedule failed, by u2
//   v5 Echo          site B de  online, published at :02, SEO "suggestions"
//   v6 Foxtrot       site A en  deleted
//   v7 Golf crème    site A en  scheduled for :40 (a reason without a failure time), by u3
// Their updated_at follow their numbers.
class ArticleReadTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // code below would go on to use the database.
    if (IsSkipped()) return;
    // Totals are compared exactly, so rows left by an earlier test would break nearly every
    // expectation.
    database().ClearContent();
    store = std::make_unique<ArticleRepository>(db());
    u1 = testsupport::InsertUser(db(), "user1", "  Ursula One ");
    u2 = testsupport::InsertUser(db(), "user2");
    u3 = testsupport::InsertUser(db(), "user3", "   ");
    x = testsupport::InsertAuthor(db(), "Xavier", "xavier", R"([{"type":"web","url":"https://x.test"}])");
    y = testsupport::InsertAuthor(db(), "Yvonne", "yvonne", "not json");
    siteA = testsupport::InsertSite(db(), "site-a");
    siteB = testsupport::InsertSite(db(), "site-b");
    v1 = make({"Alpha", "alpha", siteA, "en", u1, {x}});
    v2 = make({"beta", "beta", siteA, "en", u2, {}});
    v3 = make({"Crème brûlée", "creme", siteA, "fr", u1, {y, x}});
    v4 = make({"Delta", "delta", siteA, "en", u2, {}});
    v5 = make({"Echo", "echo", siteB, "de", u2, {}});
    v6 = make({"Foxtrot", "foxtrot", siteA, "en", u2, {}});
    v7 = make({"Golf crème", "golf", siteA, "en", u3, {}});
    set(v1, "is_online = ?, published_at = ?", {true, at(1)});
    set(v5, "is_online = ?, published_at = ?, seo_status = ?", {true, at(2), "suggestions"});
    set(v3, "schedule_publish_at = ?, schedule_by = ?, schedule_at = ?", {at(30), u1, at(0)});
    set(v4, "schedule_publish_at = ?, schedule_failure_reason = ?, schedule_failed_at = ?, schedule_by = ?",
        {at(20), "missed", at(21), u2});
    set(v7, "schedule_publish_at = ?, schedule_failure_reason = ?, schedule_by = ?", {at(40), "missed", u3});
    // Deleting through the store rather than with SQL gives v6 whatever marks the store itself
    // uses for a deleted version, and the readers must then leave it out.
    store->Delete(ctx(), v6);
    // Runs after all other setup writes so that nothing later can disturb the order. v1 gets
    // minute 1 and v7 minute 7, so newest first reads v7, v5, v4, v3, v2, v1 with v6 absent.
    uint32_t n = 0;
    for (uint32_t id : {v1, v2, v3, v4, v5, v6, v7}) set(id, "updated_at = ?", {at(static_cast<int>(++n))});
  }

  // Filled by position in SetUp, so the field order matters. The order of authors is the credit
  // order: v3 passes {y, x} and must read back as Yvonne, then Xavier.
  struct Spec {
    std::string title, slug;
    uint32_t site;
    std::string lang;
    uint32_t by;
    std::vector<uint32_t> authors;
  };
  uint32_t make(const Spec& s) {
    testsupport::VersionSpec v;
    v.title = s.title;
    v.slug = s.slug;
    v.siteID = s.site;
    v.lang = s.lang;
    v.createdBy = s.by;
    v.authorIDs = s.authors;
    return CreateVersion(*store, v).ID;
  }
  // Writes columns directly, bypassing the store. The arguments bind to the question marks in
  // order, and the id is appended last to match the closing WHERE, so callers pass values for
  // their assignments only. The assignment text goes into the statement as is and must be fixed
  // SQL.
  void set(uint32_t id, const std::string& assignments, std::vector<sql::Value> args) {
    args.emplace_back(id);
    db().Exec("UPDATE articles SET " + assignments + " WHERE id = ?", args);
  }
  // Keeps the order of the items, so comparing the result also checks sorting.
  static std::vector<uint32_t> ids(const std::vector<article::Article>& items) {
    std::vector<uint32_t> out;
    for (const auto& a : items) out.push_back(a.ID);
    return out;
  }

  std::unique_ptr<ArticleRepository> store;
  uint32_t u1 = 0, u2 = 0, u3 = 0, x = 0, y = 0, siteA = 0, siteB = 0;
  uint32_t v1 = 0, v2 = 0, v3 = 0, v4 = 0, v5 = 0, v6 = 0, v7 = 0;
};

// Each case gives a filter and the exact ids in order.
TEST_P(ArticleReadTest, FindPageFiltersAndOrders) {
  auto sorted = [](std::string field, std::string direction) {
    article::Filters f;
    f.Sort = {std::move(field), std::move(direction)};
    return f;
  };
  struct Case {
    std::string name;
    article::Filters filters;
    std::vector<uint32_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no filter: updated_at DESC", {}, {v7, v5, v4, v3, v2, v1}});
  {
    article::Filters f;
    f.IsOnline = true;
    cases.push_back({"online flag", f, {v5, v1}});
    f.IsOnline = false;
    cases.push_back({"offline flag", f, {v7, v4, v3, v2}});
  }
  {
    article::Filters f;
    f.SiteID = siteB;
    cases.push_back({"site", f, {v5}});
  }
  {
    article::Filters f;
    // A user sees their own versions plus everything online: u1 created v1 and v3, while v5
    // belongs to u2 and appears because it is online.
    f.VisibleTo = u1;
    cases.push_back({"visible to u1", f, {v5, v3, v1}});
  }
  for (auto [status, want] : std::vector<std::pair<std::string, std::vector<uint32_t>>>{
           {"draft", {v4, v2}},
           {"online", {v5, v1}},
           {"scheduled", {v3, v7}},  // publication time ascending, whatever the sort
           {"schedule_failed", {v4}},
           {"bogus", {v7, v5, v4, v3, v2, v1}},
       }) {
    // Title descending would put v7 (Golf) before v3 (Crème), so the expected v3, v7 shows that
    // the scheduled status overrides the requested sort. An unknown status filters nothing and
    // leaves the title order in force.
    article::Filters f = sorted("title", "desc");
    f.Status = status;
    cases.push_back({"status " + status, f, want});
  }
  {
    article::Filters f;
    f.Lang = "fr";
    cases.push_back({"language", f, {v3}});
    f = {};
    f.SEOStatus = "suggestions";
    cases.push_back({"SEO status", f, {v5}});
    f = {};
    // An empty list differs from an unset one: it matches no language and so no version, whereas
    // the unset lists in the other cases do not restrict anything.
    f.Langs = std::vector<std::string>{};
    cases.push_back({"empty language list", f, {}});
    f.Langs = std::vector<std::string>{"de", "fr"};
    cases.push_back({"language list", f, {v5, v3}});
    f = {};
    f.AuthorID = x;
    cases.push_back({"credited author", f, {v3, v1}});
  }
  // A plain byte comparison would put lower-case "beta" after "Golf crème"; here it must come
  // second.
  cases.push_back({"title asc, ignoring case", sorted("title", "asc"), {v1, v2, v3, v4, v5, v7}});
  // Only v5 and v1 have a publication time. The other four must trail in both directions, so the
  // ascending case below reverses just the first two ids.
  cases.push_back(
      {"published_at desc: never published last", sorted("published_at", "desc"), {v5, v1, v7, v4, v3, v2}});
  cases.push_back({"published_at asc: never published last", sorted("published_at", "asc"), {v1, v5, v7, v4, v3, v2}});
  // Sorts on the online flag alone: the draft, the failed and the scheduled versions form one
  // offline group ahead of the online pair, and each group runs by descending id.
  cases.push_back({"status asc, ties by id desc", sorted("status", "asc"), {v7, v4, v3, v2, v5, v1}});
  cases.push_back({"id asc", sorted("id", "asc"), {v1, v2, v3, v4, v5, v7}});
  cases.push_back({"created_at desc", sorted("created_at", "desc"), {v7, v5, v4, v3, v2, v1}});
  // Slug ascending would start with v1 (alpha); starting with v7 shows the default order was used.
  cases.push_back({"unknown field falls back", sorted("slug", "asc"), {v7, v5, v4, v3, v2, v1}});
  cases.push_back({"unknown direction falls back", sorted("title", "up"), {v7, v5, v4, v3, v2, v1}});

  for (auto& c : cases) {
    // A size of 0 reads no rows, so each case gets a page large enough for the whole result, and
    // the total must then equal the number of ids expected.
    c.filters.Size = 100;
    auto page = store->FindPage(ctx(), c.filters);
    EXPECT_EQ(ids(page.Items), c.want) << c.name;
    EXPECT_EQ(page.Total, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_P(ArticleReadTest, FindPagePagesAndTitleSearch) {
  // With a size of 4, the offset (huge - 1) * 4 is close to twice the int64 maximum. The store
  // must answer with an empty page and the full total, not a wrapped offset.
  constexpr int64_t huge = std::numeric_limits<int64_t>::max() / 2;
  struct Case {
    // The total counts all matches, whatever the page holds. Page 2 of size 2 skips v7 and v5,
    // returns v4 and v3, and still reports 6. Searching "e" matches every readable title but
    // Alpha, hence 5.
    std::string name, q, status;
    int64_t page, size;
    bool unpaged;
    std::vector<uint32_t> want;
    int64_t total;
  } cases[] = {
      {"second page", "", "", 2, 2, false, {v4, v3}, 6},
      {"page 0 is the first", "", "", 0, 2, false, {v7, v5}, 6},
      {"negative page is the first", "", "", -3, 2, false, {v7, v5}, 6},
      {"size 0 reads no rows", "", "", 1, 0, false, {}, 6},
      {"negative size reads no rows", "", "", 1, -5, false, {}, 6},
      {"far beyond the end", "", "", 50, 2, false, {}, 6},
      {"overflowing offset", "", "", huge, 4, false, {}, 6},
      {"unpaged", "", "", 2, 1, true, {v7, v5, v4, v3, v2, v1}, 6},
      {"folded search with blanks", "  creme ", "", 1, 10, false, {v7, v3}, 2},
      {"search ignores case", "ALPHA", "", 1, 10, false, {v1}, 1},
      {"search keeps the requested order under scheduled", "crème", "scheduled", 1, 10, false, {v7, v3}, 2},
      {"search pages", "e", "", 2, 2, false, {v4, v3}, 5},
      {"search past the end", "e", "", 9, 2, false, {}, 5},
      {"search unpaged", "e", "", 3, 1, true, {v7, v5, v4, v3, v2}, 5},
      {"needle of marks only matches all", "\xCC\x81", "", 1, 10, false, {v7, v5, v4, v3, v2, v1}, 6},
      {"no match", "zulu", "", 1, 10, false, {}, 0},
  };
  for (const auto& c : cases) {
    article::Filters f;
    f.Q = c.q;
    f.Status = c.status;
    f.Page = c.page;
    f.Size = c.size;
    f.Unpaged = c.unpaged;
    auto page = store->FindPage(ctx(), f);
    EXPECT_EQ(ids(page.Items), c.want) << c.name;
    EXPECT_EQ(page.Total, c.total) << c.name;
  }
}

TEST_P(ArticleReadTest, FindPageCanLeaveTheBodiesOut) {
  set(v1, "body = ?", {"<p>alpha</p>"});
  article::Filters f;
  f.IsOnline = true;
  // Ascending id puts v1 first, so index 0 below is the version whose body was just set.
  f.Sort = article::Sort{std::string(article::kSortID), std::string(article::kSortAsc)};
  f.Size = 10;
  auto whole = store->FindPage(ctx(), f);
  ASSERT_EQ(ids(whole.Items), (std::vector<uint32_t>{v1, v5}));
  EXPECT_EQ(whole.Items[0].Body, "<p>alpha</p>");
  f.WithoutBody = true;
  auto bare = store->FindPage(ctx(), f);
  ASSERT_EQ(ids(bare.Items), (std::vector<uint32_t>{v1, v5}));
  EXPECT_EQ(bare.Total, 2);
  EXPECT_EQ(bare.Items[0].Body, "");
  // Everything else is read as before.
  EXPECT_EQ(bare.Items[0].Title, "Alpha");
  EXPECT_EQ(bare.Items[0].Slug, "alpha");
  EXPECT_EQ(bare.Items[0].UpdatedAt, whole.Items[0].UpdatedAt);
  EXPECT_EQ(bare.Items[0].Authors.size(), 1u);
  EXPECT_EQ(bare.Items[1].Lang, "de");
}

TEST_P(ArticleReadTest, CountsByState) {
  // The values run: all, online, draft, scheduled, failed, and a last one that stays 0 here
  // although v5 has suggestions. v4 counts under both draft and failed, so online, draft and
  // scheduled alone add up to the total: 2 + 2 + 2 = 6.
  article::Counts all{6, 2, 2, 2, 1, 0};  // a failed schedule is also a draft
  EXPECT_EQ(store->CountByVisibility(ctx(), false), all);
  EXPECT_EQ(store->CountByVisibility(ctx(), true), (article::Counts{2, 2, 0, 0, 0, 0}));
  EXPECT_EQ(store->CountVisibleTo(ctx(), u1), (article::Counts{3, 2, 0, 1, 0, 0}));
  // u2 sees v1 and v5 as online versions and v2 and v4 as their own; the deleted v6 is also theirs
  // but adds nothing.
  EXPECT_EQ(store->CountVisibleTo(ctx(), u2), (article::Counts{4, 2, 2, 0, 1, 0}));

  article::Filters en;
  en.Lang = "en";
  en.SiteID = siteB;  // not applied
  EXPECT_EQ(store->CountVersions(ctx(), en), (article::Counts{4, 1, 2, 1, 1, 0}));
  // Drops v7, the scheduled English version, because it belongs to u3 and is offline.
  en.VisibleTo = u2;
  EXPECT_EQ(store->CountVersions(ctx(), en), (article::Counts{3, 1, 2, 0, 1, 0}));
  en.IsOnline = true;
  EXPECT_EQ(store->CountVersions(ctx(), en), (article::Counts{1, 1, 0, 0, 0, 0}));

  article::Filters f;
  f.SiteID = siteA;  // not applied
  // The one version with suggestions, v5, is on site B, so a count of 1 under a site A filter
  // shows the site is ignored.
  EXPECT_EQ(store->CountSuggestions(ctx(), f), 1);
  f.IsOnline = false;
  EXPECT_EQ(store->CountSuggestions(ctx(), f), 0);
  f = {};
  f.VisibleTo = u1;
  EXPECT_EQ(store->CountSuggestions(ctx(), f), 1);
}

TEST_P(ArticleReadTest, BylinesAndSchedulerNames) {
  auto a3 = store->Get(ctx(), v3);
  ASSERT_EQ(a3.Authors.size(), 2u);
  EXPECT_EQ(a3.Authors[0].Name, "Yvonne");
  EXPECT_TRUE(a3.Authors[0].SocialLinks.empty()) << "unreadable links read as none";
  EXPECT_EQ(a3.Authors[1].Name, "Xavier");
  ASSERT_EQ(a3.Authors[1].SocialLinks.size(), 1u);
  EXPECT_EQ(a3.Authors[1].SocialLinks[0].URL, "https://x.test");
  ASSERT_TRUE(a3.Schedule.has_value());
  EXPECT_EQ(a3.Schedule->ScheduledBy.Name, "Ursula One");
  EXPECT_EQ(store->Get(ctx(), v7).Schedule->ScheduledBy.Name, "user3") << "a blank display name gives the username";
  EXPECT_TRUE(store->Get(ctx(), v2).Authors.empty());

  // Equal positions come out in credit order; a deleted author is skipped.
  db().Exec("DELETE FROM article_authors WHERE article_id = ?", {v2});
  uint32_t z = testsupport::InsertAuthor(db(), "Zed", "zed");
  // All three share position 0 and are credited in the reverse of the order the authors were
  // created, so z before x can only come from the credit order.
  for (uint32_t author : {z, y, x}) {
    db().Exec("INSERT INTO article_authors (article_id, author_id, position) VALUES (?, ?, 0)", {v2, author});
  }
  db().Exec("DELETE FROM authors WHERE id = ?", {y});
  db().Exec("DELETE FROM users WHERE id = ?", {u1});
  auto a2 = store->Get(ctx(), v2);
  ASSERT_EQ(a2.Authors.size(), 2u);
  EXPECT_EQ(a2.Authors[0].ID, z);
  EXPECT_EQ(a2.Authors[1].ID, x);
  // Removing the user must not hide the schedule; only the name becomes empty.
  EXPECT_EQ(store->Get(ctx(), v3).Schedule->ScheduledBy.Name, "") << "a schedule of a missing user";
}

TEST_P(ArticleReadTest, Lookups) {
  EXPECT_EQ(store->Get(ctx(), v1).Title, "Alpha");
  ExpectError([&] { store->Get(ctx(), v6); }, article::ErrArticleNotFound);
  ExpectError([&] { store->Get(ctx(), v7 + 100); }, article::ErrArticleNotFound);

  set(v4, "title = ?", {"Alpha"});
  // Two versions now carry this title, and the earlier one, v1, must be returned with its credits
  // loaded.
  auto byName = store->GetByName(ctx(), "Alpha");
  EXPECT_EQ(byName.ID, v1);
  ASSERT_EQ(byName.Authors.size(), 1u);
  // Unlike the title search, this lookup respects case.
  ExpectError([&] { store->GetByName(ctx(), "alpha"); }, article::ErrArticleNotFound);

  EXPECT_EQ(store->GetByLangSlug(ctx(), siteA, "fr", "creme").ID, v3);
  // The slug exists on this site but under "fr", so the language must match as well.
  ExpectError([&] { store->GetByLangSlug(ctx(), siteA, "en", "creme"); }, article::ErrArticleNotFound);
  ExpectError([&] { store->GetByLangSlug(ctx(), siteA, "en", "#deleted-" + std::to_string(v6)); },
              article::ErrArticleNotFound);

  auto all = store->GetAll(ctx());
  EXPECT_EQ(all.size(), 6u);
  article::Filters online;
  online.IsOnline = true;
  online.SiteID = siteA;  // not applied
  auto found = store->FindByFilters(ctx(), online);
  std::vector<uint32_t> foundIDs = ids(found);
  // The order of this result is not part of what is checked, so the ids are sorted before
  // comparing. v5 from site B belongs in it.
  std::sort(foundIDs.begin(), foundIDs.end());
  EXPECT_EQ(foundIDs, (std::vector<uint32_t>{v1, v5}));
  EXPECT_EQ(store->FindByFilters(ctx(), {}).size(), 6u);
}

// TEST_P only defines cases for a parameterised suite; they need an instantiation to run.
KESTRUNE_STORE_TEST_DIALECTS(ArticleReadTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
