#include "internal/infrastructure/persistence/repositories/maintenance_marker_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

using platform::context::Context;

bool MaintenanceMarkerRepository::Done(const Context&, std::string_view task) {
  auto row = db_.QueryRow("SELECT COUNT(*) FROM migration_markers WHERE name = ?", {task});
  return row && (*row)[0].As<int64_t>() > 0;
}

void MaintenanceMarkerRepository::MarkDone(const Context&, std::string_view task, platform::timeutil::Time at) {
  std::string query = "INSERT INTO migration_markers (name, applied_at) VALUES (?, ?)";
  query +=
      db_.dialect() == sql::Dialect::kMySQL ? " ON DUPLICATE KEY UPDATE name = name" : " ON CONFLICT (name) DO NOTHING";
  db_.Exec(query, {task, at});
}

std::unique_ptr<MaintenanceMarkerRepository> NewMaintenanceMarkerRepository(const sql::DB& db) {
  return std::make_unique<MaintenanceMarkerRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
