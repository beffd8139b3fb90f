#pragma once
// The variant usage tracker: public image requests note which cached variant
// file they served and which requests were refused, in memory only; the
// tracker writes both to the database in one batch every 30 seconds, as soon
// as 500 distinct files are pending, when asked, and once more when it stops.
// So a request never waits for the database, and a thousand requests for one
// file between two flushes cost one row update.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/domain/image/variant.h"
#include "internal/infrastructure/scheduler/channel.h"
#include "internal/infrastructure/scheduler/timers.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::usage {

namespace image = domain::image;
namespace timeutil = platform::timeutil;

class Tracker final : public image::VariantUsageTracker {
 public:
  // How often pending data is written, and how many distinct files may wait
  // before a flush is started early.
  static constexpr timeutil::Duration kInterval = std::chrono::seconds(30);
  static constexpr size_t kKeyLimit = 500;

  // timers drives the flush interval and gives the time of every hit; the
  // system's when null.
  explicit Tracker(std::shared_ptr<image::VariantUsageRepository> repository,
                   std::shared_ptr<scheduler::Timers> timers = nullptr);

  void RecordHit(std::string_view variantName, std::string_view sourceName) override;
  void RecordRejection() override;
  // Writes everything pending as one batch; on failure the data is kept for
  // the next flush and the error thrown.
  void Flush(const platform::context::Context& ctx) override;
  // Flushes on every tick and early wake-up until ctx ends, then once more.
  void Run(const platform::context::Context& ctx);

 private:
  using hitKey = std::pair<std::string, std::string>;  // variant, source
  void putBack(std::map<hitKey, timeutil::Time> hits, std::map<timeutil::Time, int> rejections);

  std::shared_ptr<image::VariantUsageRepository> repository_;
  std::shared_ptr<scheduler::Timers> timers_;
  std::mutex flushing_;
  std::mutex pending_;
  std::map<hitKey, timeutil::Time> hits_;
  std::map<timeutil::Time, int> rejections_;
  std::shared_ptr<scheduler::TimeChannel> wake_ = std::make_shared<scheduler::TimeChannel>();
};

}  // namespace kestrune::infrastructure::usage
