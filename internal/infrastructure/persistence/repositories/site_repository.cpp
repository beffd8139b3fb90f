#include "internal/infrastructure/persistence/repositories/site_repository.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "internal/infrastructure/persistence/models/codec.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

// Built once, on first use. scanSite reads values in this same codec's order, so a query that is
// scanned must select exactly this list.
const std::string& siteColumns() {
  static const std::string columns = models::Codec<models::Site>().SelectList();
  return columns;
}

models::Site scanSite(const std::vector<sql::Value>& values) { return models::Codec<models::Site>().Scan(values); }

// An empty title template or time zone is replaced on reading, while the row itself stays empty. A
// caller that reads such a site and saves it through Update stores the replacement.
site::Site toDomain(const models::Site& row, int64_t articleCount) {
  site::Site s;
  s.ID = row.ID;
  s.Name = row.Name;
  s.Key = row.SiteKey;
  s.BaseURL = row.BaseURL;
  s.DefaultSocialImageID = row.DefaultSocialImageID;
  s.DefaultRobots = row.DefaultRobots;
  s.Locale = row.Locale;
  s.IsDefault = row.IsDefault;
  s.ArticleCount = articleCount;
  s.SiteName = row.SiteName;
  s.TitleTemplate = row.TitleTemplate.empty() ? std::string(kDefaultSiteTitleTemplate) : row.TitleTemplate;
  s.DefaultDescription = row.DefaultDescription;
  s.PublicURLPattern = row.PublicURLPattern;
  s.TimeZone = row.TimeZone.empty() ? std::string("UTC") : row.TimeZone;
  return s;
}

// Leaves the id and both times unset: Create sets the times and takes the id from the insert. The
// article count is not a column and is dropped.
models::Site toRow(const site::Site& s) {
  models::Site row;
  row.Name = s.Name;
  row.SiteKey = s.Key;
  row.BaseURL = s.BaseURL;
  row.DefaultSocialImageID = s.DefaultSocialImageID;
  row.DefaultRobots = s.DefaultRobots;
  row.Locale = s.Locale;
  row.IsDefault = s.IsDefault;
  row.SiteName = s.SiteName;
  row.TitleTemplate = s.TitleTemplate;
  row.DefaultDescription = s.DefaultDescription;
  row.PublicURLPattern = s.PublicURLPattern;
  row.TimeZone = s.TimeZone;
  return row;
}

// One grouped query serves a whole listing instead of one count per site. Sites without live
// articles have no entry, so callers must treat a missing key as zero.
std::unordered_map<uint32_t, int64_t> articleCounts(const sql::DB& db) {
  std::unordered_map<uint32_t, int64_t> counts;
  for (auto rows =
           db.Query("SELECT site_id, COUNT(*) AS total FROM articles WHERE deleted_at IS NULL GROUP BY site_id");
       rows.Next();) {
    // Articles whose site_id is NULL are gathered under key 0.
    counts[rows[0].As<std::optional<uint32_t>>().value_or(0)] = rows[1].As<int64_t>();
  }
  return counts;
}

// Read with every site, also where only its settings are wanted (a listing,
// a write), so it is kept until the data changes.
int64_t articleCount(const sql::DB& db, uint32_t siteID) {
  auto row =
      db.QueryRowUntilChanged("SELECT COUNT(*) FROM articles WHERE site_id = ? AND deleted_at IS NULL", {siteID});
  return row && !(*row)[0].IsNull() ? (*row)[0].As<int64_t>() : 0;
}

site::Site load(const sql::DB& db, const models::Site& row) { return toDomain(row, articleCount(db, row.ID)); }

// The where text is pasted into the statement, so it must be fixed text from this code; values
// belong in args. If several rows match, the lowest id wins.
models::Site rowWhere(const sql::DB& db, std::string_view where, std::initializer_list<sql::Value> args) {
  auto row = db.QueryRow(
      "SELECT " + siteColumns() + " FROM sites WHERE " + std::string(where) + " ORDER BY id ASC LIMIT 1", args);
  if (!row) throw site::ErrSiteNotFound;
  return scanSite(row->Values());
}

site::Site getWhere(const sql::DB& db, std::string_view where, std::initializer_list<sql::Value> args) {
  return load(db, rowWhere(db, where, args));
}

// The empty condition selects every row, which makes changes of the default flag wait for one
// another.
void lockAllSites(const sql::DB& db) { lockRows(db, "sites", "id", Conditions()); }

// Clears the flag on every default except keepID. Create passes 0, because its new site has no id
// yet.
void unflagDefaults(const sql::DB& db, uint32_t keepID) {
  updateWhere(db, "sites", {Set("is_default", false)}, Conditions("is_default = ? AND id <> ?", {true, keepID}));
}

// Expects the search text already folded by foldForSearch; unfolded text could miss matches.
bool siteMatches(const site::Site& s, const std::string& folded) {
  return foldForSearch(s.Name).find(folded) != std::string::npos ||
         foldForSearch(s.Key).find(folded) != std::string::npos ||
         foldForSearch(s.BaseURL).find(folded) != std::string::npos;
}

}  // namespace

// A row lock ends with its transaction, so db has to be a handle inside one for the lock to
// protect later steps. It waits for a competing holder and returns the row as it stands once
// locked.
models::Site lockSite(const sql::DB& db, uint32_t siteID) {
  auto rows = lockRows(db, "sites", siteColumns(), Conditions("id = ?", {siteID}), LockWait::kWait, 1);
  if (rows.empty()) throw site::ErrSiteNotFound;
  return scanSite(rows.front().Values());
}

std::vector<site::Site> SiteRepository::List(const platform::context::Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<models::Site> rows;
  // The default site comes first, then names ignoring case. The id settles equal names, which
  // keeps the order stable between the pages Find cuts.
  for (auto r = db.Query("SELECT " + siteColumns() + " FROM sites ORDER BY is_default DESC, LOWER(name) ASC, id ASC");
       r.Next();) {
    rows.push_back(scanSite(r.Values()));
  }
  auto counts = articleCounts(db);
  std::vector<site::Site> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto it = counts.find(row.ID);
    out.push_back(toDomain(row, it == counts.end() ? 0 : it->second));
  }
  return out;
}

// Filters and pages in memory over the full listing, so the total counts all matches and not just
// the page returned.
site::Page SiteRepository::Find(const platform::context::Context& ctx, const site::ListQuery& query) {
  const std::string folded = foldForSearch(platform::text::TrimSpace(query.Q));
  site::Page page;
  std::vector<site::Site> matches;
  for (auto& s : List(ctx)) {
    if (folded.empty() || siteMatches(s, folded)) matches.push_back(std::move(s));
  }
  page.Total = static_cast<int64_t>(matches.size());
  // A size of zero or less means no paging: all matches are returned.
  if (query.Size <= 0) {
    page.Items = std::move(matches);
    return page;
  }
  int64_t number = query.Page <= 0 ? 1 : query.Page;
  int64_t start = page.Total;
  // Dividing first keeps the multiplication from overflowing on a huge page number. With 25
  // matches and size 10, page 3 has 2 <= 2 and starts at 20; page 4 has 3 > 2, so start stays at
  // 25 and the page is empty.
  if (number - 1 <= page.Total / query.Size) start = std::min(page.Total, (number - 1) * query.Size);
  // Adds at most what is left after start, so a huge size cannot overflow the sum. For page 3
  // above that is min(10, 5), giving an end of 25.
  int64_t end = std::min(page.Total, start + std::min(query.Size, page.Total - start));
  page.Items.assign(std::make_move_iterator(matches.begin() + start), std::make_move_iterator(matches.begin() + end));
  return page;
}

site::Site SiteRepository::Get(const platform::context::Context& ctx, uint32_t siteID) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "id = ?", {siteID});
}

site::Site SiteRepository::GetByKey(const platform::context::Context& ctx, const std::string& key) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "site_key = ?", {key});
}

// Skips the count query; the ArticleCount of 0 in the answer means "not counted".
site::Site SiteRepository::GetByKeyUncounted(const platform::context::Context& ctx, const std::string& key) {
  const sql::DB db = db_.WithContext(ctx);
  return toDomain(rowWhere(db, "site_key = ?", {key}), 0);
}

site::Site SiteRepository::GetDefault(const platform::context::Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "is_default = ?", {true});
}

site::Site SiteRepository::Create(const platform::context::Context& ctx, const site::Site& record) {
  const sql::DB db = db_.WithContext(ctx);
  models::Site row = toRow(record);
  try {
    db.Transaction([&](const sql::DB& tx) {
      // Lock, unflag and insert share one transaction, so a failed insert also gives the old
      // default its flag back.
      if (row.IsDefault) {
        lockAllSites(tx);
        unflagDefaults(tx, 0);
      }
      timeutil::Time t = now();
      row.CreatedAt = t;
      row.UpdatedAt = t;
      row.ID = static_cast<uint32_t>(insertRow(tx, "sites", row));
    });
  } catch (const errors::Error&) {
    // The cause is found by looking the key up after the failure instead of reading the database's
    // error. If a site with this key exists, the caller gets ErrSiteKeyExists, whatever made the
    // insert fail.
    bool keyTaken = false;
    try {
      GetByKey(ctx, row.SiteKey);
      keyTaken = true;
    } catch (const errors::Error&) {
      // No such site (or the lookup failed): the transaction's error stands.
    }
    if (keyTaken) throw site::ErrSiteKeyExists;
    // The inner handler has finished by now, so this rethrows the transaction's error and not that
    // of the lookup.
    throw;
  }
  return toDomain(row, 0);
}

site::Site SiteRepository::Update(const platform::context::Context& ctx, const site::Site& record) {
  const sql::DB db = db_.WithContext(ctx);
  // Called only for its ErrSiteNotFound, so that an unknown id fails instead of updating nothing.
  Get(ctx, record.ID);
  // The key and the default flag are left out on purpose of this list: differing values in the
  // record are ignored, and the flag moves through SetDefault.
  std::vector<Assignment> sets{
      Set("name", record.Name),
      Set("base_url", record.BaseURL),
      Set("default_social_image_id", record.DefaultSocialImageID),
      Set("default_robots", record.DefaultRobots),
      Set("locale", record.Locale),
      Set("site_name", record.SiteName),
      Set("title_template", record.TitleTemplate),
      Set("default_description", record.DefaultDescription),
      Set("public_url_pattern", record.PublicURLPattern),
      Set("time_zone", record.TimeZone),
      Set("updated_at", now()),
  };
  updateWhere(db, "sites", sets, Conditions("id = ?", {record.ID}));
  // Read back rather than built from the record, so the answer carries the stored key, flag and
  // article count.
  return Get(readBack(ctx), record.ID);
}

site::Site SiteRepository::SetDefault(const platform::context::Context& ctx, uint32_t siteID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    lockAllSites(tx);
    // Throws for an unknown site before any flag is touched; otherwise the old default would be
    // cleared with nothing to replace it.
    lockSite(tx, siteID);
    unflagDefaults(tx, siteID);
    updateWhere(tx, "sites", {Set("is_default", true)}, Conditions("id = ?", {siteID}));
  });
  return Get(readBack(ctx), siteID);
}

void SiteRepository::DeleteMovingArticles(const platform::context::Context& ctx, uint32_t siteID,
                                          std::optional<uint32_t> destinationID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    models::Site row = lockSite(tx, siteID);
    // Checked on the locked row, so the site cannot become the default between this test and the
    // delete.
    if (row.IsDefault) throw site::ErrDeleteDefaultSite;
    int64_t count = articleCount(tx, siteID);
    // Only live articles demand a destination; a site whose articles are all in the trash can be
    // deleted without one.
    if (count > 0 && !destinationID) throw site::ErrSiteHasArticles;
    if (destinationID) {
      // Proves that the destination exists and keeps it from being deleted while articles move to
      // it.
      lockSite(tx, *destinationID);
      auto sets = seoReset();
      sets.insert(sets.begin(), Set("site_id", *destinationID));
      // Removed articles move too: they still count among the site's
      // trashed versions.
      updateWhere(tx, "articles", sets, Conditions("site_id = ?", {siteID}));
    }
    if (tx.Exec("DELETE FROM sites WHERE id = ?", {siteID}).rows_affected == 0) throw site::ErrSiteNotFound;
  });
}

void SiteRepository::LockSite(const platform::context::Context& ctx, uint32_t siteID) {
  const sql::DB db = db_.WithContext(ctx);
  lockSite(db, siteID);
}

// Fails at once when another transaction holds a site, instead of waiting. The ids are sorted in a
// copy so that callers with overlapping lists lock in the same order.
void SiteRepository::TryLockSites(const platform::context::Context& ctx, const std::vector<uint32_t>& siteIDs) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<uint32_t> ids = siteIDs;
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) {
    if (lockRows(db, "sites", "id", Conditions("id = ?", {id}), LockWait::kNoWait, 1).empty()) {
      throw site::ErrSiteNotFound;
    }
  }
}

std::vector<uint32_t> SiteRepository::ClearImage(const platform::context::Context& ctx, uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<uint32_t> ids;
  db.Transaction([&](const sql::DB& tx) {
    // The ids are collected before the update, because afterwards nothing in the rows tells which
    // sites used the image.
    ids = pluckIDs(tx, "SELECT id FROM sites WHERE default_social_image_id = ? ORDER BY id ASC", {imageID});
    forEachChunk(ids, [&](const sql::Value& chunk) {
      updateWhere(tx, "sites", {Set("default_social_image_id", nullptr)}, Conditions("id IN (?)", {chunk}));
    });
  });
  return ids;
}

std::vector<uint32_t> SiteRepository::AssignImage(const platform::context::Context& ctx,
                                                  const std::vector<uint32_t>& siteIDs, uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<uint32_t> assigned;
  db.Transaction([&](const sql::DB& tx) {
    forEachChunk(siteIDs, [&](const sql::Value& chunk) {
      auto ids = pluckIDs(tx, "SELECT id FROM sites WHERE id IN (?) AND default_social_image_id IS NULL", {chunk});
      if (ids.empty()) return;
      // Repeats the IS NULL test of the SELECT, so a site that was given an image in the meantime
      // keeps it.
      updateWhere(tx, "sites", {Set("default_social_image_id", imageID)},
                  Conditions("id IN (?)", {chunk}).Add("default_social_image_id IS NULL"));
      assigned.insert(assigned.end(), ids.begin(), ids.end());
    });
  });
  return sortedUnique(std::move(assigned));
}

// Changes sites in any of the old images' chunks to the new one and adds up the rows that each
// statement reports.
int64_t SiteRepository::RepointImage(const platform::context::Context& ctx, const std::vector<uint32_t>& oldImageIDs,
                                     uint32_t newImageID) {
  const sql::DB db = db_.WithContext(ctx);
  int64_t changed = 0;
  forEachChunk(oldImageIDs, [&](const sql::Value& chunk) {
    changed += updateWhere(db, "sites", {Set("default_social_image_id", newImageID)},
                           Conditions("default_social_image_id IN (?)", {chunk}));
  });
  return changed;
}

std::unique_ptr<SiteRepository> NewSiteRepository(const sql::DB& db) { return std::make_unique<SiteRepository>(db); }

}  // namespace kestrune::infrastructure::persistence::repositories
