#pragma once
// The version history of articles and entries on history_versions: numbered
// snapshots per subject (kind and id), read one at a time or by page,
// deleted by subject, content type, age or count from the oldest, with
// count and size totals for the cleanup and the settings page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/history/history.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class HistoryVersionRepository final : public domain::history::Repository {
 public:
  explicit HistoryVersionRepository(sql::DB db) : db_(std::move(db)) {}

  const sql::DB& db() const { return db_; }

  domain::history::Version Append(const platform::context::Context& ctx,
                                  const domain::history::Version& version) override;
  int64_t DeleteAll(const platform::context::Context& ctx) override;
  int64_t DeleteContentType(const platform::context::Context& ctx, std::string_view contentTypeKey) override;
  int64_t DeleteOlderThan(const platform::context::Context& ctx, platform::timeutil::Time cutoff) override;
  int64_t DeleteOldest(const platform::context::Context& ctx, int64_t count) override;
  int64_t DeleteSubject(const platform::context::Context& ctx, const domain::history::Subject& subject) override;
  domain::history::Version Get(const platform::context::Context& ctx, const domain::history::Subject& subject,
                               uint32_t number) override;
  std::optional<domain::history::Version> Latest(const platform::context::Context& ctx,
                                                 const domain::history::Subject& subject) override;
  domain::history::Page List(const platform::context::Context& ctx, const domain::history::Subject& subject,
                             const domain::history::Paging& paging) override;
  domain::history::Stats Stats(const platform::context::Context& ctx) override;
  std::vector<domain::history::TypeStats> StatsByType(const platform::context::Context& ctx) override;

 private:
  sql::DB db_;
};

std::unique_ptr<HistoryVersionRepository> NewHistoryVersionRepository(const sql::DB& db);

// How many times Append tries when another append took its number.
inline constexpr int kHistoryAppendAttempts = 3;

}  // namespace kestrune::infrastructure::persistence::repositories
