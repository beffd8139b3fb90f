/*
 * Checks the SQL text and bound arguments built for story listings by comparing strings, with no
 * database involved. A table of filter settings goes through qualifyingVersions, and each result
 * is compared fragment by fragment and argument by argument. A second test looks at whole
 * statements from storyRowsQuery, both for one row per story and for one row per version. Both
 * tests share the helpers that render arguments as text and count placeholders, since a statement
 * is only usable when its question marks and arguments agree in number and order.
 */
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace article = domain::article;

// An argument as the tests write it: a list by its length, anything else by
// its description.
std::string argText(const sql::Value& v) {
  // Only the length is rendered, so the chunk cases check how ids are split, not which ids land in
  // which chunk.
  if (v.kind() == sql::Value::Kind::kList) return "list of " + std::to_string(v.list().size());
  return v.Describe();
}

std::vector<std::string> argTexts(const conditionList& c) {
  std::vector<std::string> out;
  for (const auto& a : c.args) out.push_back(argText(a));
  return out;
}

// The number of "?" outside quoted text.
size_t placeholders(const std::string& sql) {
  // A doubled quote flips the flag twice and leaves it as it was, so the empty literal in the
  // schedule conditions does not hide later placeholders.
  size_t n = 0;
  bool quoted = false;
  for (char ch : sql) {
    if (ch == '\'') quoted = !quoted;
    if (ch == '?' && !quoted) ++n;
  }
  return n;
}

// A bare AND chain without placeholders: it can be joined as it stands for scheduled, but draft
// has to wrap it in NOT ( ) or the negation would reach only its first term.
const std::string kPending =
    "q.schedule_publish_at IS NOT NULL AND q.schedule_ran_at IS NULL AND NOT (q.schedule_publish_at IS NOT NULL AND "
    "q.schedule_failure_reason <> '' AND q.schedule_failed_at IS NOT NULL)";

TEST(StoryConditions, QualifyingVersionsTurnFiltersIntoFragmentsAndArgumentsInStep) {
  const sql::Value yes(true), no(false);
  struct Case {
    std::string name;
    article::StoryFilters filters;
    std::vector<std::string> fragments;
    std::vector<std::string> args;
  };
  // Each case starts from default filters and names only what it changes; the generic parameter
  // lets the lambdas be written with auto.
  auto with = [](auto change) {
    article::StoryFilters f;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {"q.deleted_at IS NULL"}, {}},
      {"visibility, site, language and status",
       with([](auto& f) {
         f.VisibleTo = 7;
         f.SiteID = 2;
         f.Lang = "de";
         f.Status = "online";
       }),
       {"q.deleted_at IS NULL", "(q.is_online = ? OR q.created_by = ?)", "q.site_id = ?", "q.lang = ?",
        "q.is_online = ?"},
       {yes.Describe(), sql::Value(7u).Describe(), sql::Value(2u).Describe(), sql::Value("de").Describe(),
        yes.Describe()}},
      {"online only and visible to keep both",
       with([](auto& f) {
         // The first condition already implies the second, yet both are expected, each with its
         // own argument: true, then true and 3.
         f.OnlyOnline = true;
         f.VisibleTo = 3;
       }),
       {"q.deleted_at IS NULL", "q.is_online = ?", "(q.is_online = ? OR q.created_by = ?)"},
       {yes.Describe(), yes.Describe(), sql::Value(3u).Describe()}},
      {"draft: offline and not pending",
       with([](auto& f) { f.Status = "draft"; }),
       {"q.deleted_at IS NULL", "q.is_online = ?", "NOT (" + kPending + ")"},
       {no.Describe()}},
      {"scheduled: offline and pending",
       with([](auto& f) { f.Status = "scheduled"; }),
       {"q.deleted_at IS NULL", "q.is_online = ?", kPending},
       {no.Describe()}},
      {"schedule failed",
       with([](auto& f) { f.Status = "schedule_failed"; }),
       {"q.deleted_at IS NULL", "q.is_online = ?",
        "q.schedule_publish_at IS NOT NULL AND q.schedule_failure_reason <> '' AND q.schedule_failed_at IS NOT NULL"},
       {no.Describe()}},
      {"an unknown status adds nothing", with([](auto& f) { f.Status = "missing"; }), {"q.deleted_at IS NULL"}, {}},
      {"SEO status and author",
       with([](auto& f) {
         f.SEOStatus = "hidden";
         f.AuthorID = 4;
       }),
       {"q.deleted_at IS NULL", "q.seo_status = ?",
        "q.id IN (SELECT aa.article_id FROM article_authors aa WHERE aa.author_id = ?)"},
       {sql::Value("hidden").Describe(), sql::Value(4u).Describe()}},
      {"empty version ids match nothing",
       with([](auto& f) { f.VersionIDs = std::vector<uint32_t>{}; }),
       {"q.deleted_at IS NULL", "1 = 0"},
       {}},
      {"500 ids make one part",
       with([](auto& f) { f.VersionIDs = std::vector<uint32_t>(500, 1); }),
       {"q.deleted_at IS NULL", "(q.id IN (?))"},
       {"list of 500"}},
      {"1,001 ids make three parts in order",
       with([](auto& f) { f.VersionIDs = std::vector<uint32_t>(1001, 1); }),
       {"q.deleted_at IS NULL", "(q.id IN (?) OR q.id IN (?) OR q.id IN (?))"},
       {"list of 500", "list of 500", "list of 1"}},
      {"missing one language: the language filter on q is dropped",
       with([](auto& f) {
         // With Missing set, Lang names the absent language, so q itself is a version in some
         // other language and gets no q.lang condition. The value fr is bound twice instead: once
         // to require that the site has it enabled, once to require that no readable version uses
         // it. OnlyOnline recurs in each subquery on articles, which is why true appears there
         // again.
         f.Lang = "fr";
         f.Missing = true;
         f.OnlyOnline = true;
       }),
       {"q.deleted_at IS NULL", "q.is_online = ?",
        "EXISTS (SELECT 1 FROM articles l WHERE l.story_id = q.story_id AND l.deleted_at IS NULL AND l.is_online = ? "
        "AND l.lang <> ?)",
        "EXISTS (SELECT 1 FROM site_languages sl WHERE sl.site_id = q.site_id AND sl.lang = ? AND sl.enabled = ?)",
        "NOT EXISTS (SELECT 1 FROM articles w WHERE w.story_id = q.story_id AND w.deleted_at IS NULL AND "
        "w.is_online = ? AND w.lang = ?)"},
       {yes.Describe(), yes.Describe(), sql::Value("").Describe(), sql::Value("fr").Describe(), yes.Describe(),
        yes.Describe(), sql::Value("fr").Describe()}},
      {"missing any language: the readable test nests in the enabled one",
       with([](auto& f) {
         // Without Lang the wanted language is the column sl.lang rather than an argument, so the
         // readable test has to sit inside the site_languages subquery where sl is in scope. The
         // visibility pair, true and 9, is bound three times: for q, for l and for w.
         f.Missing = true;
         f.VisibleTo = 9;
       }),
       {"q.deleted_at IS NULL", "(q.is_online = ? OR q.created_by = ?)",
        "EXISTS (SELECT 1 FROM articles l WHERE l.story_id = q.story_id AND l.deleted_at IS NULL AND "
        "(l.is_online = ? OR l.created_by = ?) AND l.lang <> ?)",
        "EXISTS (SELECT 1 FROM site_languages sl WHERE sl.site_id = q.site_id AND sl.enabled = ? AND NOT EXISTS "
        "(SELECT 1 FROM articles w WHERE w.story_id = q.story_id AND w.deleted_at IS NULL AND (w.is_online = ? OR "
        "w.created_by = ?) AND w.lang = sl.lang))"},
       {yes.Describe(), sql::Value(9u).Describe(), yes.Describe(), sql::Value(9u).Describe(), sql::Value("").Describe(),
        yes.Describe(), yes.Describe(), sql::Value(9u).Describe()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conditionList got = qualifyingVersions(c.filters);
    EXPECT_EQ(got.fragments, c.fragments);
    EXPECT_EQ(argTexts(got), c.args);
    // Guards the expectations too: a fragment and its argument list could each match what the case
    // says and still disagree. A list counts as one argument for one question mark, so 1,001 ids
    // give three of each.
    EXPECT_EQ(placeholders(got.joined()), got.args.size());
  }
}

// Combines several filters so that arguments come from different parts of one statement, where a
// part moved in the text without its arguments would bind values to the wrong placeholders.
TEST(StoryConditions, TheStoryRowStatementBindsItsArgumentsInPlaceholderOrder) {
  article::StoryFilters f;
  f.Status = "draft";
  f.VisibleTo = 5;
  f.Missing = true;
  f.AuthorID = 8;
  f.VersionIDs = std::vector<uint32_t>{1, 2, 3};
  f.Sort = {"published_at", "asc"};
  boundStatement st = storyRowsQuery(f);
  EXPECT_EQ(placeholders(st.text), st.args.size());
  // The rank conditions come first, then the default-language flag.
  ASSERT_GE(st.args.size(), 4u);
  // Draft contributes false, its NOT part binds nothing, then follow author 8 and the three
  // version ids as one list. VisibleTo is set as well, but its arguments come after these four.
  EXPECT_EQ(argText(st.args[0]), sql::Value(false).Describe());
  EXPECT_EQ(argText(st.args[1]), sql::Value(8u).Describe());
  EXPECT_EQ(argText(st.args[2]), "list of 3");
  EXPECT_EQ(argText(st.args[3]), sql::Value(true).Describe());
  // Stories without a publication time get 1 from the CASE and sort last even in ascending order;
  // story_id settles ties so that paging stays stable.
  EXPECT_NE(st.text.find("ORDER BY CASE WHEN s.sort_published IS NULL THEN 1 ELSE 0 END, s.sort_published ASC, "
                         "s.story_id DESC"),
            std::string::npos)
      << st.text;

  // One language without Missing needs no representative version, so the whole text can be
  // compared: a plain select with one row per qualifying version.
  article::StoryFilters perLanguage;
  perLanguage.Lang = "en";
  perLanguage.Sort = {"title", "desc"};
  st = storyRowsQuery(perLanguage);
  EXPECT_EQ(st.text,
            "SELECT q.story_id AS story_id, q.id AS article_id FROM articles q WHERE q.deleted_at IS NULL AND "
            "q.lang = ? ORDER BY LOWER(q.title) DESC, q.story_id DESC");
  // The sort key id is not among those accepted, so the order falls back to updated_at, and the
  // requested asc is dropped along with it.
  perLanguage.Sort = {"id", "asc"};
  EXPECT_NE(storyRowsQuery(perLanguage).text.find("ORDER BY q.updated_at DESC, q.story_id DESC"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
