#pragma once
// The duplicate purge: every group of images sharing one content hash that
// something uses is merged into the image each group keeps. Planned alike
// for a preview that changes nothing, a run on request (optionally bound to
// a previewed fingerprint) and the automatic run the hourly job starts when
// the settings say it is due. One run at a time per process.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/purge/purge.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/scheduler/scheduler.h"
#include "internal/infrastructure/useCases/MergeMediaUseCase.h"
#include "internal/infrastructure/useCases/entryMedia.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

struct purgeGroup {
  domain::image::Image kept;
  int64_t keptUsage = 0;
  std::vector<uint32_t> mergedIds;  // ascending
};

struct purgePlan {
  std::vector<purgeGroup> groups;  // ascending by the kept image's id
  int64_t copies = 0;
  int64_t articles = 0;  // distinct articles using at least one copy
  // SHA-256 of "<kept>:<copy>,<copy>;" over the groups, 64 hex digits.
  std::string fingerprint;
  entryMediaIndex index;
};

// The text the fingerprint hashes, for the given groups in order.
std::string fingerprintOf(const std::vector<purgeGroup>& groups);

class purgePlanner {
 public:
  purgePlanner(std::shared_ptr<domain::image::Repository> images, std::shared_ptr<domain::article::Repository> articles,
               std::shared_ptr<domain::site::Repository> sites, std::shared_ptr<domain::author::Repository> authors,
               entryMediaScanner entries)
      : imageRepository_(std::move(images)),
        articleRepository_(std::move(articles)),
        sites_(std::move(sites)),
        authors_(std::move(authors)),
        entries_(std::move(entries)) {}

  purgePlan plan(const platform::context::Context& ctx) const;

 private:
  std::shared_ptr<domain::image::Repository> imageRepository_;
  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::author::Repository> authors_;
  entryMediaScanner entries_;
};

struct PurgePreviewGroup {
  uint32_t KeepID = 0;
  std::string Filename;
  std::string URL;
  int64_t UsedIn = 0;
  int64_t Merged = 0;
};

struct PurgePreview {
  int64_t Groups = 0;
  int64_t Copies = 0;
  int64_t Articles = 0;
  std::vector<PurgePreviewGroup> List;  // the first groups, at most kPurgePreviewListed
  int64_t More = 0;
  std::string Fingerprint;
};

inline constexpr size_t kPurgePreviewListed = 5;

class PreviewPurgeUseCase {
 public:
  explicit PreviewPurgeUseCase(purgePlanner planner) : planner_(std::move(planner)) {}
  PurgePreview Preview(const platform::context::Context& ctx) const;

 private:
  purgePlanner planner_;
};

// What the hourly job runs.
class PurgeRunner {
 public:
  virtual ~PurgeRunner() = default;
  virtual domain::purge::RunResult Execute(const platform::context::Context& ctx,
                                           const std::optional<std::string>& fingerprint) = 0;
};

class RunPurgeUseCase final : public PurgeRunner {
 public:
  RunPurgeUseCase(purgePlanner planner, std::shared_ptr<MergeMediaUseCase> merge,
                  std::shared_ptr<domain::purge::Repository> settings, std::function<platform::timeutil::Time()> now,
                  std::shared_ptr<domain::audit::Recorder> recorder)
      : planner_(std::move(planner)),
        merge_(std::move(merge)),
        repository_(std::move(settings)),
        now_(std::move(now)),
        recorder_(std::move(recorder)) {}

  // The run on request, with its "media.purge" event.
  domain::purge::RunResult Run(const platform::context::Context& ctx, const std::optional<std::string>& fingerprint);
  // The run itself: ErrPurgeRunning at once while another run holds the
  // guard; ErrLibraryChanged (nothing merged) when a fingerprint is given
  // and the plan's differs. A failed group is counted, never an error.
  domain::purge::RunResult Execute(const platform::context::Context& ctx,
                                   const std::optional<std::string>& fingerprint) override;

 private:
  purgePlanner planner_;
  std::shared_ptr<MergeMediaUseCase> merge_;
  std::shared_ptr<domain::purge::Repository> repository_;
  std::function<platform::timeutil::Time()> now_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  // Only ever tried: a second caller fails instead of waiting.
  std::mutex guard_;
};

// The job of the "automatic purge" runner.
class PurgeSchedulerUseCase final : public scheduler::Job {
 public:
  PurgeSchedulerUseCase(std::shared_ptr<domain::purge::Repository> settings, std::shared_ptr<PurgeRunner> runner,
                        std::shared_ptr<domain::audit::Recorder> recorder)
      : repository_(std::move(settings)), runner_(std::move(runner)), recorder_(std::move(recorder)) {}

  scheduler::PurgeTick Tick(const platform::context::Context& ctx, platform::timeutil::Time now) override;

 private:
  void recordFailedRun(const platform::errors::Error& err);

  std::shared_ptr<domain::purge::Repository> repository_;
  std::shared_ptr<PurgeRunner> runner_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class UpdatePurgeSettingsUseCase {
 public:
  UpdatePurgeSettingsUseCase(std::shared_ptr<domain::purge::Repository> settings,
                             std::function<platform::timeutil::Time()> now)
      : repository_(std::move(settings)), now_(std::move(now)) {}

  // ErrInvalidPurgeInterval for an interval outside 1 to 365; an absent
  // value stays as stored.
  domain::purge::Settings Update(const platform::context::Context& ctx, std::optional<bool> enabled,
                                 std::optional<int64_t> intervalDays);

 private:
  std::shared_ptr<domain::purge::Repository> repository_;
  std::function<platform::timeutil::Time()> now_;
};

class GetPurgeSettingsUseCase {
 public:
  explicit GetPurgeSettingsUseCase(std::shared_ptr<domain::purge::Repository> settings)
      : repository_(std::move(settings)) {}
  domain::purge::Settings Get(const platform::context::Context& ctx) const { return repository_->Get(ctx); }

 private:
  std::shared_ptr<domain::purge::Repository> repository_;
};

}  // namespace kestrune::infrastructure::useCases
