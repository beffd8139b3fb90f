// The stored SEO summaries. seo_version is the compare-and-set guard between
// the refresh and every writer: a summary computed from version v is stored
// only while the row is still at v.
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"

namespace kestrune::infrastructure::persistence::repositories {

std::vector<article::Article> ArticleRepository::StaleSEO(const context::Context& ctx, uint32_t afterID,
                                                          int64_t limit) {
  const sql::DB db = db_.WithContext(ctx);
  auto items = queryArticles(db,
                             "SELECT " + articleColumns() +
                                 " FROM articles WHERE seo_status = ? AND id > ? AND deleted_at IS NULL"
                                 " ORDER BY id ASC LIMIT ?",
                             std::vector<sql::Value>{"", afterID, limit});
  withAuthors(db, items);
  return items;
}

void ArticleRepository::StoreSEO(const context::Context& ctx, const std::vector<article::SEORecord>& records) {
  const sql::DB db = db_.WithContext(ctx);
  if (records.empty()) return;
  db.Transaction([&](const sql::DB& tx) {
    for (const auto& r : records) {
      updateWhere(tx, "articles", {Set("seo_status", r.Summary.Status), Set("seo_suggestions", r.Summary.Suggestions)},
                  Conditions("id = ? AND seo_version = ?", {r.ArticleID, r.Version}).Add("deleted_at IS NULL"));
    }
  });
}

void ArticleRepository::MarkSiteSEOStale(const context::Context& ctx, uint32_t siteID) {
  const sql::DB db = db_.WithContext(ctx);
  updateWhere(db, "articles", seoReset(), Conditions("site_id = ?", {siteID}).Add("deleted_at IS NULL"));
}

}  // namespace kestrune::infrastructure::persistence::repositories
