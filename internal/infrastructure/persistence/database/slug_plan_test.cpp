/*
 * Tables of inputs and expected results pin three steps: turning a title into a slug, adding a
 * number to it, and planning which articles need another slug. The first two feed the third, whose
 * expected lists name just the articles that change. The last test applies a plan to its own input
 * and plans again, so the planner has to settle in one pass.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/database/backfills.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

TEST(SnapshotSlug, FromTitles) {
  struct Case {
    std::string title, want;
  };
  // A slug holds at most 100 bytes, so a 101st letter is cut off. In the last row the hyphenated
  // title is 101 long; the cut at 100 ends on the hyphen, and 99 letters remain.
  const std::string hundred(100, 'a');
  const std::vector<Case> cases = {
      {"Ça marche à Paris!", "ca-marche-a-paris"},
      {"  Hello,   World  ", "hello-world"},
      {"Straße & Œuvre", "strasse-oeuvre"},
      {"?!…", "article"},
      {"", "article"},
      {"日本語", "article"},
      {"Top 10 tips", "top-10-tips"},
      {hundred + "b", hundred},
      // A cut that ends on a hyphen drops it.
      {std::string(99, 'a') + " b", std::string(99, 'a')},
  };
  for (const auto& tc : cases) EXPECT_EQ(snapshotSlug(tc.title), tc.want) << tc.title;
}

TEST(SnapshotSlug, WithSuffix) {
  struct Case {
    std::string base;
    int64_t n;
    std::string want;
  };
  // The suffix counts towards the 100 bytes: "-2" leaves 98 for the base and "-100" leaves 96. The
  // base of 97 letters plus "-yy" is cut to 98, which ends on a hyphen; that goes too, giving 99
  // bytes in all. Numbers 0 and 1 add no suffix.
  const std::string hundred(100, 'x');
  const std::vector<Case> cases = {
      {"news", 0, "news"},
      {"news", 1, "news"},
      {"news", 2, "news-2"},
      {"news", 12, "news-12"},
      {hundred, 2, std::string(98, 'x') + "-2"},
      {std::string(97, 'x') + "-yy", 2, std::string(97, 'x') + "-2"},
      {hundred, 100, std::string(96, 'x') + "-100"},
  };
  for (const auto& tc : cases) {
    const std::string got = snapshotSlugWithSuffix(tc.base, tc.n);
    EXPECT_EQ(got, tc.want) << tc.base << " " << tc.n;
    EXPECT_LE(got.size(), 100u);
  }
}

TEST(PlanSlugAssignments, Cases) {
  struct Case {
    std::string name;
    std::vector<slugArticle> articles;
    std::vector<slugAssignment> want;
  };
  const std::string long100(100, 'l');
  // Slugs clash only between articles that agree in both the second field and the language. A
  // number held by a later article is also taken: article 3 holds "news-2", so article 2 moves on
  // to "news-3". Article 17 is removed and frees "news" for 18, while 19 already has its
  // "#deleted-" form and is not planned again.
  const std::vector<Case> cases = {
      {"unique slugs stay",
       {{1, 1, "en", "A", "a", false}, {2, 1, "de", "A", "a", false}, {3, 2, "en", "A", "a", false}},
       {}},
      {"duplicates get the next numbers",
       {{1, 1, "en", "", "news", false}, {2, 1, "en", "", "news", false}, {3, 1, "en", "", "news", false}},
       {{2, "news-2"}, {3, "news-3"}}},
      {"a taken number is skipped",
       {{1, 1, "en", "", "news", false}, {2, 1, "en", "", "news", false}, {3, 1, "en", "", "news-2", false}},
       {{2, "news-3"}}},
      {"empty slugs come from the title",
       {{1, 1, "en", "Ça marche à Paris!", "", false},
        {2, 1, "en", "Ça marche à Paris!", "", false},
        {3, 1, "en", "!!!", "", false}},
       {{1, "ca-marche-a-paris"}, {2, "ca-marche-a-paris-2"}, {3, "article"}}},
      {"removed articles give their slug up",
       {{17, 1, "en", "", "news", true}, {18, 1, "en", "", "news", false}, {19, 1, "en", "", "#deleted-19", true}},
       {{17, "#deleted-17"}}},
      {"a long claimed title is cut for its suffix",
       {{1, 1, "en", long100, "", false}, {2, 1, "en", long100, "", false}},
       {{1, long100}, {2, std::string(98, 'l') + "-2"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = planSlugAssignments(tc.articles);
    // The sizes must match before the loop indexes both lists; an assertion ends the test here.
    ASSERT_EQ(got.size(), tc.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, tc.want[i].id);
      EXPECT_EQ(got[i].slug, tc.want[i].slug);
    }
  }
}

// Running the plan's result through the planner again plans nothing.
TEST(PlanSlugAssignments, SecondPlanIsEmpty) {
  std::vector<slugArticle> articles = {
      {1, 1, "en", "Hello", "", false},  {2, 1, "en", "Hello", "", false},    {3, 1, "en", "x", "hello", false},
      {4, 1, "en", "", "hello-2", true}, {5, 0, "", "Hello", "hello", false},
  };
  // The plan is computed once, before the loop body first changes the articles it was made from.
  for (const auto& a : planSlugAssignments(articles)) {
    for (auto& article : articles) {
      if (article.id == a.id) article.slug = a.slug;
    }
  }
  EXPECT_TRUE(planSlugAssignments(articles).empty());
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
