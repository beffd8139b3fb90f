#pragma once
// The activity log as administrators read it (a filtered, paged list that
// says whether each target still exists, a summary of a time range, a CSV
// download), its retention settings with the daily cleanup, the settings
// overview, and the hourly removal of personal data that has lost its
// purpose.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/apikey/apikey.h"
#include "internal/domain/article/errors.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/role/role.h"
#include "internal/domain/session/session.h"
#include "internal/domain/site/site.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/scheduler/scheduler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace date {
class time_zone;
}

namespace kestrune::infrastructure::useCases {

namespace audit = domain::audit;
using Clock = std::function<platform::timeutil::Time()>;

// The server's local time zone (the daily cleanup runs from 03:00 there);
// UTC (nullptr) when the system names none.
const date::time_zone* LocalZone();

// The query texts shared by the list, the summary and the export.
struct ActivityQuery {
  std::string Q;
  std::string Actor;
  std::string Category;
  std::string Outcome;
  std::string Security;
  std::string Range;
  std::string From;
  std::string To;
};

inline constexpr int kDefaultActivityPageSize = 25;
// The sizes a list page may have.
const std::vector<int>& ActivityPageSizes();

struct ActivityEntry {
  audit::Event Event;
  bool TargetExists = true;
};

struct ActivityList {
  std::vector<ActivityEntry> Items;
  int64_t Total = 0;
  int Page = 1;
  int Size = kDefaultActivityPageSize;
};

// ErrInvalidActivityFilter for a query outside the vocabulary.
audit::Filter buildActivityFilter(const ActivityQuery& query, platform::timeutil::Time now);
// Scope "own" of activity.view narrows the filter to the viewer (and refuses
// another actor with ErrOtherActorActivity); "all" leaves it; otherwise the
// missing-permission error.
void scopeFilterToViewer(audit::Filter& filter, uint32_t viewerID, const domain::role::GrantSet& grants);

class ListActivityUseCase {
 public:
  ListActivityUseCase(std::shared_ptr<audit::Repository> events, std::shared_ptr<domain::user::Repository> users,
                      std::shared_ptr<domain::article::Repository> articles,
                      std::shared_ptr<domain::image::Repository> images,
                      std::shared_ptr<domain::apikey::Repository> apiKeys,
                      std::shared_ptr<domain::site::Repository> sites,
                      std::shared_ptr<domain::author::Repository> authors, Clock now)
      : events_(std::move(events)),
        users_(std::move(users)),
        articles_(std::move(articles)),
        images_(std::move(images)),
        apiKeys_(std::move(apiKeys)),
        sites_(std::move(sites)),
        authors_(std::move(authors)),
        now_(std::move(now)) {}

  // Newest first. Page 0 is 1 and size 0 is 25; a negative page or another
  // size is ErrInvalidActivityFilter.
  ActivityList ListActivity(const platform::context::Context& ctx, uint32_t viewerID,
                            const domain::role::GrantSet& grants, const ActivityQuery& query, int page, int size);

 private:
  bool targetExists(const platform::context::Context& ctx, const audit::Target& target);

  std::shared_ptr<audit::Repository> events_;
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<domain::apikey::Repository> apiKeys_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::author::Repository> authors_;
  Clock now_;
};

class GetActivitySummaryUseCase {
 public:
  GetActivitySummaryUseCase(std::shared_ptr<audit::Repository> events, Clock now)
      : events_(std::move(events)), now_(std::move(now)) {}

  // Only the range, from and to count; never narrowed to a viewer.
  audit::Summary GetActivitySummary(const platform::context::Context& ctx, const ActivityQuery& query);

 private:
  std::shared_ptr<audit::Repository> events_;
  Clock now_;
};

inline constexpr int kExportPageSize = 500;

// One prepared download: the filter is fixed, the rows are read page by page
// while they are written.
class ActivityExport {
 public:
  // Both throw (or return an error) when the client has gone.
  using Write = std::function<platform::errors::Error(std::string_view)>;
  using Flush = std::function<platform::errors::Error()>;

  ActivityExport(std::shared_ptr<audit::Repository> events, audit::Filter filter)
      : events_(std::move(events)), filter_(std::move(filter)) {}

  // The header row, then every matching event newest first, flushed after
  // each page. The first write, flush or store error ends it and is
  // returned.
  platform::errors::Error WriteCSV(const platform::context::Context& ctx, const Write& write, const Flush& flush) const;

 private:
  std::shared_ptr<audit::Repository> events_;
  audit::Filter filter_;
};

class ExportActivityUseCase {
 public:
  ExportActivityUseCase(std::shared_ptr<audit::Repository> events, Clock now)
      : events_(std::move(events)), now_(std::move(now)) {}

  // The filter and the viewer's scope as for the list.
  ActivityExport Prepare(uint32_t viewerID, const domain::role::GrantSet& grants, const ActivityQuery& query);

 private:
  std::shared_ptr<audit::Repository> events_;
  Clock now_;
};

// The cells of one record: formula-looking texts get an apostrophe in front
// in the cells people type (actor, action, target, ip).
std::string guardCell(std::string_view cell);
// One CSV record with a line feed, quoted where needed.
std::string csvRecord(const std::vector<std::string>& cells);

class GetActivityRetentionUseCase {
 public:
  GetActivityRetentionUseCase(std::shared_ptr<audit::SettingsRepository> settings,
                              std::shared_ptr<audit::Repository> events, Clock now,
                              const date::time_zone* zone = LocalZone())
      : settings_(std::move(settings)), events_(std::move(events)), now_(std::move(now)), zone_(zone) {}

  // With the current size and the next cleanup filled.
  audit::Settings GetActivityRetention(const platform::context::Context& ctx);

 private:
  std::shared_ptr<audit::SettingsRepository> settings_;
  std::shared_ptr<audit::Repository> events_;
  Clock now_;
  const date::time_zone* zone_;
};

class UpdateActivityRetentionUseCase {
 public:
  UpdateActivityRetentionUseCase(std::shared_ptr<audit::SettingsRepository> settings,
                                 std::shared_ptr<audit::Repository> events, std::shared_ptr<audit::Recorder> recorder,
                                 Clock now, const date::time_zone* zone = LocalZone())
      : settings_(std::move(settings)),
        events_(std::move(events)),
        recorder_(std::move(recorder)),
        now_(std::move(now)),
        zone_(zone) {}

  // Days 0, 30, 90, 365 and GiB 0, 1, 5, 10, 25, 50; at least one given.
  // ErrInvalidRetentionPeriod otherwise. A change is recorded.
  audit::Settings UpdateActivityRetention(const platform::context::Context& ctx, std::optional<int> days,
                                          std::optional<int> maxGB);

 private:
  std::shared_ptr<audit::SettingsRepository> settings_;
  std::shared_ptr<audit::Repository> events_;
  std::shared_ptr<audit::Recorder> recorder_;
  Clock now_;
  const date::time_zone* zone_;
};

// The daily cleanup, looked at every hour by its runner.
class CleanupActivityUseCase final : public scheduler::CleanupJob {
 public:
  CleanupActivityUseCase(std::shared_ptr<audit::Repository> events, std::shared_ptr<audit::SettingsRepository> settings,
                         std::shared_ptr<audit::Recorder> recorder, const date::time_zone* zone = LocalZone())
      : events_(std::move(events)), settings_(std::move(settings)), recorder_(std::move(recorder)), zone_(zone) {}

  // Events one size-trimming step deletes.
  CleanupActivityUseCase& WithBatchSize(int64_t n) {
    batchSize_ = n;
    return *this;
  }

  // Ran is true when the day's cleanup was carried out (also when it removed
  // nothing). A failure part-way keeps what was deleted and saves nothing,
  // so the next tick repeats the cleanup.
  scheduler::CleanupTick Tick(platform::timeutil::Time now) override;

 private:
  std::shared_ptr<audit::Repository> events_;
  std::shared_ptr<audit::SettingsRepository> settings_;
  std::shared_ptr<audit::Recorder> recorder_;
  const date::time_zone* zone_;
  int64_t batchSize_ = 1000;
};

class GetSettingsUseCase {
 public:
  explicit GetSettingsUseCase(std::string version) : version_(std::move(version)) {}
  const std::string& Version() const { return version_; }

 private:
  std::string version_;
};

// Removes expired token revocations, accounts never verified a week past
// their code, and invitations a month past their expiry or acceptance.
class EnforceRetentionUseCase final : public scheduler::RetentionJob {
 public:
  EnforceRetentionUseCase(std::shared_ptr<domain::user::Repository> users,
                          std::shared_ptr<domain::invite::Repository> invites,
                          std::shared_ptr<domain::session::Repository> sessions)
      : users_(std::move(users)), invites_(std::move(invites)), sessions_(std::move(sessions)) {}

  // A failing step ends the pass with its error; the removals made stay.
  domain::retention::Result Tick(platform::timeutil::Time now) override;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::invite::Repository> invites_;
  std::shared_ptr<domain::session::Repository> sessions_;
};

}  // namespace kestrune::infrastructure::useCases
