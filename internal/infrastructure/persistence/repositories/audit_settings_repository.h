#pragma once
// The retention settings of the activity log and the record of its last
// cleanup: one row (id 1) of audit_settings, created by the first save.
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class AuditSettingsRepository final : public domain::audit::SettingsRepository {
 public:
  explicit AuditSettingsRepository(sql::DB db) : db_(std::move(db)) {}

  const sql::DB& db() const { return db_; }

  // 90 days, no size limit and no cleanup while no row exists.
  domain::audit::Settings Get(const platform::context::Context& ctx) override;
  void SaveLastCleanup(const platform::context::Context& ctx, platform::timeutil::Time at, int64_t removed) override;
  void SaveRetention(const platform::context::Context& ctx, int days, int maxGB) override;

 private:
  sql::DB db_;
};

std::unique_ptr<AuditSettingsRepository> NewAuditSettingsRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
