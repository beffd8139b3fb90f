#pragma once
// Data that databases of older builds lack and the current code relies on:
// slugs, stories and retirement ids of articles, role ids of users and
// invites, creators, title templates; and the two unique indexes on articles
// that depend on the filled data. Each backfill either carries a marker that
// makes it run once or selects only the rows that still need it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace sql = platform::sql;
namespace timeutil = platform::timeutil;

// Before the table migration declares the column NOT NULL.
void BackfillNullSourceRevisions(const sql::DB& db);
// Whether users still has the text column role of older builds.
bool legacyRoleColumnExists(const sql::DB& db);
void BackfillLegacyUserRoles(const sql::DB& db, const timeutil::Clock& clock);
void BackfillInviteRoles(const sql::DB& db, const timeutil::Clock& clock);
void BackfillCreatedBy(const sql::DB& db);
void BackfillSiteTitleTemplates(const sql::DB& db);
void BackfillArticleSlugs(const sql::DB& db);
void BackfillArticleStories(const sql::DB& db, const timeutil::Clock& clock);
void BackfillRetiredArticles(const sql::DB& db, const timeutil::Clock& clock);
void ensureArticleStoryLanguageIndex(const sql::DB& db, const timeutil::Clock& clock);
void ensureArticleSlugIndex(const sql::DB& db, const timeutil::Clock& clock);

// The slug planner, apart from the database.
struct slugArticle {
  uint32_t id = 0;
  uint32_t siteID = 0;
  std::string lang;
  std::string title;
  std::string slug;
  bool deleted = false;
};
struct slugAssignment {
  uint32_t id = 0;
  std::string slug;
  friend bool operator==(const slugAssignment&, const slugAssignment&) = default;
};
// The slug changes that make every live article's (site, language, slug)
// unique and give removed articles "#deleted-<id>"; articles in id order.
std::vector<slugAssignment> planSlugAssignments(const std::vector<slugArticle>& articles);
// A slug from a title: lower-cased, transliterated, runs of other characters
// as one hyphen, at most 100 characters; "article" when nothing is left.
std::string snapshotSlug(std::string_view title);
// base, or base cut to fit "-n" within 100 characters with "-n" appended.
std::string snapshotSlugWithSuffix(std::string_view base, int64_t n);

}  // namespace kestrune::infrastructure::persistence::database
