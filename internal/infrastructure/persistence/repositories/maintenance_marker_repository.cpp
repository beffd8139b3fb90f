/*
 * Looks up and records finished tasks by name in migration_markers; a lookup counts matching rows,
 * and marking may be repeated without an error or a second row.
 */
#include "internal/infrastructure/persistence/repositories/maintenance_marker_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

using platform::context::Context;

bool MaintenanceMarkerRepository::Done(const Context& ctx, std::string_view task) {
  const sql::DB db = db_.WithContext(ctx);
  auto row = db.QueryRow("SELECT COUNT(*) FROM migration_markers WHERE name = ?", {task});
  return row && (*row)[0].As<int64_t>() > 0;
}

void MaintenanceMarkerRepository::MarkDone(const Context& ctx, std::string_view task, platform::timeutil::Time at) {
  const sql::DB db = db_.WithContext(ctx);
  std::string query = "INSERT INTO migration_markers (name, applied_at) VALUES (?, ?)";
  // MySQL has no ON CONFLICT clause, so there the name is assigned to itself, which changes
  // nothing. Both forms keep the first applied_at, and both need a unique key on name.
  query +=
      db.dialect() == sql::Dialect::kMySQL ? " ON DUPLICATE KEY UPDATE name = name" : " ON CONFLICT (name) DO NOTHING";
  db.Exec(query, {task, at});
}

std::unique_ptr<MaintenanceMarkerRepository> NewMaintenanceMarkerRepository(const sql::DB& db) {
  return std::make_unique<MaintenanceMarkerRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
