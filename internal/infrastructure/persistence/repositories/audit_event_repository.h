#pragma once
// The activity log on the table audit_events: appending the events the
// recorder completes, the filtered and paged list, the summary of a window
// with its seven-point series, the size estimate, the deletions of the
// cleanup and the anonymising of a deleted account's events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class AuditEventRepository final : public domain::audit::Repository {
 public:
  explicit AuditEventRepository(sql::DB db) : db_(std::move(db)) {}

  const sql::DB& db() const { return db_; }

  void AnonymiseUser(const platform::context::Context& ctx, uint32_t userID, std::optional<uint32_t> authorID,
                     std::string_view replacementName) override;
  domain::audit::Event Append(const platform::context::Context& ctx, const domain::audit::Event& event) override;
  int64_t DeleteOlderThan(const platform::context::Context& ctx, platform::timeutil::Time cutoff) override;
  int64_t DeleteOldest(const platform::context::Context& ctx, int64_t limit, platform::timeutil::Time cutoff) override;
  domain::audit::Page List(const platform::context::Context& ctx, const domain::audit::Filter& filter) override;
  int64_t SizeBytes(const platform::context::Context& ctx) override;
  domain::audit::Summary Summary(const platform::context::Context& ctx,
                                 const domain::audit::SummaryQuery& query) override;

 private:
  sql::DB db_;
};

std::unique_ptr<AuditEventRepository> NewAuditEventRepository(const sql::DB& db);

// The seven buckets of a summary window: steps of (to - from) / 7 whole
// nanoseconds from `from`, the last one ending at `to`; none when the step is
// not positive.
std::vector<std::pair<platform::timeutil::Time, platform::timeutil::Time>> seriesBuckets(platform::timeutil::Time from,
                                                                                         platform::timeutil::Time to);

}  // namespace kestrune::infrastructure::persistence::repositories
