#pragma once
// Publication schedules on request: set or move the schedule of one offline
// version, schedule several versions of a story for one instant, cancel a
// schedule and publish a version whose schedule the publishing run gave up.
// Nothing here takes a lock or opens a transaction: every write of the
// schedule columns names what the writer last saw, and a write that finds
// something else reads the version again and decides anew, so requests and
// the publishing run of any number of processes can act on one schedule at
// once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/location.h"
#include "internal/domain/site/site.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

using ScheduleClock = std::function<platform::timeutil::Time()>;

struct ScheduleArticleCommand {
  uint32_t ID = 0;
  domain::access::ContentCaller Caller;
  // As sent: an instant with its own offset, or a wall clock of the site.
  std::string PublishAt;
  // The publication instant the caller last saw; Set without a Value for a
  // caller that saw no schedule.
  domain::article::Nullable<platform::timeutil::Time> IfPublishAt;
  domain::article::BodyFormat Format;
};

struct ScheduleStoryVersionResult {
  uint32_t ArticleID = 0;
  std::string Lang;
  // The stored schedule when the version was scheduled.
  std::optional<domain::article::Schedule> Schedule;
  // Why it was not; nil when it was.
  platform::errors::Error Err;
};

struct ScheduleStoryResult {
  uint32_t StoryID = 0;
  platform::timeutil::Time PublishAt;
  std::vector<ScheduleStoryVersionResult> Results;
};

// Writes the schedule of one version of a story for an instant the story
// request has already resolved.
class ScheduleStoryWriter {
 public:
  virtual ~ScheduleStoryWriter() = default;
  virtual domain::article::Article ScheduleAt(const platform::context::Context& ctx, uint32_t id,
                                              const domain::access::ContentCaller& caller,
                                              platform::timeutil::Time publishAt) = 0;
};

// The version the caller may publish: MissingPermissionError for
// "content.publish", ErrArticleNotFound for an offline version it may not
// read.
domain::article::Article loadPublishable(const platform::context::Context& ctx, domain::article::Repository& articles,
                                         uint32_t id, const domain::access::ContentCaller& caller);

// The time zone of the site; UTC for a site that is gone or whose zone
// cannot be loaded.
domain::site::Location siteLocation(const platform::context::Context& ctx, domain::site::Repository& sites,
                                    uint32_t siteID);

class ScheduleArticleUseCase final : public ScheduleStoryWriter {
 public:
  ScheduleArticleUseCase(std::shared_ptr<domain::article::Repository> articles,
                         std::shared_ptr<domain::article::BodyRenderer> bodyRenderer,
                         std::shared_ptr<domain::audit::Recorder> recorder,
                         std::shared_ptr<domain::site::Repository> sites,
                         std::shared_ptr<domain::localization::Repository> localizations, ScheduleClock now)
      : articles_(std::move(articles)),
        bodyRenderer_(std::move(bodyRenderer)),
        recorder_(std::move(recorder)),
        sites_(std::move(sites)),
        localizations_(std::move(localizations)),
        now_(std::move(now)) {}

  // The version as stored after the write, its body rendered in Format.
  domain::article::Article Schedule(const platform::context::Context& ctx, const ScheduleArticleCommand& cmd);
  // Neither parses nor checks the instant, and gives the body as stored.
  domain::article::Article ScheduleAt(const platform::context::Context& ctx, uint32_t id,
                                      const domain::access::ContentCaller& caller,
                                      platform::timeutil::Time publishAt) override;

  static constexpr int kSwapAttempts = 3;

 private:
  domain::article::Article loadSchedulable(const platform::context::Context& ctx, uint32_t id,
                                           const domain::access::ContentCaller& caller);
  domain::article::Article write(const platform::context::Context& ctx, const domain::article::Article& version,
                                 const domain::access::ContentCaller& caller,
                                 const domain::article::Nullable<platform::timeutil::Time>& ifPublishAt,
                                 platform::timeutil::Time publishAt);

  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::localization::Repository> localizations_;
  ScheduleClock now_;
};

class ScheduleStoryUseCase {
 public:
  ScheduleStoryUseCase(std::shared_ptr<domain::article::Repository> articles,
                       std::shared_ptr<ScheduleStoryWriter> schedule, std::shared_ptr<domain::site::Repository> sites,
                       ScheduleClock now)
      : articles_(std::move(articles)),
        schedule_(std::move(schedule)),
        sites_(std::move(sites)),
        now_(std::move(now)) {}

  // One result per id, in the order given; a version's refusal is its
  // result, never the request's. The request itself fails (and schedules
  // nothing) for a selection that is empty, names a version of another
  // story or spans two sites, and for a time that is invalid or not in the
  // future.
  ScheduleStoryResult ScheduleStory(const platform::context::Context& ctx, uint32_t storyID,
                                    const domain::access::ContentCaller& caller, const std::string& publishAt,
                                    const std::vector<uint32_t>& ids);

 private:
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<ScheduleStoryWriter> schedule_;
  std::shared_ptr<domain::site::Repository> sites_;
  ScheduleClock now_;
};

class CancelScheduleUseCase {
 public:
  CancelScheduleUseCase(std::shared_ptr<domain::article::Repository> articles,
                        std::shared_ptr<domain::audit::Recorder> recorder)
      : articles_(std::move(articles)), recorder_(std::move(recorder)) {}

  // A version without schedule is a success; a schedule that has run is
  // ErrSchedulerAlreadyPublished.
  void Cancel(const platform::context::Context& ctx, uint32_t id, const domain::access::ContentCaller& caller);

 private:
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class RetryScheduleUseCase {
 public:
  RetryScheduleUseCase(std::shared_ptr<domain::article::Repository> articles,
                       std::shared_ptr<domain::article::BodyRenderer> bodyRenderer,
                       std::shared_ptr<domain::audit::Recorder> recorder,
                       std::shared_ptr<domain::localization::Repository> localizations, ScheduleClock now)
      : articles_(std::move(articles)),
        bodyRenderer_(std::move(bodyRenderer)),
        recorder_(std::move(recorder)),
        localizations_(std::move(localizations)),
        now_(std::move(now)) {}

  // Publishes an offline version with a failed schedule at once, clearing
  // the schedule; one attempt only.
  domain::article::Article Retry(const platform::context::Context& ctx, uint32_t id,
                                 const domain::access::ContentCaller& caller,
                                 const domain::article::BodyFormat& format);

 private:
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<domain::localization::Repository> localizations_;
  ScheduleClock now_;
};

}  // namespace kestrune::infrastructure::useCases
