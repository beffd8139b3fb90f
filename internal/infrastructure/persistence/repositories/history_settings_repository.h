#pragma once
// The history settings: one row (id 1) of history_settings, written whole by
// every save.
#include <memory>
#include <utility>

#include "internal/domain/history/history.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class HistorySettingsRepository final : public domain::history::SettingsRepository {
 public:
  explicit HistorySettingsRepository(sql::DB db) : db_(std::move(db)) {}

  const sql::DB& db() const { return db_; }

  // Enabled, 90 days, 100 MB and no excluded types while no row exists.
  domain::history::Settings Get(const platform::context::Context& ctx) override;
  void Save(const platform::context::Context& ctx, const domain::history::Settings& settings) override;

 private:
  sql::DB db_;
};

std::unique_ptr<HistorySettingsRepository> NewHistorySettingsRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
