// Reading articles: filter conditions, orders, pages, title search, counts,
// bylines and schedulers' names, and the single-version lookups.
#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_map>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/models/codec.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

using article::Filters;

std::string prefixed(std::string_view alias, std::string_view column) {
  if (alias.empty()) return std::string(column);
  return std::string(alias) + "." + std::string(column);
}

// The filter conditions shared by the listing, its counts and its title
// search, on live rows.
Conditions scoped(const Filters& f) {
  Conditions c;
  if (f.IsOnline) c.Add("is_online = ?", {*f.IsOnline});
  if (f.SiteID) c.Add("site_id = ?", {*f.SiteID});
  if (f.VisibleTo) c.Add("(is_online = ? OR created_by = ?)", {true, *f.VisibleTo});
  if (f.Status == article::kStatusDraft) {
    c.Add("is_online = ?", {false}).Add("NOT (" + pendingScheduleSQL() + ")");
  } else if (f.Status == article::kStatusOnline) {
    c.Add("is_online = ?", {true});
  } else if (f.Status == article::kStatusScheduled) {
    c.Add("is_online = ? AND " + pendingScheduleSQL(), {false});
  } else if (f.Status == article::kStatusScheduleFailed) {
    c.Add("is_online = ? AND " + failedScheduleSQL(), {false});
  }
  if (!f.Lang.empty()) c.Add("lang = ?", {f.Lang});
  if (!f.SEOStatus.empty()) c.Add("seo_status = ?", {f.SEOStatus});
  if (f.Langs) {
    if (f.Langs->empty()) {
      c.Add("1 = 0");
    } else {
      c.Add("lang IN (?)", {sql::In(*f.Langs)});
    }
  }
  if (f.AuthorID) c.Add("id IN (SELECT article_id FROM article_authors WHERE author_id = ?)", {*f.AuthorID});
  c.Add("deleted_at IS NULL");
  return c;
}

// A sort column of the table, as the statement's alias names it.
std::string sortColumn(std::string_view column, std::string_view alias) {
  constexpr std::string_view lower = "LOWER(";
  if (column.starts_with(lower) && column.ends_with(")")) {
    return std::string(lower) + prefixed(alias, column.substr(lower.size(), column.size() - lower.size() - 1)) + ")";
  }
  return prefixed(alias, column);
}

// The requested order; ties by id, descending.
std::string requestedOrder(const article::Sort& sort, std::string_view alias = {}) {
  auto column = lookup(articleSortColumns, sort.Field);
  auto direction = lookup(sortDirections, sort.Direction);
  bool byID = sort.Field == article::kSortID;
  bool byPublished = sort.Field == article::kSortPublishedAt;
  if (!column || !direction) {
    column = "updated_at";
    direction = "DESC";
    byID = false;
    byPublished = false;
  }
  const std::string name = sortColumn(*column, alias);
  std::string order = name + " " + std::string(*direction);
  if (byID) return order;
  order += ", " + prefixed(alias, "id") + " DESC";
  if (byPublished) order = "CASE WHEN " + name + " IS NULL THEN 1 ELSE 0 END, " + order;
  return order;
}

std::string orderFor(const Filters& f, std::string_view alias = {}) {
  if (f.Status == article::kStatusScheduled) {
    return prefixed(alias, "schedule_publish_at") + " ASC, " + prefixed(alias, "id") + " ASC";
  }
  return requestedOrder(f.Sort, alias);
}

Filters normalised(Filters f) {
  if (f.Page <= 0) f.Page = 1;
  if (f.Size < 0) f.Size = 0;
  f.Q = std::string(platform::text::TrimSpace(f.Q));
  return f;
}

// The article columns (of alias "a" when given) with an empty text in
// place of the body.
std::string columnsWithoutBody(std::string_view alias) {
  std::string list = ", " + articleColumns(alias) + ",";
  const std::string body = ", " + prefixed(alias, "body") + ",";
  size_t at = list.find(body);
  if (at != std::string::npos) list.replace(at, body.size(), ", '' AS body,");
  return list.substr(2, list.size() - 3);
}

// The versions of a statement whose rows are a version ("a": its columns,
// or them without the body) with one credit ("aa") and its author ("au"),
// each version credited n times coming n times: each version once, in the
// order of its first row, with its authors in credit order (position, then
// credit id; credits of authors that no longer exist are skipped). source
// names "a" (and what picks its rows); rest follows the joins. The credits
// are put in order here rather than by the statement: a sorted answer
// carries every row's body through the sorter.
std::vector<article::Article> readCredited(const sql::DB& db, const std::string& source, const std::string& rest,
                                           std::span<const sql::Value> args, bool withoutBody) {
  const auto& versions = models::Codec<models::Article>();
  const auto& authors = models::Codec<models::Author>();
  static const size_t idColumn = [&] {
    const auto columns = versions.Columns();
    return static_cast<size_t>(std::find(columns.begin(), columns.end(), "id") - columns.begin());
  }();
  const size_t position = versions.Fields().size(), creditID = position + 1, firstAuthorColumn = position + 2;
  const std::string q = "SELECT " + (withoutBody ? columnsWithoutBody("a") : articleColumns("a")) +
                        ", aa.position, aa.id, " + authors.SelectList("au") + " FROM " + source +
                        " LEFT JOIN article_authors aa ON aa.article_id = a.id LEFT JOIN authors au ON au.id = "
                        "aa.author_id" +
                        rest;
  struct credit {
    int64_t position = 0;
    uint32_t id = 0;
    domain::author::Byline author;
  };
  std::vector<article::Article> out;
  std::vector<std::vector<credit>> credits;
  std::unordered_map<uint32_t, size_t> at;
  std::vector<sql::Value> author;
  for (auto rows = db.Query(q, args); rows.Next();) {
    const std::vector<sql::Value>& values = rows.Values();
    auto [it, first] = at.try_emplace(values[idColumn].As<uint32_t>(), out.size());
    if (first) {
      out.push_back(mappers::ArticleToDomain(versions.Scan(values)));
      credits.emplace_back();
    }
    if (values[firstAuthorColumn].IsNull()) continue;
    author.assign(values.begin() + static_cast<ptrdiff_t>(firstAuthorColumn), values.end());
    credits[it->second].push_back(
        {values[position].As<int64_t>(), values[creditID].As<uint32_t>(), bylineOf(authors.Scan(author))});
  }
  for (size_t i = 0; i < out.size(); ++i) {
    std::sort(credits[i].begin(), credits[i].end(), [](const credit& a, const credit& b) {
      return a.position != b.position ? a.position < b.position : a.id < b.id;
    });
    for (auto& c : credits[i]) out[i].Authors.push_back(std::move(c.author));
  }
  return out;
}

// The page's versions with their authors, in order (over the versions as
// "a"): one statement, the page (a statement of ids of articles) a derived
// table of it, for a database server, where each statement is a round trip
// (MariaDB takes no LIMIT inside IN).
std::vector<article::Article> readPage(const sql::DB& db, const std::string& page, std::span<const sql::Value> args,
                                       const std::string& order, bool withoutBody) {
  return readCredited(db, "(" + page + ") p JOIN articles a ON a.id = p.id", " ORDER BY " + order, args, withoutBody);
}

// The live versions of ids with their authors, in the order of ids.
std::vector<article::Article> readByIDs(const sql::DB& db, const std::vector<uint32_t>& ids, bool withoutBody) {
  std::unordered_map<uint32_t, article::Article> byID;
  forEachChunk(ids, [&](const sql::Value& chunk) {
    const sql::Value args[] = {chunk};
    for (auto& a : readCredited(db, "articles a", " WHERE a.id IN (?) AND a.deleted_at IS NULL", args, withoutBody)) {
      byID.emplace(a.ID, std::move(a));
    }
  });
  std::vector<article::Article> out;
  for (uint32_t id : ids) {
    if (auto it = byID.find(id); it != byID.end()) out.push_back(std::move(it->second));
  }
  return out;
}

article::PageResult findMatchingTitle(const sql::DB& db, const Filters& f) {
  Conditions where = scoped(f);
  std::vector<uint32_t> kept;
  const std::string needle = foldForSearch(f.Q);
  for (auto rows =
           db.Query("SELECT id, title FROM articles WHERE " + where.Joined() + " ORDER BY " + requestedOrder(f.Sort),
                    where.Args());
       rows.Next();) {
    auto title = rows[1].As<std::optional<std::string>>().value_or("");
    if (foldForSearch(title).find(needle) != std::string::npos) kept.push_back(rows[0].As<uint32_t>());
  }
  article::PageResult result;
  result.Total = static_cast<int64_t>(kept.size());
  std::vector<uint32_t> window;
  if (f.Unpaged) {
    window = kept;
  } else {
    auto [offset, limit] = f.Window();
    size_t from = static_cast<size_t>(std::min<int64_t>(offset, result.Total));
    size_t to = from + static_cast<size_t>(std::min<int64_t>(limit, result.Total - static_cast<int64_t>(from)));
    window.assign(kept.begin() + static_cast<ptrdiff_t>(from), kept.begin() + static_cast<ptrdiff_t>(to));
  }
  result.Items = readByIDs(db, window, false);
  withSchedulerNames(db, result.Items);
  return result;
}

// A count walks every matching row, the one cost of a listing that grows
// with the table; it is kept until the data changes.
int64_t countWhere(const sql::DB& db, const Conditions& c) {
  auto row = db.QueryRowUntilChanged("SELECT COUNT(*) FROM articles WHERE " + c.Joined(), c.Args());
  if (!row || (*row)[0].IsNull()) return 0;
  return (*row)[0].As<int64_t>();
}

// The draft, scheduled and schedule-failed counts of the rows that meet
// where and among, as three columns of one statement (while writers change
// the table each listing counts anew, and on a database server each count
// is a round trip): the rows that meet among, and of those the scheduled
// and the failed ones. SQLite counts all three in its one pass over the
// rows. A database server reads an index the slower the more of its columns
// a pass needs, four times slower for the schedule's on a table of drafts,
// so there a subquery each counts the scheduled and the failed rows, few,
// which it finds by the schedule's index. The arguments go to args in order.
std::string offlineCountColumns(const sql::DB& db, const Conditions& where, const Conditions& among,
                                std::vector<sql::Value>& args) {
  std::string columns = among.empty() ? "COUNT(*)" : "COUNT(CASE WHEN " + among.Joined() + " THEN 1 END)";
  args.insert(args.end(), among.Args().begin(), among.Args().end());
  const bool inPass = db.dialect() == sql::Dialect::kSQLite;
  for (const std::string& kind : {pendingScheduleSQL(), failedScheduleSQL()}) {
    Conditions rows = inPass ? Conditions() : where;
    if (!among.empty()) rows.Add(among.Joined(), among.Args());
    rows.Add(kind);
    columns += inPass ? ", COUNT(CASE WHEN " + rows.Joined() + " THEN 1 END)"
                      : ", (SELECT COUNT(*) FROM articles WHERE " + rows.Joined() + ")";
    args.insert(args.end(), rows.Args().begin(), rows.Args().end());
  }
  return columns;
}

// A draft is an offline row without a pending schedule; a failed schedule
// is no longer pending.
void readOfflineCounts(const sql::Row& row, size_t first, article::Counts& counts) {
  counts.Scheduled = row[first + 1].As<int64_t>();
  counts.Draft = row[first].As<int64_t>() - counts.Scheduled;
  counts.ScheduleFailed = row[first + 2].As<int64_t>();
}

// The offline counts over base (live rows).
void offlineCounts(const sql::DB& db, const Conditions& base, article::Counts& counts) {
  Conditions offline = base;
  offline.Add("is_online = ?", {false});
  std::vector<sql::Value> args;
  const std::string columns = offlineCountColumns(db, offline, Conditions(), args);
  for (const auto& a : offline.Args()) args.push_back(a);
  auto row = db.QueryRowUntilChanged("SELECT " + columns + " FROM articles WHERE " + offline.Joined(), args);
  readOfflineCounts(*row, 0, counts);
}

Conditions live() { return Conditions("deleted_at IS NULL"); }

// CountWithSuggestions on SQLite: a subquery a count, each over one range
// of an index (the online rows, the offline ones, their suggestions, the
// scheduled ones), which SQLite walks without decoding a column. One pass
// over every live row that decoded and tested five columns of each cost six
// times the online count alone (6 ms at 13,000 articles).
//
// A walk still steps through every entry of its range, about 0.2 µs each,
// and while writers write every commit counts anew: at 14,500 drafts the
// offline count and their suggestions took about 3 ms each, and beside
// editors saving every few milliseconds the listings mostly waited for
// them. A whole table SQLite counts from the pages of its smallest index
// without stepping through them (0.05 ms at 15,000 rows). So the live rows
// are every row less the removed ones (walked, usually few); of them the
// online or the offline ones are walked, the others being the rest; and the
// suggestions among each are walked directly, or as the rows less those of
// the other statuses (the ranges below and above it in the counting index;
// a status is never null). Each time the side walked is the one the last count
// found smaller; only the cost follows from that choice. A caller who sees
// only their own drafts has them walked directly. One statement, so that
// every figure is of one state of the data and a listing waits once.
//
// Whether the next count walks the rest of each whole rather than the part:
// the offline rows for the online ones, the other statuses for the online
// suggestions and for the offline ones.
std::atomic<bool> restOfOnline{false}, restOfOnlineSuggestions{false}, restOfOfflineSuggestions{false};

article::Counts countSplit(const sql::DB& db, const std::optional<uint32_t>& visibleTo, bool onlineOnly) {
  const std::string suggestions(article::kSEOStatusSuggestions);
  std::vector<sql::Value> args;
  // A subquery's text; its arguments go to args, so the subqueries are
  // made in the order of the statement.
  const auto count = [&](const Conditions& c, std::string_view index = "") {
    args.insert(args.end(), c.Args().begin(), c.Args().end());
    return "(SELECT COUNT(*) FROM articles " + std::string(index) + " WHERE " + c.Joined() + ")";
  };
  const auto rows = [](bool online) { return live().Add("is_online = ?", {online}); };
  // The suggestions among rows, or the rows of the other statuses.
  const auto suggestionsAmong = [&](const Conditions& among, bool rest) {
    if (!rest) return count(Conditions(among).Add("seo_status = ?", {suggestions}));
    std::string others = count(Conditions(among).Add("seo_status < ?", {suggestions}));
    others += " + " + count(Conditions(among).Add("seo_status > ?", {suggestions}));
    return others;
  };

  std::string columns = "(SELECT COUNT(*) FROM articles) - " + count(Conditions("deleted_at IS NOT NULL"));
  const bool onlineRest = restOfOnline.load(std::memory_order_relaxed);
  columns += ", " + count(rows(!onlineRest));
  const bool onlineSuggestionsRest = restOfOnlineSuggestions.load(std::memory_order_relaxed);
  columns += ", " + suggestionsAmong(rows(true), onlineSuggestionsRest);
  // The offline rows the caller sees: all of them, or their own.
  const Conditions offline =
      visibleTo ? live().Add("created_by = ?", {*visibleTo}).Add("is_online = ?", {false}) : rows(false);
  const bool offlineSuggestionsRest = !visibleTo && restOfOfflineSuggestions.load(std::memory_order_relaxed);
  if (!onlineOnly) {
    columns += ", " + suggestionsAmong(offline, offlineSuggestionsRest);
    if (visibleTo) columns += ", " + count(offline);
    // The scheduled and the failed are few, found through the schedule's
    // index, which SQLite's planner left for a walk of every draft in the
    // listing index.
    const std::string_view schedule = "INDEXED BY idx_articles_schedule_publish_at";
    columns += ", " + count(Conditions(offline).Add(pendingScheduleSQL()), schedule);
    columns += ", " + count(Conditions(offline).Add(failedScheduleSQL()), schedule);
  }
  auto row = db.QueryRowUntilChanged("SELECT " + columns, args);
  const auto at = [&](size_t i) { return (*row)[i].As<int64_t>(); };
  const int64_t liveRows = at(0);
  article::Counts counts;
  counts.Online = onlineRest ? liveRows - at(1) : at(1);
  const int64_t offlineRows = liveRows - counts.Online;
  counts.Suggestions = onlineSuggestionsRest ? counts.Online - at(2) : at(2);
  restOfOnline.store(counts.Online > offlineRows, std::memory_order_relaxed);
  restOfOnlineSuggestions.store(2 * counts.Suggestions > counts.Online, std::memory_order_relaxed);
  if (onlineOnly) {
    counts.All = counts.Online;
    return counts;
  }
  const int64_t seenOffline = visibleTo ? at(4) : offlineRows;
  const int64_t offlineSuggestions = offlineSuggestionsRest ? seenOffline - at(3) : at(3);
  if (!visibleTo) restOfOfflineSuggestions.store(2 * offlineSuggestions > seenOffline, std::memory_order_relaxed);
  counts.Suggestions += offlineSuggestions;
  const size_t scheduled = visibleTo ? 5 : 4;
  counts.Scheduled = at(scheduled);
  counts.Draft = seenOffline - counts.Scheduled;
  counts.ScheduleFailed = at(scheduled + 1);
  counts.All = counts.Online + counts.Draft + counts.Scheduled;
  return counts;
}

article::Article getWhere(const sql::DB& db, const Conditions& where) {
  auto found = readCredited(
      db,
      "(SELECT id FROM articles WHERE " + where.Joined() + " ORDER BY id ASC LIMIT 1) p JOIN articles a ON a.id = p.id",
      "", where.Args(), false);
  if (found.empty()) throw article::ErrArticleNotFound;
  withSchedulerNames(db, found);
  return std::move(found.front());
}

}  // namespace

std::string pendingScheduleSQL(std::string_view alias) {
  return prefixed(alias, "schedule_publish_at") + " IS NOT NULL AND " + prefixed(alias, "schedule_ran_at") +
         " IS NULL AND NOT (" + failedScheduleSQL(alias) + ")";
}

std::string failedScheduleSQL(std::string_view alias) {
  return prefixed(alias, "schedule_publish_at") + " IS NOT NULL AND " + prefixed(alias, "schedule_failure_reason") +
         " <> '' AND " + prefixed(alias, "schedule_failed_at") + " IS NOT NULL";
}

models::Article liveArticleRow(const sql::DB& db, uint32_t id) {
  const sql::Value args[] = {id};
  auto row = queryArticleRow(
      db, "SELECT " + articleColumns() + " FROM articles WHERE id = ? AND deleted_at IS NULL ORDER BY id ASC LIMIT 1",
      args);
  if (!row) throw article::ErrArticleNotFound;
  return *row;
}

article::Article liveArticle(const sql::DB& db, uint32_t id) {
  return getWhere(db, Conditions("id = ?", {id}).Add("deleted_at IS NULL"));
}

std::map<uint32_t, std::vector<domain::author::Byline>> loadBylines(const sql::DB& db,
                                                                    const std::vector<uint32_t>& articleIDs) {
  std::map<uint32_t, std::vector<domain::author::Byline>> out;
  if (articleIDs.empty()) return out;
  std::vector<models::ArticleAuthor> credits;
  forEachChunk(articleIDs, [&](const sql::Value& chunk) {
    for (auto rows = db.Query("SELECT id, article_id, author_id, position FROM article_authors WHERE article_id IN (?) "
                              "ORDER BY position ASC, id ASC",
                              {chunk});
         rows.Next();) {
      models::ArticleAuthor c;
      rows.Scan(c.ID, c.ArticleID, c.AuthorID, c.Position);
      credits.push_back(c);
    }
  });
  std::stable_sort(credits.begin(), credits.end(), [](const auto& a, const auto& b) {
    return a.Position != b.Position ? a.Position < b.Position : a.ID < b.ID;
  });
  std::vector<uint32_t> authorIDs;
  for (const auto& c : credits) authorIDs.push_back(c.AuthorID);
  authorIDs = sortedUnique(std::move(authorIDs));
  std::unordered_map<uint32_t, domain::author::Byline> authors;
  const auto& codec = models::Codec<models::Author>();
  forEachChunk(authorIDs, [&](const sql::Value& chunk) {
    for (auto rows = db.Query("SELECT " + codec.SelectList() + " FROM authors WHERE id IN (?)", {chunk});
         rows.Next();) {
      auto b = bylineOf(codec.Scan(rows.Values()));
      authors.emplace(b.ID, std::move(b));
    }
  });
  for (const auto& c : credits) {
    if (auto it = authors.find(c.AuthorID); it != authors.end()) out[c.ArticleID].push_back(it->second);
  }
  return out;
}

std::map<uint32_t, std::string> loadSchedulerNames(const sql::DB& db, const std::vector<article::Article>& articles) {
  std::vector<uint32_t> ids;
  for (const auto& a : articles) {
    if (a.Schedule && a.Schedule->ScheduledBy.ID != 0 &&
        std::find(ids.begin(), ids.end(), a.Schedule->ScheduledBy.ID) == ids.end()) {
      ids.push_back(a.Schedule->ScheduledBy.ID);
    }
  }
  std::map<uint32_t, std::string> names;
  forEachChunk(ids, [&](const sql::Value& chunk) {
    for (auto rows = db.Query("SELECT id, username, display_name FROM users WHERE id IN (?)", {chunk}); rows.Next();) {
      auto id = rows[0].As<uint32_t>();
      auto username = rows[1].As<std::optional<std::string>>().value_or("");
      auto display = rows[2].As<std::optional<std::string>>().value_or("");
      std::string_view trimmed = platform::text::TrimSpace(display);
      names[id] = trimmed.empty() ? username : std::string(trimmed);
    }
  });
  return names;
}

void withSchedulerNames(const sql::DB& db, std::vector<article::Article>& articles) {
  auto names = loadSchedulerNames(db, articles);
  for (auto& a : articles) {
    if (!a.Schedule) continue;
    auto it = names.find(a.Schedule->ScheduledBy.ID);
    a.Schedule->ScheduledBy.Name = it == names.end() ? std::string() : it->second;
  }
}

void withAuthors(const sql::DB& db, std::vector<article::Article>& articles) {
  std::vector<uint32_t> ids;
  ids.reserve(articles.size());
  for (const auto& a : articles) ids.push_back(a.ID);
  auto bylines = loadBylines(db, ids);
  for (auto& a : articles) {
    auto it = bylines.find(a.ID);
    a.Authors = it == bylines.end() ? std::vector<domain::author::Byline>{} : it->second;
  }
  withSchedulerNames(db, articles);
}

void withAuthorsOne(const sql::DB& db, article::Article& version) {
  std::vector<article::Article> one{std::move(version)};
  withAuthors(db, one);
  version = std::move(one.front());
}

article::PageResult ArticleRepository::FindPage(const context::Context& ctx, const Filters& filters) {
  const sql::DB db = db_.WithContext(ctx);
  Filters f = normalised(filters);
  if (!f.Q.empty()) return findMatchingTitle(db, f);
  Conditions where = scoped(f);
  article::PageResult result;
  result.Total = f.KnownTotal ? *f.KnownTotal : countWhere(db, where);
  // The page is chosen on ids alone and only its rows are read whole: a
  // sort over whole rows would carry every matching body through the sorter.
  std::string q = "SELECT id FROM articles WHERE " + where.Joined() + " ORDER BY " + orderFor(f);
  std::vector<sql::Value> args = where.Args();
  if (!f.Unpaged) {
    auto [offset, limit] = f.Window();
    q += " LIMIT ?";
    args.emplace_back(limit);
    if (offset > 0) {
      q += " OFFSET ?";
      args.emplace_back(offset);
    }
  }
  // SQLite makes no round trips, and a sorted answer would carry the page's
  // bodies through its sorter: there the page's ids come first, and its
  // versions are put in their order here.
  if (db.dialect() == sql::Dialect::kSQLite) {
    std::vector<uint32_t> ids;
    for (auto rows = db.Query(q, args); rows.Next();) ids.push_back(rows[0].As<uint32_t>());
    result.Items = readByIDs(db, ids, f.WithoutBody);
  } else {
    // The page's versions come sorted again: a sort of one page.
    result.Items = readPage(db, q, args, orderFor(f, "a"), f.WithoutBody);
  }
  withSchedulerNames(db, result.Items);
  return result;
}

std::vector<article::Article> ArticleRepository::FindByFilters(const context::Context& ctx, const Filters& filters) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions where;
  if (filters.IsOnline) where.Add("is_online = ?", {*filters.IsOnline});
  where.Add("deleted_at IS NULL");
  return queryArticles(db, "SELECT " + articleColumns() + " FROM articles WHERE " + where.Joined(), where.Args());
}

article::Counts ArticleRepository::CountByVisibility(const context::Context& ctx, bool onlineOnly) {
  const sql::DB db = db_.WithContext(ctx);
  article::Counts counts;
  counts.Online = countWhere(db, live().Add("is_online = ?", {true}));
  if (onlineOnly) {
    counts.All = counts.Online;
    return counts;
  }
  offlineCounts(db, live(), counts);
  counts.All = counts.Online + counts.Draft + counts.Scheduled;
  return counts;
}

article::Counts ArticleRepository::CountVisibleTo(const context::Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  article::Counts counts;
  counts.Online = countWhere(db, live().Add("is_online = ?", {true}));
  offlineCounts(db, live().Add("created_by = ?", {userID}), counts);
  counts.All = counts.Online + counts.Draft + counts.Scheduled;
  return counts;
}

article::Counts ArticleRepository::CountVersions(const context::Context& ctx, const Filters& filters) {
  const sql::DB db = db_.WithContext(ctx);
  Filters langOnly;
  langOnly.Lang = filters.Lang;
  article::Counts counts;
  counts.Online = countWhere(db, scoped(langOnly).Add("is_online = ?", {true}));
  if (filters.IsOnline && *filters.IsOnline) {
    counts.All = counts.Online;
    return counts;
  }
  Filters visible = langOnly;
  visible.VisibleTo = filters.VisibleTo;
  offlineCounts(db, scoped(visible), counts);
  counts.All = counts.Online + counts.Draft + counts.Scheduled;
  return counts;
}

article::Counts ArticleRepository::CountWithSuggestions(const context::Context& ctx, const Filters& visibility) {
  const sql::DB db = db_.WithContext(ctx);
  const bool onlineOnly = visibility.IsOnline && *visibility.IsOnline;
  if (db.dialect() == sql::Dialect::kSQLite) return countSplit(db, visibility.VisibleTo, onlineOnly);
  Conditions where = live();
  if (onlineOnly) where.Add("is_online = ?", {true});
  std::vector<sql::Value> args = {true, std::string(article::kSEOStatusSuggestions)};
  std::string suggested = "seo_status = ?";
  if (visibility.VisibleTo) {
    suggested += " AND (is_online = ? OR created_by = ?)";
    args.insert(args.end(), {true, *visibility.VisibleTo});
  }
  std::string columns = "COUNT(CASE WHEN is_online = ? THEN 1 END), COUNT(CASE WHEN " + suggested + " THEN 1 END)";
  if (!onlineOnly) {
    // The offline counts in the same statement.
    Conditions offline("is_online = ?", {false});
    if (visibility.VisibleTo) offline.Add("created_by = ?", {*visibility.VisibleTo});
    columns += ", " + offlineCountColumns(db, where, offline, args);
  }
  for (const auto& a : where.Args()) args.push_back(a);
  auto row = db.QueryRowUntilChanged("SELECT " + columns + " FROM articles WHERE " + where.Joined(), args);
  article::Counts counts;
  counts.Online = (*row)[0].As<int64_t>();
  counts.Suggestions = (*row)[1].As<int64_t>();
  if (onlineOnly) {
    counts.All = counts.Online;
  } else {
    readOfflineCounts(*row, 2, counts);
    counts.All = counts.Online + counts.Draft + counts.Scheduled;
  }
  return counts;
}

int64_t ArticleRepository::CountSuggestions(const context::Context& ctx, const Filters& filters) {
  const sql::DB db = db_.WithContext(ctx);
  Filters f;
  f.IsOnline = filters.IsOnline;
  f.VisibleTo = filters.VisibleTo;
  f.SEOStatus = std::string(article::kSEOStatusSuggestions);
  return countWhere(db, scoped(f));
}

article::Article ArticleRepository::Get(const context::Context& ctx, uint32_t id) {
  return liveArticle(db_.WithContext(ctx), id);
}

article::Article ArticleRepository::GetByName(const context::Context& ctx, const std::string& title) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, Conditions("title = ?", {title}).Add("deleted_at IS NULL"));
}

article::Article ArticleRepository::GetByLangSlug(const context::Context& ctx, uint32_t siteID, const std::string& lang,
                                                  const std::string& slug) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db,
                  Conditions("site_id = ? AND lang = ? AND slug = ?", {siteID, lang, slug}).Add("deleted_at IS NULL"));
}

std::vector<article::Article> ArticleRepository::GetAll(const context::Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return queryArticles(db, "SELECT " + articleColumns() + " FROM articles WHERE deleted_at IS NULL", {});
}

std::unique_ptr<ArticleRepository> NewArticleRepository(const sql::DB& db) {
  return std::make_unique<ArticleRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
