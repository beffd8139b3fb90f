/*
 * Keeps the site_languages rows of a site and counts its articles per language. A replacement
 * reads the stored rows once, deletes the tags no longer wanted and hands the rest to save, which
 * picks between no write, an update and an insert by comparing with that first reading. The setup
 * path skips the comparison: it clears the unconfirmed rows and inserts the chosen language.
 */
#include "internal/infrastructure/persistence/repositories/localization_repository.h"

#include <set>

#include "internal/infrastructure/persistence/repositories/conventions.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

// Per language, the count of the articles a condition selects.
std::map<std::string, int64_t> countByLanguage(const sql::DB& db, const Conditions& where) {
  std::map<std::string, int64_t> totals;
  for (auto rows = db.Query("SELECT lang, COUNT(*) AS total FROM articles WHERE " + where.Joined() + " GROUP BY lang",
                            where.Args());
       rows.Next();) {
    totals[rows[0].As<std::optional<std::string>>().value_or("")] = rows[1].As<int64_t>();
  }
  return totals;
}

// Writes one language against the rows read beforehand: an equal row is left alone, a differing
// one is updated and an unknown tag is inserted.
void save(const sql::DB& db, uint32_t siteID, const localization::Row& row,
          const std::map<std::string, localization::Row>& current) {
  auto it = current.find(row.Tag);
  if (it != current.end()) {
    // Leaving here also keeps updated_at, so that time moves only when a value really changed.
    if (it->second.Equal(row)) return;
    updateWhere(db, "site_languages",
                {Set("is_default", row.IsDefault), Set("enabled", row.Enabled), Set("confirmed", row.Confirmed),
                 Set("social_locale", row.SocialLocale), Set("updated_at", now())},
                Conditions("site_id = ? AND lang = ?", {siteID, row.Tag}));
    return;
  }
  // Taken once, so a new row starts with equal creation and update times.
  timeutil::Time t = now();
  db.Exec(
      "INSERT INTO site_languages (site_id, lang, is_default, enabled, confirmed, social_locale, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {siteID, row.Tag, row.IsDefault, row.Enabled, row.Confirmed, row.SocialLocale, t, t});
}

}  // namespace

std::vector<localization::Row> LocalizationRepository::Rows(const platform::context::Context& ctx, uint32_t siteID) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<localization::Row> out;
  for (auto rows =
           db.Query("SELECT lang, is_default, enabled, confirmed, social_locale FROM site_languages WHERE site_id = ? "
                    "ORDER BY lang ASC",
                    {siteID});
       rows.Next();) {
    localization::Row r;
    rows.Scan(r.Tag, r.IsDefault, r.Enabled, r.Confirmed, r.SocialLocale);
    out.push_back(std::move(r));
  }
  return out;
}

// The two flags must be on the same row: a confirmed language that is not the default does not
// count. Sites without such a row are absent from the map, not stored as false.
std::map<uint32_t, bool> LocalizationRepository::ConfirmedSites(const platform::context::Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::map<uint32_t, bool> sites;
  for (auto rows =
           db.Query("SELECT DISTINCT site_id FROM site_languages WHERE is_default = ? AND confirmed = ?", {true, true});
       rows.Next();) {
    sites[rows[0].As<uint32_t>()] = true;
  }
  return sites;
}

// Merges three grouped counts. With two live English versions, one of them online, and a single
// French one in the trash, the result is en {2, 1, 0} and fr {0, 0, 1}.
localization::CountsByTag LocalizationRepository::VersionCounts(const platform::context::Context& ctx,
                                                                uint32_t siteID) {
  const sql::DB db = db_.WithContext(ctx);
  auto totals = countByLanguage(db, Conditions("site_id = ?", {siteID}).Add("deleted_at IS NULL"));
  auto published =
      countByLanguage(db, Conditions("site_id = ? AND is_online = ?", {siteID, true}).Add("deleted_at IS NULL"));
  auto trashed = countByLanguage(db, Conditions("site_id = ? AND deleted_at IS NOT NULL", {siteID}));
  localization::CountsByTag out;
  // Published versions are a subset of the live ones, so walking the totals reaches each published
  // tag as well.
  for (const auto& [tag, total] : totals) {
    auto p = published.find(tag);
    out[tag] = localization::VersionCount{total, p == published.end() ? 0 : p->second, 0};
  }
  // A tag that exists only in the trash gets its entry here, with the other two counts zero.
  for (const auto& [tag, count] : trashed) out[tag].Trashed = count;
  return out;
}

// Each tag should occur once in rows. The snapshot is not updated while saving, so a new tag given
// twice would be inserted twice.
void LocalizationRepository::Replace(const platform::context::Context& ctx, uint32_t siteID,
                                     const std::vector<localization::Row>& rows) {
  const sql::DB db = db_.WithContext(ctx);
  std::map<std::string, localization::Row> current;
  for (auto& r : Rows(ctx, siteID)) current.emplace(r.Tag, std::move(r));
  std::set<std::string> wanted;
  for (const auto& r : rows) wanted.insert(r.Tag);
  // Deletions come before all saves, so an old default is gone by the time another tag is written
  // as the default.
  for (const auto& [tag, row] : current) {
    if (!wanted.contains(tag)) db.Exec("DELETE FROM site_languages WHERE site_id = ? AND lang = ?", {siteID, tag});
  }
  for (const auto& r : rows) save(db, siteID, r, current);
}

void LocalizationRepository::ConfirmSetup(const platform::context::Context& ctx, uint32_t siteID,
                                          const std::string& tag) {
  const sql::DB db = db_.WithContext(ctx);
  // Confirmed rows survive this, so the insert below fails if the tag is already among them.
  db.Exec("DELETE FROM site_languages WHERE site_id = ? AND confirmed = ?", {siteID, false});
  timeutil::Time t = now();
  db.Exec(
      "INSERT INTO site_languages (site_id, lang, is_default, enabled, confirmed, social_locale, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {siteID, tag, true, true, true, nullptr, t, t});
}

std::unique_ptr<LocalizationRepository> NewLocalizationRepository(const sql::DB& db) {
  return std::make_unique<LocalizationRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
