// One fixture of articles, sites and languages loaded into every database
// the suite can reach: listings, counts, title searches and the site search
// must answer the same on each.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace sql = platform::sql;
using platform::timeutil::Time;

// Fixed June 2024 dates, noon by default, so the fixture's times do not depend on when the suite
// runs.
Time at(int day, int hour = 12) { return Time::FromCivil(2024, 6, day, hour); }

// One row of the fixture. The fields are plain indexes and strings, because database ids exist
// only once the DialectFixture constructor has inserted the sites and authors. That constructor
// also turns the state into repository calls, so a state it does not test for simply leaves a
// draft.
struct FixtureVersion {
  const char* title;
  const char* slug;
  int site;  // index into the fixture's sites
  const char* lang;
  int story;          // versions with the same positive number share a story
  const char* state;  // online, draft, scheduled, failed, ran, deleted
  int author;         // -1 for none
  const char* seo;
};

// Titles mix case, accents, letters outside ASCII and equal sort keys.
constexpr FixtureVersion kVersions[] = {
    {"Zebra crossing", "zebra", 0, "en", 1, "online", 0, "ready"},
    {"zèbre", "zebre", 0, "fr", 1, "draft", 1, ""},
    {"Éclair au café", "eclair", 0, "fr", 2, "scheduled", 0, "suggestions"},
    {"eclair recipe", "eclair-recipe", 0, "en", 2, "online", 1, "suggestions"},
    {"Apple pie", "apple", 1, "en", 3, "failed", -1, "hidden"},
    {"apple Pie", "apple-2", 1, "en", 0, "online", 0, ""},
    {"Ωmega", "omega", 1, "de", 4, "ran", 1, "ready"},
    {"Straße", "strasse", 0, "de", 5, "online", -1, ""},
    {"STRASSE", "strasse-2", 0, "de", 0, "draft", 0, "suggestions"},
    {"Crème brûlée", "creme", 2, "fr", 6, "scheduled", -1, ""},
    {"creme brulee", "creme", 2, "en", 6, "deleted", 1, ""},
    {"Ümlaut über", "umlaut", 2, "de", 0, "online", 0, "ready"},
    {"naïve", "naive", 1, "", 0, "draft", -1, ""},
    {"Naive 2", "naive-2", 1, "", 0, "online", 1, ""},
    {"50% off_sale", "sale", 0, "en", 0, "online", -1, "ready"},
    {"50x offxsale", "sale-2", 0, "en", 0, "failed", 0, ""},
};

// Loads kVersions into one database and renders every query result as text. Two databases agree
// exactly when their strings are equal, so nothing that may vary between them, such as a row id,
// belongs in the output.
class DialectFixture {
 public:
  explicit DialectFixture(sql::Dialect d) : database_(d), articles_(database_.db()), sites_(database_.db()) {
    const sql::DB& db = database_.db();
    // Runs before the first insert, so content left in the database by an earlier run cannot add
    // to the totals.
    database_.ClearContent();
    uint32_t writer = testsupport::InsertUser(db, "writer", "Writer");
    std::vector<uint32_t> authors = {testsupport::InsertAuthor(db, "Ann", "ann"),
                                     testsupport::InsertAuthor(db, "Bo", "bo")};
    for (const char* key : {"main", "shop", "blog"}) siteIDs_.push_back(testsupport::InsertSite(db, key));
    // The accented name gives the site search something to fold: "elegante" is looked up later in
    // Answers.
    db.Exec("UPDATE sites SET name = ? WHERE site_key = ?", {"Boutique Élégante", "shop"});
    std::map<int, uint32_t> stories;
    int n = 0;
    for (const auto& v : kVersions) {
      testsupport::VersionSpec spec;
      spec.title = v.title;
      spec.slug = v.slug;
      spec.siteID = siteIDs_[static_cast<size_t>(v.site)];
      spec.lang = v.lang;
      // The first version of a story passes 0 and its new StoryID is remembered below; later
      // versions pass that id. "zebra" creates story 1 and "zebre" joins it. Rows with story 0 are
      // never remembered, so each stays apart.
      spec.storyID = v.story > 0 && stories.contains(v.story) ? stories[v.story] : 0;
      spec.createdBy = n % 3 == 0 ? writer : 0;
      if (v.author >= 0) spec.authorIDs = {authors[static_cast<size_t>(v.author)]};
      auto a = testsupport::CreateVersion(articles_, spec);
      if (v.story > 0) stories[v.story] = a.StoryID;
      std::string state = v.state;
      article::Schedule s;
      // The row number becomes the hour, so schedules differ: row 2 is due on June 20 at 02:00,
      // row 9 at 09:00.
      s.PublishAt = at(20, n % 24);
      s.ScheduledBy.ID = writer;
      if (state == "online") articles_.UpdateIsOnline(ctx(), a.ID, true, at(1 + n));
      if (state == "scheduled" || state == "failed" || state == "ran") {
        // A failed or ran version is first scheduled like any other, since FailDue and PublishDue
        // below are given the same PublishAt that is stored here.
        articles_.SwapSchedule(ctx(), a.ID, std::nullopt, s);
      }
      if (state == "failed") articles_.FailDue(ctx(), a.ID, s.PublishAt, {"missed", at(21)});
      // The run time, 23:00 on June 20, lies after every scheduled hour, as the last row is only
      // number 15.
      if (state == "ran") articles_.PublishDue(ctx(), a.ID, s.PublishAt, at(20, 23));
      // Written after the state calls so that these dates are the ones that stand. Multiplying by
      // 7 modulo 16 gives the 16 rows 16 different update days out of insertion order: row 1 gets
      // June 8, row 3 June 6. Halving the row number makes pairs share a creation time, so sorting
      // by created_at has ties to break.
      db.Exec("UPDATE articles SET seo_status = ?, updated_at = ?, created_at = ? WHERE id = ?",
              {v.seo, at(1 + (n * 7) % 16, 3), at(1 + n / 2, 1), a.ID});
      if (state == "deleted") articles_.Delete(ctx(), a.ID);
      ++n;
    }
    LocalizationRepository(db).Replace(
        ctx(), siteIDs_[0], {{"en", true, true, true, std::nullopt}, {"fr", false, true, true, std::nullopt}});
  }

  // Every answer of the queries, one line each, by slug rather than id.
  std::string Answers() {
    std::ostringstream out;
    // Prints the total, then the slugs in the order returned, each followed by its authors, as in
    // "eclair/ann". Order is part of the answer, so a tie broken differently by one database shows
    // up as a difference.
    auto page = [&](const std::string& name, article::Filters f) {
      auto r = articles_.FindPage(ctx(), f);
      out << name << " total=" << r.Total << ":";
      for (const auto& a : r.Items) {
        out << " " << a.Slug;
        for (const auto& b : a.Authors) out << "/" << b.Slug;
      }
      out << "\n";
    };
    // "nonsense" is no real field; the databases must agree on the order for an unknown sort too.
    for (const char* field : {"title", "status", "created_at", "updated_at", "published_at", "id", "nonsense"}) {
      for (const char* direction : {"asc", "desc"}) {
        article::Filters f;
        f.Sort = {field, direction};
        f.Unpaged = true;
        page(std::string("sort ") + field + " " + direction, f);
        // The same filter is reused with its sort kept. Page 2 of size 4 cuts through the middle
        // of the list, where an unstable order would move rows across the page edge.
        f.Unpaged = false;
        f.Page = 2;
        f.Size = 4;
        page(std::string("page 2 of 4 by ") + field + " " + direction, f);
      }
    }
    for (const char* status : {"draft", "online", "scheduled", "schedule_failed"}) {
      article::Filters f;
      f.Status = status;
      f.Size = 50;
      page(std::string("status ") + status, f);
      f.Q = "e";
      page(std::string("status ") + status + " with search", f);
    }
    // The terms cover case, accents, ß against ss, and the LIKE wildcards % and _. Size 3 may cut
    // the list while the total still counts all matches.
    for (const char* q :
         {"eclair", "ECLAIR", "creme", "strasse", "straße", "ωMEGA", "über", "50%", "off_", "apple pie", "naive"}) {
      article::Filters f;
      f.Q = q;
      f.Size = 3;
      f.Page = 1;
      page(std::string("search ") + q, f);
    }
    {
      article::Filters f;
      f.Size = 50;
      f.Langs = std::vector<std::string>{"fr", "de"};
      f.SiteID = siteIDs_[0];
      page("languages fr de on main", f);
      // Resets the filter so the languages and site above do not narrow the next query.
      f = {};
      f.Size = 50;
      f.SEOStatus = "suggestions";
      f.IsOnline = false;
      page("offline suggestions", f);
    }
    auto counts = [&](const std::string& name, const article::Counts& c) {
      out << name << ": " << c.All << " " << c.Online << " " << c.Draft << " " << c.Scheduled << " " << c.ScheduleFailed
          << "\n";
    };
    counts("all", articles_.CountByVisibility(ctx(), false));
    counts("online only", articles_.CountByVisibility(ctx(), true));
    for (const char* lang : {"en", "fr", "de", ""}) {
      article::Filters f;
      f.Lang = lang;
      counts(std::string("versions ") + lang, articles_.CountVersions(ctx(), f));
    }
    out << "suggestions: " << articles_.CountSuggestions(ctx(), {}) << "\n";
    for (const auto& s : sites_.List(ctx())) out << "site " << s.Key << " " << s.ArticleCount << "\n";
    for (const char* q : {"elegante", "BLOG", "main.example", ""}) {
      auto p = sites_.Find(ctx(), site::ListQuery{q, 1, 2});
      out << "find sites " << q << " total=" << p.Total << ":";
      for (const auto& s : p.Items) out << " " << s.Key;
      out << "\n";
    }
    // Prints the site's position in siteIDs_ instead of its id, which need not be equal across
    // databases.
    for (size_t i = 0; i < siteIDs_.size(); ++i) {
      for (const auto& [tag, c] : LocalizationRepository(database_.db()).VersionCounts(ctx(), siteIDs_[i])) {
        out << "languages of site " << i << " " << tag << ": " << c.Total << " " << c.Published << " " << c.Trashed
            << "\n";
      }
    }
    return out.str();
  }

 private:
  static platform::context::Context ctx() { return platform::context::Background(); }

  // Must stay declared before the repositories: members are built in this order and destroyed in
  // reverse, and both repositories are constructed from database_.db().
  testsupport::MigratedDatabase database_;
  ArticleRepository articles_;
  SiteRepository sites_;
  std::vector<uint32_t> siteIDs_;
};

TEST(ArticleDialects, OneFixtureGivesTheSameListingsCountsAndSearchesEverywhere) {
  std::map<std::string, std::string> answers;
  for (auto d : {sql::Dialect::kSQLite, sql::Dialect::kMySQL, sql::Dialect::kPostgres}) {
    // Unreachable databases are left out here and counted at the end; only SQLite is required.
    if (!sql::testsupport::Available(d)) continue;
    answers[std::string(sql::DialectName(d))] = DialectFixture(d).Answers();
  }
  ASSERT_TRUE(answers.contains("sqlite"));
  const std::string& reference = answers["sqlite"];
  // A few answers pinned, so that agreeing on a wrong answer fails too.
  EXPECT_NE(reference.find("search eclair total=2: eclair/ann eclair-recipe/bo\n"), std::string::npos) << reference;
  // As an unescaped wildcard, "50%" would also find "50x offxsale" and give a total of 2.
  EXPECT_NE(reference.find("search 50% total=1: sale\n"), std::string::npos) << reference;
  EXPECT_NE(reference.find("status scheduled total=2: eclair/ann creme\n"), std::string::npos) << reference;
  // All is 15 because the deleted row is left out of the 16. Online is 7 online rows plus the one
  // that ran; draft is 3 plain drafts plus the 2 failed schedules, which are counted again in the
  // last number.
  EXPECT_NE(reference.find("all: 15 8 5 2 2\n"), std::string::npos) << reference;
  for (const auto& [dialect, text] : answers) EXPECT_EQ(text, reference) << dialect << " differs from sqlite";
  // Comes after the comparisons, so a mismatch among the databases that were reached still fails
  // the test instead of being hidden by the skip.
  if (answers.size() < 3) GTEST_SKIP() << "compared " << answers.size() << " of 3 databases";
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
