/*
 * Answers the story listings: it counts stories, pages through them and loads the versions behind
 * a page. Filters are turned into conditionList values, which pair SQL fragments with their bound
 * values, and these are combined into one statement. The result is a list of story and article id
 * pairs; listVersions and listByStories then load full records in chunks. A statement binds by
 * position, so values must be appended in the order in which their placeholders appear in the
 * text. The repository methods at the end bind the request context to the handle and pass the call
 * on.
 */
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace article = domain::article;

// The values must be in the order of the placeholders within the fragment, since args is one flat
// list for the whole condition.
void conditionList::add(std::string fragment, std::vector<sql::Value> values) {
  fragments.push_back(std::move(fragment));
  for (auto& v : values) args.push_back(std::move(v));
}

void conditionList::append(const conditionList& other) {
  fragments.insert(fragments.end(), other.fragments.begin(), other.fragments.end());
  args.insert(args.end(), other.args.begin(), other.args.end());
}

// Gives empty text when there are no fragments, so a caller that puts it after WHERE or WHEN needs
// at least one condition or must test for none. A fragment containing OR has to bring its own
// parentheses.
std::string conditionList::joined() const {
  std::string out;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (i) out += " AND ";
    out += fragments[i];
  }
  return out;
}

namespace {

// Prefixes only the start of the text, so a fragment such as "is_online = ?" can be passed whole,
// but one that names two columns needs a call for each.
std::string col(std::string_view alias, std::string_view column) {
  std::string out;
  if (!alias.empty()) {
    out += alias;
    out += '.';
  }
  out += column;
  return out;
}

}  // namespace

// Decides which versions the caller may see: live ones, narrowed to online ones by OnlyOnline, or
// to online ones and the user's own by VisibleTo. With both set, both apply. The other filters
// have no effect here.
conditionList readableCondition(std::string_view alias, const article::StoryFilters& filters) {
  conditionList c;
  c.add(col(alias, "deleted_at IS NULL"));
  if (filters.OnlyOnline) c.add(col(alias, "is_online = ?"), {true});
  if (filters.VisibleTo) {
    c.add("(" + col(alias, "is_online = ? OR ") + col(alias, "created_by = ?)"), {true, *filters.VisibleTo});
  }
  return c;
}

// Holds the filters that pick versions by their own state, kept apart from visibility because
// storyRowsQuery also uses them to rank the versions of a story. An unknown or empty status adds
// no condition.
conditionList versionFilterCondition(std::string_view alias, const article::StoryFilters& filters) {
  conditionList c;
  const std::string& status = filters.Status;
  if (status == article::kStatusDraft) {
    c.add(col(alias, "is_online = ?"), {false});
    // Excludes only pending schedules, so an offline version whose schedule failed counts as a
    // draft as well as under the failed status.
    c.add("NOT (" + pendingScheduleSQL(alias) + ")");
  } else if (status == article::kStatusOnline) {
    c.add(col(alias, "is_online = ?"), {true});
  } else if (status == article::kStatusScheduled) {
    c.add(col(alias, "is_online = ?"), {false});
    c.add(pendingScheduleSQL(alias));
  } else if (status == article::kStatusScheduleFailed) {
    c.add(col(alias, "is_online = ?"), {false});
    c.add(failedScheduleSQL(alias));
  }
  if (!filters.SEOStatus.empty()) c.add(col(alias, "seo_status = ?"), {filters.SEOStatus});
  if (filters.AuthorID) {
    c.add(col(alias, "id IN (SELECT aa.article_id FROM article_authors aa WHERE aa.author_id = ?)"),
          {*filters.AuthorID});
  }
  if (filters.VersionIDs) c.append(titleMatchCondition(alias, *filters.VersionIDs));
  return c;
}

// Splits the ids over several IN lists to keep each within kInListChunk. Two chunks on alias q
// give "(q.id IN (?) OR q.id IN (?))" with two bound lists; the parentheses keep the OR together
// when the fragment is joined with AND.
conditionList titleMatchCondition(std::string_view alias, const std::vector<uint32_t>& ids) {
  conditionList c;
  if (ids.empty()) {
    // An empty list means that no version matched, so the condition must be false for each row;
    // leaving it out would match everything.
    c.add("1 = 0");
    return c;
  }
  std::string text = "(";
  std::vector<sql::Value> args;
  sql::ForEachChunk(ids, sql::kInListChunk, [&](std::span<const uint32_t> chunk) {
    // No list bound yet means this is the first chunk, which takes no OR before it.
    if (!args.empty()) text += " OR ";
    text += col(alias, "id IN (?)");
    args.push_back(sql::In(std::vector<uint32_t>(chunk.begin(), chunk.end())));
  });
  text += ")";
  c.add(std::move(text), std::move(args));
  return c;
}

// The subquery refers to the outer row as q, so it works only inside a statement that uses that
// alias. languageExpression is either a placeholder, with its value in languageArgs, or a column
// such as sl.lang with no values.
conditionList lacksReadableVersionIn(std::string_view languageExpression, const std::vector<sql::Value>& languageArgs,
                                     const article::StoryFilters& filters) {
  conditionList readable = readableCondition("w", filters);
  conditionList c;
  // The readable conditions stand before the language comparison in the text, so their values come
  // first.
  std::vector<sql::Value> args = readable.args;
  args.insert(args.end(), languageArgs.begin(), languageArgs.end());
  c.add("NOT EXISTS (SELECT 1 FROM articles w WHERE w.story_id = q.story_id AND " + readable.joined() +
            " AND w.lang = " + std::string(languageExpression) + ")",
        std::move(args));
  return c;
}

// Requires the story of q to have at least one readable version whose language passes the
// comparison, which is bound last because it ends the subquery.
conditionList holdsReadableLanguage(const article::StoryFilters& filters) {
  conditionList readable = readableCondition("l", filters);
  conditionList c;
  std::vector<sql::Value> args = readable.args;
  args.emplace_back(std::string());
  c.add("EXISTS (SELECT 1 FROM articles l WHERE l.story_id = q.story_id AND " + readable.joined() + " AND l.lang <> ?)",
        std::move(args));
  return c;
}

// With Lang set, that language must be enabled on the site and have no readable version in the
// story. Without it, one enabled language lacking such a version is enough. If a site enables en,
// fr and de and a story has en and fr, the story is missing de: it matches with Lang "de" or none,
// but not with "fr".
conditionList missingCondition(const article::StoryFilters& filters) {
  conditionList c;
  if (!filters.Lang.empty()) {
    c.add("EXISTS (SELECT 1 FROM site_languages sl WHERE sl.site_id = q.site_id AND sl.lang = ? AND sl.enabled = ?)",
          {filters.Lang, true});
    c.append(lacksReadableVersionIn("?", {sql::Value(filters.Lang)}, filters));
    return c;
  }
  conditionList lacks = lacksReadableVersionIn("sl.lang", {}, filters);
  std::vector<sql::Value> args{true};
  args.insert(args.end(), lacks.args.begin(), lacks.args.end());
  // Taking only the first fragment relies on lacksReadableVersionIn adding exactly one; the value
  // for sl.enabled precedes its values because it comes earlier in the text.
  c.add("EXISTS (SELECT 1 FROM site_languages sl WHERE sl.site_id = q.site_id AND sl.enabled = ? AND " +
            lacks.fragments.front() + ")",
        std::move(args));
  return c;
}

// The one definition of a match, shared by the counts and the rows so that totals and pages agree.
// The statement must name the articles table q, because the missing-language subqueries refer to
// it.
conditionList qualifyingVersions(const article::StoryFilters& filters) {
  conditionList c = readableCondition("q", filters);
  if (filters.SiteID) c.add("q.site_id = ?", {*filters.SiteID});
  if (filters.PerLanguage()) c.add("q.lang = ?", {filters.Lang});
  c.append(versionFilterCondition("q", filters));
  if (filters.Missing) {
    c.append(holdsReadableLanguage(filters));
    c.append(missingCondition(filters));
  }
  return c;
}

namespace {

// "ORDER BY" text of the story rows: the requested column from the table
// (updated_at, newest first, when the field or the direction is unknown),
// never-published stories last for published_at, then tieBreak.
std::string storyOrder(const article::Sort& sort, std::span<const SQLTextEntry> columns, std::string_view tieBreak) {
  auto column = lookup(columns, sort.Field);
  auto direction = lookup(sortDirections, sort.Direction);
  std::string field = sort.Field;
  // One unknown part discards both: a known field with an unknown direction still sorts by
  // updated_at descending, not by that field.
  if (!column || !direction) {
    field = std::string(article::kSortUpdatedAt);
    column = lookup(columns, article::kSortUpdatedAt);
    direction = lookup(sortDirections, article::kSortDesc);
  }
  std::string out;
  // Sorts on the NULL test first, in ascending order whatever the direction, so unpublished
  // stories stay last in both. It tests the effective field, after the fallback above.
  if (field == article::kSortPublishedAt) out += "CASE WHEN " + std::string(*column) + " IS NULL THEN 1 ELSE 0 END, ";
  out += std::string(*column) + " " + std::string(*direction) + ", " + std::string(tieBreak);
  return out;
}

using versionSet = std::optional<std::unordered_set<uint32_t>>;

// No value means no restriction by id, while an empty set means that nothing matches; callers must
// keep the two apart.
versionSet versionSetOf(const article::StoryFilters& filters) {
  if (!filters.VersionIDs) return std::nullopt;
  return std::unordered_set<uint32_t>(filters.VersionIDs->begin(), filters.VersionIDs->end());
}

std::vector<article::StoryRef> readRefs(const sql::DB& db, std::string_view text, std::span<const sql::Value> args) {
  std::vector<article::StoryRef> out;
  for (auto rows = db.Query(text, args); rows.Next();) {
    article::StoryRef ref;
    rows.Scan(ref.StoryID, ref.ArticleID);
    out.push_back(ref);
  }
  return out;
}

// The suffix goes after the ORDER BY, so its values are added after those of the query.
std::vector<article::StoryRef> storyRows(const sql::DB& db, const article::StoryFilters& filters,
                                         std::string_view suffix, const std::vector<sql::Value>& suffixArgs) {
  boundStatement st = storyRowsQuery(filters);
  st.text += suffix;
  st.args.insert(st.args.end(), suffixArgs.begin(), suffixArgs.end());
  return readRefs(db, st.text, st.args);
}

// Returns a pair for each matching version, so a story with two matches appears twice.
std::vector<article::StoryRef> qualifyingRefs(const sql::DB& db, const article::StoryFilters& filters,
                                              const std::unordered_set<uint32_t>& set) {
  conditionList qualifying = qualifyingVersions(filters);
  std::vector<article::StoryRef> out;
  for (const auto& ref :
       readRefs(db, "SELECT q.story_id AS story_id, q.id AS article_id FROM articles q WHERE " + qualifying.joined(),
                qualifying.args)) {
    if (set.contains(ref.ArticleID)) out.push_back(ref);
  }
  return out;
}

// Counts versions in per-language mode and distinct stories otherwise. With a set, the rows are
// read and counted here: versions 11 and 12 of story 3 and version 20 of story 4 give 3 per
// language, else 2.
int64_t countUnits(const sql::DB& db, const article::StoryFilters& filters, const versionSet& set) {
  if (!set) {
    conditionList qualifying = qualifyingVersions(filters);
    std::string count = filters.PerLanguage() ? "COUNT(*)" : "COUNT(DISTINCT q.story_id)";
    return queryInt(db, "SELECT " + count + " FROM articles q WHERE " + qualifying.joined(), qualifying.args);
  }
  auto refs = qualifyingRefs(db, filters, *set);
  if (filters.PerLanguage()) return static_cast<int64_t>(refs.size());
  std::set<uint32_t> stories;
  for (const auto& r : refs) stories.insert(r.StoryID);
  return static_cast<int64_t>(stories.size());
}

// Filters in memory while keeping the order of the sorted rows, so the caller can cut a page out
// of the result.
std::vector<article::StoryRef> restrictedStoryRows(const sql::DB& db, const article::StoryFilters& filters,
                                                   const std::unordered_set<uint32_t>& set) {
  auto rows = storyRows(db, filters, "", {});
  std::vector<article::StoryRef> out;
  if (filters.PerLanguage()) {
    for (const auto& r : rows) {
      if (set.contains(r.ArticleID)) out.push_back(r);
    }
    return out;
  }
  // A row carries just one chosen version of its story, so membership is decided by story: a story
  // stays if some matching version of it is in the set.
  std::unordered_set<uint32_t> stories;
  for (const auto& r : qualifyingRefs(db, filters, set)) stories.insert(r.StoryID);
  for (const auto& r : rows) {
    if (stories.contains(r.StoryID)) out.push_back(r);
  }
  return out;
}

// (page - 1) x size, saturating instead of overflowing.
int64_t pageOffset(int64_t page, int64_t size) {
  if (size <= 0 || page <= 1) return 0;
  // Divides rather than multiplies, so the test itself cannot overflow. Page 3 with size 20 gives
  // 40.
  if (page - 1 > std::numeric_limits<int64_t>::max() / size) return std::numeric_limits<int64_t>::max();
  return (page - 1) * size;
}

}  // namespace

// In per-language mode each matching version is a row of its own. Otherwise a story gives one row:
// the inner query ranks its readable versions, the middle one keeps rank 1, and the outer one
// sorts. The story id as last sort key makes the order definite, so pages do not overlap through
// ties.
boundStatement storyRowsQuery(const article::StoryFilters& filters) {
  boundStatement st;
  if (filters.PerLanguage()) {
    conditionList qualifying = qualifyingVersions(filters);
    st.text = "SELECT q.story_id AS story_id, q.id AS article_id FROM articles q WHERE " + qualifying.joined() +
              " ORDER BY " + storyOrder(filters.Sort, storyQuerySortColumns, "q.story_id DESC");
    st.args = qualifying.args;
    return st;
  }
  conditionList rank = versionFilterCondition("a", filters);
  // Versions matching the filters rank first, then the site's default language, then language and
  // id. With de, en (the default) and fr, a filter that only fr meets selects fr; without filters
  // en is selected. With no filters the CASE is left out, as it would have no condition.
  std::string rankPrefix = rank.empty() ? "" : "CASE WHEN " + rank.joined() + " THEN 0 ELSE 1 END, ";
  conditionList readable = readableCondition("a", filters);
  conditionList qualifying = qualifyingVersions(filters);
  // The window values cover the readable versions of a story, not only the matching ones, so its
  // dates do not depend on the filter. MIN skips NULL, so sort_published is NULL only if none of
  // them was ever published. Title and online state come from the chosen version.
  std::string inner =
      "SELECT a.id AS id, a.story_id AS story_id, LOWER(a.title) AS sort_title, a.is_online AS sort_online, "
      "MAX(a.updated_at) OVER (PARTITION BY a.story_id) AS sort_updated, "
      "MIN(a.created_at) OVER (PARTITION BY a.story_id) AS sort_created, "
      "MIN(a.published_at) OVER (PARTITION BY a.story_id) AS sort_published, "
      "ROW_NUMBER() OVER (PARTITION BY a.story_id ORDER BY " +
      rankPrefix +
      "CASE WHEN d.lang IS NULL THEN 1 ELSE 0 END, a.lang, a.id) AS row_rank "
      "FROM articles a LEFT JOIN site_languages d ON d.site_id = a.site_id AND d.lang = a.lang AND d.is_default = ? "
      "WHERE " +
      readable.joined() + " AND a.story_id IN (SELECT q.story_id FROM articles q WHERE " + qualifying.joined() + ")";
  std::string middle =
      "SELECT r.story_id AS story_id, r.id AS article_id, r.sort_title, r.sort_online, r.sort_updated, "
      "r.sort_created, r.sort_published FROM (" +
      inner + ") r WHERE r.row_rank = 1";
  st.text = "SELECT s.story_id AS story_id, s.article_id AS article_id FROM (" + middle + ") s ORDER BY " +
            storyOrder(filters.Sort, storySortColumns, "s.story_id DESC");
  // Follows the text: the rank conditions and is_default stand before the WHERE, then come the
  // readable conditions, and the subquery's last.
  st.args = rank.args;
  st.args.emplace_back(true);
  st.args.insert(st.args.end(), readable.args.begin(), readable.args.end());
  st.args.insert(st.args.end(), qualifying.args.begin(), qualifying.args.end());
  return st;
}

// Counts first, since the total is needed even for a page past the end, then reads the page.
// Without an id set the database cuts the page; with one, the rows are filtered and cut here.
article::StoryPage findStoryPage(const sql::DB& db, const article::StoryFilters& filters) {
  // A page of zero or less reads as the first one, and a negative size as zero, which gives the
  // total with no rows.
  const int64_t page = filters.Page <= 0 ? 1 : filters.Page;
  const int64_t size = filters.Size < 0 ? 0 : filters.Size;
  versionSet set = versionSetOf(filters);
  article::StoryPage out;
  out.Total = countUnits(db, filters, set);
  if (out.Total == 0) return out;
  const int64_t offset = pageOffset(page, size);
  if (!set) {
    out.Refs = storyRows(db, filters, " LIMIT ? OFFSET ?", {size, offset});
    return out;
  }
  auto rows = restrictedStoryRows(db, filters, *set);
  const auto length = static_cast<int64_t>(rows.size());
  const int64_t from = std::min(offset, length);
  // Capping size by the rows left avoids overflow for a huge size. With 23 rows, page 3 of size 10
  // has offset 20 and takes rows 20 to 22; a later page starts at 23 and is empty.
  const int64_t to = std::min(length, from + std::min(size, length - from));
  out.Refs.assign(rows.begin() + from, rows.begin() + to);
  return out;
}

// Counts each status under the same remaining filters, so Status and Missing of the request are
// cleared first. The numbers need not add up to All: a story can have versions in several states,
// and failed schedules are also drafts.
article::StoryCounts countStories(const sql::DB& db, const article::StoryFilters& filters) {
  article::StoryFilters base = filters;
  base.Status.clear();
  base.Missing = false;
  versionSet set = versionSetOf(base);
  auto countWith = [&](std::string_view status) {
    article::StoryFilters f = base;
    f.Status = std::string(status);
    return countUnits(db, f, set);
  };
  article::StoryCounts counts;
  counts.All = countWith("");
  counts.Online = countWith(article::kStatusOnline);
  counts.Draft = countWith(article::kStatusDraft);
  counts.Scheduled = countWith(article::kStatusScheduled);
  counts.ScheduleFailed = countWith(article::kStatusScheduleFailed);
  // Returns before the extra query for missing languages, leaving that count at its initial value.
  if (filters.SkipMissing) return counts;
  article::StoryFilters missing = base;
  missing.Missing = true;
  counts.Missing = countUnits(db, missing, set);
  return counts;
}

// Counts each story once but versions with story id 0 one by one, as they don't form a common
// story. Three such versions of story 5 and two with story id 0 give 1 + 2 = 3. Only the
// visibility filters apply.
int64_t countSuggestedStories(const sql::DB& db, const article::StoryFilters& filters) {
  conditionList c = readableCondition("q", filters);
  c.add("q.seo_status = ?", {std::string(article::kSEOStatusSuggestions)});
  std::vector<sql::Value> args = c.args;
  // The same values serve both queries, whose texts differ only in the last comparison with 0.
  args.emplace_back(0);
  const std::string where = c.joined();
  int64_t stories =
      queryInt(db, "SELECT COUNT(DISTINCT q.story_id) FROM articles q WHERE " + where + " AND q.story_id <> ?", args);
  int64_t loose = queryInt(db, "SELECT COUNT(*) FROM articles q WHERE " + where + " AND q.story_id = ?", args);
  return stories + loose;
}

// Reads the readable titles and compares them here, because query and title must go through the
// same foldForSearch. An empty needle is found in each title, and a NULL title is treated as
// empty.
std::vector<uint32_t> findTitleMatches(const sql::DB& db, std::string_view q, const article::StoryFilters& filters) {
  article::StoryFilters readable;
  readable.OnlyOnline = filters.OnlyOnline;
  readable.VisibleTo = filters.VisibleTo;
  conditionList c = readableCondition("q", readable);
  if (filters.SiteID) c.add("q.site_id = ?", {*filters.SiteID});
  const std::string needle = foldForSearch(platform::text::TrimSpace(q));
  std::vector<uint32_t> out;
  for (auto rows = db.Query(
           "SELECT q.id AS id, q.title AS title FROM articles q WHERE " + c.joined() + " ORDER BY q.id ASC", c.args);
       rows.Next();) {
    uint32_t id = 0;
    std::optional<std::string> title;
    rows.Scan(id, title);
    if (foldForSearch(title.value_or("")).find(needle) != std::string::npos) out.push_back(id);
  }
  return out;
}

// Deleted and unknown ids are left out without an error. Each chunk is its own statement, so id
// order holds within a chunk.
std::vector<article::Article> listVersions(const sql::DB& db, const std::vector<uint32_t>& ids) {
  std::vector<article::Article> out;
  if (ids.empty()) return out;
  const std::string text =
      "SELECT " + articleColumns() + " FROM articles WHERE id IN (?) AND deleted_at IS NULL ORDER BY id ASC";
  forEachChunk(ids, [&](sql::Value chunk) {
    std::vector<sql::Value> args{std::move(chunk)};
    auto part = queryArticles(db, text, args);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  });
  // Runs once on the collected list, so bylines are not loaded chunk by chunk.
  withAuthors(db, out);
  return out;
}

// Returns the readable versions of the stories whatever their status, language or other filters,
// since coverage needs the siblings that did not match.
std::vector<article::Article> listByStories(const sql::DB& db, const std::vector<uint32_t>& storyIDs,
                                            const article::StoryFilters& filters) {
  std::vector<article::Article> out;
  if (storyIDs.empty()) return out;
  // The body is read as empty text: the listing needs only the coverage.
  std::string text = "SELECT " + selectColumns<models::Article>({"body"}) +
                     " FROM articles WHERE story_id IN (?) AND deleted_at IS NULL";
  // Values for the conditions after the IN list; they are the same for each chunk and are added
  // behind it below.
  std::vector<sql::Value> extra;
  if (filters.OnlyOnline) {
    text += " AND is_online = ?";
    extra.emplace_back(true);
  }
  // The same rule as readableCondition, written without an alias; a change to visibility has to be
  // made in both places.
  if (filters.VisibleTo) {
    text += " AND (is_online = ? OR created_by = ?)";
    extra.emplace_back(true);
    extra.emplace_back(*filters.VisibleTo);
  }
  text += " ORDER BY id ASC";
  forEachChunk(storyIDs, [&](sql::Value chunk) {
    std::vector<sql::Value> args{std::move(chunk)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto part = queryArticles(db, text, args);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  });
  withAuthors(db, out);
  return out;
}

std::unique_ptr<ArticleListingRepository> NewArticleListingRepository(const sql::DB& db) {
  return std::make_unique<ArticleListingRepository>(db);
}

// Passes on a missing stamp as no value, so the caller can tell it from a real one.
std::optional<article::DataStamp> ArticleListingRepository::Stamp(const platform::context::Context& ctx) {
  auto stamp = db().WithContext(ctx).Stamp();
  if (!stamp) return std::nullopt;
  return article::DataStamp{stamp->value, stamp->moved};
}

uint64_t ArticleListingRepository::LastChange(uint64_t tables) { return db().LastChange(tables); }

article::StoryCounts ArticleListingRepository::CountStories(const platform::context::Context& ctx,
                                                            const article::StoryFilters& filters) {
  const sql::DB db = this->db().WithContext(ctx);
  return countStories(db, filters);
}

int64_t ArticleListingRepository::CountSuggestedStories(const platform::context::Context& ctx,
                                                        const article::StoryFilters& filters) {
  const sql::DB db = this->db().WithContext(ctx);
  return countSuggestedStories(db, filters);
}

article::StoryPage ArticleListingRepository::FindStoryPage(const platform::context::Context& ctx,
                                                           const article::StoryFilters& filters) {
  const sql::DB db = this->db().WithContext(ctx);
  return findStoryPage(db, filters);
}

std::vector<uint32_t> ArticleListingRepository::FindTitleMatches(const platform::context::Context& ctx,
                                                                 const std::string& q,
                                                                 const article::StoryFilters& filters) {
  const sql::DB db = this->db().WithContext(ctx);
  return findTitleMatches(db, q, filters);
}

std::vector<article::Article> ArticleListingRepository::ListByStories(const platform::context::Context& ctx,
                                                                      const std::vector<uint32_t>& storyIDs,
                                                                      const article::StoryFilters& filters) {
  const sql::DB db = this->db().WithContext(ctx);
  return listByStories(db, storyIDs, filters);
}

std::vector<article::Article> ArticleListingRepository::ListVersions(const platform::context::Context& ctx,
                                                                     const std::vector<uint32_t>& ids) {
  const sql::DB db = this->db().WithContext(ctx);
  return listVersions(db, ids);
}

}  // namespace kestrune::infrastructure::persistence::repositories
