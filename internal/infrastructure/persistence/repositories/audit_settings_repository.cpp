/*
 * Keeps the activity log's retention settings and last cleanup record in a single row with id 1.
 * Reading never creates the row: Get answers the defaults while it is missing. Both saves go
 * through update, which writes just their own columns, so saving the retention does not disturb
 * the cleanup record and the reverse. The first save inserts the row.
 */
#include "internal/infrastructure/persistence/repositories/audit_settings_repository.h"

#include <functional>
#include <vector>

#include "internal/infrastructure/persistence/models/rows.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace audit = domain::audit;
using platform::context::Context;
using platform::timeutil::Time;

std::unique_ptr<AuditSettingsRepository> NewAuditSettingsRepository(const sql::DB& db) {
  return std::make_unique<AuditSettingsRepository>(db);
}

namespace {

// Used both for reads without a row and for the inserted row, so the two agree.
constexpr int kDefaultRetentionDays = 90;

audit::Settings defaults() {
  audit::Settings s;
  s.RetentionDays = kDefaultRetentionDays;
  return s;
}

// Writes the columns into row 1; when there is no row yet, inserts one made
// from the defaults with applyValues' changes. MySQL connections count
// matched rows, so saving unchanged values still finds the row.
void update(const sql::DB& db, const std::vector<Assignment>& columns,
            const std::function<void(audit::Settings&)>& applyValues) {
  if (updateWhere(db, "audit_settings", columns, Conditions("id = ?", {1})) > 0) return;
  // No row matched: the columns the caller did not name take their defaults. A first
  // SaveLastCleanup thus stores 90 days.
  audit::Settings s = defaults();
  applyValues(s);
  models::AuditSettings row;
  // The key is set by hand, since Get and the update look for id 1.
  row.ID = 1;
  row.RetentionDays = s.RetentionDays;
  row.RetentionMaxGB = s.RetentionMaxGB;
  row.LastCleanupAt = s.LastCleanupAt;
  row.LastCleanupRemoved = s.LastCleanupRemoved;
  insertRowWithKey(db, "audit_settings", row);
}

}  // namespace

audit::Settings AuditSettingsRepository::Get(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  auto rows = queryRows<models::AuditSettings>(
      db, "SELECT " + selectColumns<models::AuditSettings>() + " FROM audit_settings WHERE id = ? ORDER BY id LIMIT 1",
      {1});
  if (rows.empty()) return defaults();
  audit::Settings s;
  s.RetentionDays = static_cast<int>(rows[0].RetentionDays);
  s.RetentionMaxGB = static_cast<int>(rows[0].RetentionMaxGB);
  s.LastCleanupAt = rows[0].LastCleanupAt;
  s.LastCleanupRemoved = rows[0].LastCleanupRemoved;
  return s;
}

void AuditSettingsRepository::SaveRetention(const Context& ctx, int days, int maxGB) {
  const sql::DB db = db_.WithContext(ctx);
  // The values are given twice, as columns for an existing row and as changes to the defaults for
  // a new one; both must name the same fields.
  update(db, {Set("retention_days", days), Set("retention_max_gb", maxGB)}, [&](audit::Settings& s) {
    s.RetentionDays = days;
    s.RetentionMaxGB = maxGB;
  });
}

void AuditSettingsRepository::SaveLastCleanup(const Context& ctx, Time at, int64_t removed) {
  const sql::DB db = db_.WithContext(ctx);
  update(db, {Set("last_cleanup_at", at), Set("last_cleanup_removed", removed)}, [&](audit::Settings& s) {
    s.LastCleanupAt = at;
    s.LastCleanupRemoved = removed;
  });
}

}  // namespace kestrune::infrastructure::persistence::repositories
