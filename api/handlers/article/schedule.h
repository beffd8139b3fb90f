#pragma once
// The publication schedule of one version: set or move it, cancel it, and
// publish a version whose schedule the publishing run gave up. A schedule
// that changed since the caller read it is the one JSON error body of the
// article routes: 409 with the schedule as it now stands.
#include <memory>

#include "api/handlers/article/article.h"
#include "internal/infrastructure/useCases/ScheduleArticleUseCase.h"

namespace kestrune::api::handlers::article {

struct ScheduleHandler {
  std::shared_ptr<useCases::ScheduleArticleUseCase> scheduleUseCase;
  std::shared_ptr<useCases::CancelScheduleUseCase> cancelUseCase;
  std::shared_ptr<useCases::RetryScheduleUseCase> retryUseCase;
  std::shared_ptr<useCases::DescribeArticleUseCase> describeUseCase;

  // PATCH /{id}/schedule: 200 with the version.
  void PatchSchedule(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{id}/schedule: 204, also for a version without schedule.
  void DeleteSchedule(http::ResponseWriter& w, http::Request& r) const;
  // POST /{id}/schedule/retry: 200 with the published version.
  void RetrySchedule(http::ResponseWriter& w, http::Request& r) const;
};

// The 409 JSON answer when err holds a ScheduleChangedError; false, with
// nothing written, otherwise.
bool writeScheduleConflict(http::ResponseWriter& w, const platform::errors::Error& err);
// writeScheduleConflict, else the article error answers.
void writeScheduleError(http::ResponseWriter& w, const platform::errors::Error& err);

}  // namespace kestrune::api::handlers::article
