#pragma once
// The settings and the last outcome of the automatic duplicate purge, one
// row (id 1) that the first write creates.
#include <cstdint>
#include <memory>

#include "internal/domain/purge/purge.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class PurgeSettingsRepository final : public domain::purge::Repository {
 public:
  explicit PurgeSettingsRepository(sql::DB db) : db_(std::move(db)) {}

  // Without a row: off, every 30 days, no runs; nothing is written.
  domain::purge::Settings Get(const platform::context::Context& ctx) override;
  // Writes all six values, the last run's included.
  void Save(const platform::context::Context& ctx, const domain::purge::Settings& settings) override;
  // Changes only the last run's columns; creates the row (off, 30 days) when
  // there is none yet.
  void SaveLastRun(const platform::context::Context& ctx, platform::timeutil::Time at, int64_t merged,
                   int64_t articlesUpdated) override;

 private:
  sql::DB db_;
};

std::unique_ptr<PurgeSettingsRepository> NewPurgeSettingsRepository(const sql::DB& db);

// The settings a database without the row answers with.
domain::purge::Settings defaultPurgeSettings();

}  // namespace kestrune::infrastructure::persistence::repositories
