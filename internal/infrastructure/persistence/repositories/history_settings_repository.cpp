/*
 * Loads and stores the history settings as the single row with id 1. Get answers built-in defaults
 * while that row is absent and does not write them. Save maps the whole settings object to a row
 * and runs one insert-or-overwrite statement, so it needs no prior read.
 */
#include "internal/infrastructure/persistence/repositories/history_settings_repository.h"

#include <string>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace history = domain::history;
using platform::context::Context;

std::unique_ptr<HistorySettingsRepository> NewHistorySettingsRepository(const sql::DB& db) {
  return std::make_unique<HistorySettingsRepository>(db);
}

namespace {

// These values are not stored, so changing them changes the answer for any store that has no saved
// row.
history::Settings defaults() {
  history::Settings s;
  s.Enabled = true;
  s.RetentionDays = 90;
  s.MaxMB = 100;
  return s;
}

// INSERT of every column of row 1 that overwrites the row when it exists.
std::string upsertStatement(sql::Dialect dialect) {
  const auto& codec = models::Codec<models::HistorySettings>();
  std::string marks, updates;
  for (const auto& column : codec.Columns()) {
    marks += marks.empty() ? "?" : ", ?";
    // The id has a placeholder among the inserted values but is not updated, being the key on
    // which the conflict arises.
    if (column == "id") continue;
    if (!updates.empty()) updates += ", ";
    // MySQL names the value that was to be inserted VALUES(column); the other branch uses
    // excluded.column.
    updates += column + (dialect == sql::Dialect::kMySQL ? " = VALUES(" + column + ")" : " = excluded." + column);
  }
  std::string out = "INSERT INTO history_settings (" + codec.SelectList() + ") VALUES (" + marks + ")";
  if (dialect == sql::Dialect::kMySQL) return out + " ON DUPLICATE KEY UPDATE " + updates;
  return out + " ON CONFLICT (id) DO UPDATE SET " + updates;
}

}  // namespace

history::Settings HistorySettingsRepository::Get(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  auto rows = queryRows<models::HistorySettings>(
      db,
      "SELECT " + selectColumns<models::HistorySettings>() + " FROM history_settings WHERE id = ? ORDER BY id LIMIT 1",
      {1});
  if (rows.empty()) return defaults();
  return mappers::HistorySettingsToDomain(rows.front());
}

void HistorySettingsRepository::Save(const Context& ctx, const history::Settings& settings) {
  const sql::DB db = db_.WithContext(ctx);
  models::HistorySettings row = mappers::HistorySettingsToModel(settings);
  // Set after the mapping, so every save meets the same row.
  row.ID = 1;
  db.Exec(upsertStatement(db.dialect()), models::Codec<models::HistorySettings>().Values(row));
}

}  // namespace kestrune::infrastructure::persistence::repositories
