#pragma once
// Markers of one-off maintenance tasks.
#include <string_view>

#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::maintenance {

namespace context = platform::context;
namespace timeutil = platform::timeutil;

// Implemented by the data-access layer.
class Marker {
 public:
  virtual ~Marker() = default;
  virtual bool Done(const context::Context& ctx, std::string_view task) = 0;
  // Marking a task twice is not an error.
  virtual void MarkDone(const context::Context& ctx, std::string_view task, timeutil::Time at) = 0;
};

}  // namespace kestrune::domain::maintenance
