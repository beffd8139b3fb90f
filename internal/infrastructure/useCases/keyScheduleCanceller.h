#pragma once
// Cancels the pending publication schedules that were set through API keys:
// revoking a key, or resetting its owner's password, must not leave
// publications behind that a program queued with the key. Each schedule is
// cleared only if it is still the one read, so a schedule rewritten meanwhile
// survives; every cleared one is recorded as "article.schedule_cancel".
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

class keyScheduleCanceller {
 public:
  keyScheduleCanceller(std::shared_ptr<domain::article::ScheduleStore> schedules,
                       std::shared_ptr<domain::audit::Recorder> recorder)
      : schedules_(std::move(schedules)), recorder_(std::move(recorder)) {}

  using Adjust = std::function<void(domain::audit::Event&)>;

  // The first store error ends the run and is thrown; the schedules cleared
  // before it stay cleared and recorded. adjust, when given, changes each
  // event before it is recorded.
  void cancel(const platform::context::Context& ctx, const std::vector<uint32_t>& apiKeyIDs,
              const Adjust& adjust = nullptr) const;

 private:
  std::shared_ptr<domain::article::ScheduleStore> schedules_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

// The activity change of a schedule: field "publish_at" from the old
// publication instant to the new one, the empty text standing for none.
domain::audit::Change scheduleChange(const std::optional<domain::article::Schedule>& before,
                                     const std::optional<domain::article::Schedule>& after);
// PublishAt in UTC, RFC 3339 with a fraction only when there is one; empty
// without a schedule.
std::string scheduleInstant(const std::optional<domain::article::Schedule>& s);

}  // namespace kestrune::infrastructure::useCases
