#pragma once
// The activity recorder: the one way every use case writes an activity event.
// It completes the event from the request's origin, stamps the time, cuts
// over-long names, validates, stores and then tells its listeners, all on
// the caller's thread. Recording is best effort: whatever goes wrong is
// logged and never reaches the caller, whose change has already happened.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::auditing {

namespace audit = domain::audit;
namespace context = platform::context;
namespace timeutil = platform::timeutil;

// Names longer than this many code points are cut.
inline constexpr size_t kMaxNameRunes = 255;

class Recorder final : public audit::Recorder {
 public:
  using Clock = std::function<timeutil::Time()>;
  using Logger = std::function<void(std::string_view)>;

  // Without a logger the process logger is used.
  Recorder(std::shared_ptr<audit::Repository> repository, Clock now, Logger logger = {});

  // Never throws. The event is stored and the listeners told under a context
  // with the request's values but not its cancellation
  // (domain::transaction::AfterCommit).
  void Record(const context::Context& request, audit::Event event) override;

  // Appends listeners, keeping their order. Only during start-up: the list is
  // read without a lock afterwards.
  void Subscribe(std::vector<std::shared_ptr<audit::Listener>> listeners);

 private:
  void complete(const context::Context& ctx, audit::Event& event) const;
  void notifyOne(audit::Listener& listener, const context::Context& ctx, const audit::Event& event) const;
  // Logs a write that failed past its own error handling; never throws.
  void panicked(const audit::Event& event, const std::string& fault) const;

  std::shared_ptr<audit::Repository> repository_;
  Clock now_;
  Logger logger_;
  std::vector<std::shared_ptr<audit::Listener>> listeners_;
};

// The first n code points of s, every invalid byte replaced by U+FFFD.
std::string cutRunes(std::string_view s, size_t n);

}  // namespace kestrune::infrastructure::auditing
