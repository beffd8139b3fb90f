/*
 * Keeps the purge settings in a single row by using the constant id 1 in each statement. Get turns
 * the row into a Settings value or falls back to defaults held in code. Save is one
 * insert-or-update statement, so it needs no look at the table beforehand. SaveLastRun tries a
 * narrow update first and goes through Save when that update reports no affected row.
 */
#include "internal/infrastructure/persistence/repositories/purge_settings_repository.h"

#include "internal/infrastructure/persistence/repositories/column_values.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
using domain::purge::Settings;
using platform::context::Context;

// Shared by Get and SaveLastRun, so the row a first run creates carries the same switch and
// interval that a reader saw before it.
Settings defaultPurgeSettings() {
  Settings s;
  s.AutoPurgeEnabled = false;
  s.AutoPurgeIntervalDays = 30;
  return s;
}

Settings PurgeSettingsRepository::Get(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  auto row = db.QueryRow(
      "SELECT auto_purge_enabled, auto_purge_interval_days, last_purge_at, last_purge_merged, "
      "last_purge_articles_updated, enabled_at FROM purge_settings WHERE id = ?",
      {1});
  if (!row) return defaultPurgeSettings();
  // The reader hands out the columns in order, so the Next calls below must follow the SELECT list
  // exactly. A column added to one has to be added to the other at the same place.
  cols::Reader r(row->Values());
  Settings s;
  s.AutoPurgeEnabled = r.Next<bool>();
  s.AutoPurgeIntervalDays = r.Next<int>();
  s.LastPurgeAt = r.Next<std::optional<timeutil::Time>>();
  s.LastPurgeMerged = r.Next<int64_t>();
  s.LastPurgeArticlesUpdated = r.Next<int64_t>();
  s.EnabledAt = r.Next<std::optional<timeutil::Time>>();
  return s;
}

void PurgeSettingsRepository::Save(const Context& ctx, const Settings& s) {
  const sql::DB db = db_.WithContext(ctx);
  std::string query =
      "INSERT INTO purge_settings (id, auto_purge_enabled, auto_purge_interval_days, last_purge_at, "
      "last_purge_merged, last_purge_articles_updated, enabled_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
  // MySQL has its own form of the upsert; the other dialects use ON CONFLICT. A new column must be
  // added to the insert list and to both update lists, or a later Save on one dialect would leave
  // its old value.
  if (db.dialect() == sql::Dialect::kMySQL) {
    query +=
        " ON DUPLICATE KEY UPDATE auto_purge_enabled = VALUES(auto_purge_enabled), "
        "auto_purge_interval_days = VALUES(auto_purge_interval_days), last_purge_at = VALUES(last_purge_at), "
        "last_purge_merged = VALUES(last_purge_merged), "
        "last_purge_articles_updated = VALUES(last_purge_articles_updated), enabled_at = VALUES(enabled_at)";
  } else {
    query +=
        " ON CONFLICT (id) DO UPDATE SET auto_purge_enabled = excluded.auto_purge_enabled, "
        "auto_purge_interval_days = excluded.auto_purge_interval_days, last_purge_at = excluded.last_purge_at, "
        "last_purge_merged = excluded.last_purge_merged, "
        "last_purge_articles_updated = excluded.last_purge_articles_updated, enabled_at = excluded.enabled_at";
  }
  // The values follow the insert's column list, starting with the fixed id. An unset time is
  // written as NULL, so saving it also clears a time stored earlier.
  db.Exec(query, {1, s.AutoPurgeEnabled, s.AutoPurgeIntervalDays, cols::TimeOrNull(s.LastPurgeAt), s.LastPurgeMerged,
                  s.LastPurgeArticlesUpdated, cols::TimeOrNull(s.EnabledAt)});
}

void PurgeSettingsRepository::SaveLastRun(const Context& ctx, timeutil::Time at, int64_t merged,
                                          int64_t articlesUpdated) {
  const sql::DB db = db_.WithContext(ctx);
  auto res = db.Exec(
      "UPDATE purge_settings SET last_purge_at = ?, last_purge_merged = ?, last_purge_articles_updated = ? "
      "WHERE id = ?",
      {at, merged, articlesUpdated, 1});
  if (res.rows_affected > 0) return;
  Settings s = defaultPurgeSettings();
  s.LastPurgeAt = at;
  s.LastPurgeMerged = merged;
  s.LastPurgeArticlesUpdated = articlesUpdated;
  // Save is an upsert, so two first runs that both get here do not collide on id 1: the later one
  // overwrites the earlier.
  Save(ctx, s);
}

std::unique_ptr<PurgeSettingsRepository> NewPurgeSettingsRepository(const sql::DB& db) {
  return std::make_unique<PurgeSettingsRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
