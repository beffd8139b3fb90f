#pragma once
// The scheduled publishing run: publishes the offline versions whose pending
// schedule has come due, or gives the schedule up with a reason code when
// the version may no longer be published. It acts without a request, so it
// re-establishes the schedule writer's identity and current permissions for
// every version and records its events as the system.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/domain/apikey/apikey.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/scheduler/scheduler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

// Every failure but a storage error: language disabled, slug taken.
void ensurePublishable(const platform::context::Context& ctx, domain::article::SlugChecker& slugs,
                       domain::localization::Repository& localizations, const domain::article::Article& version);

class ArticleSchedulerUseCase final : public scheduler::ArticleJob {
 public:
  ArticleSchedulerUseCase(std::shared_ptr<domain::article::ScheduleQueue> articles,
                          std::shared_ptr<domain::user::Repository> users,
                          std::shared_ptr<domain::role::Repository> roles,
                          std::shared_ptr<domain::localization::Repository> localizations,
                          std::shared_ptr<domain::audit::Recorder> recorder,
                          std::shared_ptr<domain::apikey::Repository> apiKeys)
      : articles_(std::move(articles)),
        users_(std::move(users)),
        roles_(std::move(roles)),
        localizations_(std::move(localizations)),
        recorder_(std::move(recorder)),
        apiKeys_(std::move(apiKeys)) {}

  // Due versions in batches of 100 on a (publish instant, id) cursor. Every
  // error met is joined and thrown once the run is over, which the runner
  // logs in place of the counts. ctx is looked at before each batch only: a
  // batch begun when ctx ends (the server stopping) is finished.
  domain::article::ScheduleRunResult Tick(const platform::context::Context& ctx, platform::timeutil::Time now) override;

  static constexpr int64_t kBatchSize = 100;

 private:
  enum class Outcome { None, Published, Failed };
  Outcome run(const platform::context::Context& ctx, const domain::article::Article& version,
              platform::timeutil::Time now, platform::errors::Error& err);
  void check(const platform::context::Context& ctx, const domain::article::Article& version);
  bool fail(const platform::context::Context& ctx, const domain::article::Article& version, std::string_view reason,
            platform::timeutil::Time now, platform::errors::Error& err);
  domain::audit::Event schedulerEvent(const domain::article::Article& version, platform::timeutil::Time now) const;

  std::shared_ptr<domain::article::ScheduleQueue> articles_;
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::role::Repository> roles_;
  std::shared_ptr<domain::localization::Repository> localizations_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<domain::apikey::Repository> apiKeys_;
};

}  // namespace kestrune::infrastructure::useCases
