#pragma once
// Which one-time maintenance tasks have been done, as named rows of
// migration_markers (the migration keeps its own one-shot steps there too).
#include <memory>
#include <string_view>

#include "internal/domain/maintenance/maintenance.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class MaintenanceMarkerRepository final : public domain::maintenance::Marker {
 public:
  explicit MaintenanceMarkerRepository(sql::DB db) : db_(std::move(db)) {}

  bool Done(const platform::context::Context& ctx, std::string_view task) override;
  // The first time stays when a task is marked again.
  void MarkDone(const platform::context::Context& ctx, std::string_view task, platform::timeutil::Time at) override;

 private:
  sql::DB db_;
};

std::unique_ptr<MaintenanceMarkerRepository> NewMaintenanceMarkerRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
