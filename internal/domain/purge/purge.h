#pragma once
// Settings and results of the automatic duplicate-media purge.
#include <cstdint>
#include <optional>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::purge {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

// The store answers disabled with an interval of 30 days when nothing is
// stored; the settings update accepts intervals of 1 to 365 days.
struct Settings {
  bool AutoPurgeEnabled = false;
  int AutoPurgeIntervalDays = 0;
  std::optional<timeutil::Time> LastPurgeAt;
  int64_t LastPurgeMerged = 0;
  int64_t LastPurgeArticlesUpdated = 0;
  // When the automatic purge was last switched on.
  std::optional<timeutil::Time> EnabledAt;

  // The interval in calendar days after the later of the switching on and
  // the last run; absent while the automatic purge is off.
  std::optional<timeutil::Time> NextPurgeAt() const;

  void WriteJSON(json::Writer& w) const;
};

// Counts of one purge run.
struct RunResult {
  int64_t GroupsTotal = 0;
  int64_t GroupsPurged = 0;
  int64_t Merged = 0;
  int64_t ArticlesUpdated = 0;
  int64_t SitesUpdated = 0;
  int64_t AuthorsUpdated = 0;
  int64_t FailedGroups = 0;
};

extern const errors::Error ErrInvalidPurgeInterval;
extern const errors::Error ErrLibraryChanged;
extern const errors::Error ErrPurgeRunning;

// The purge settings store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Settings Get(const context::Context& ctx) = 0;
  virtual void Save(const context::Context& ctx, const Settings& settings) = 0;
  // Stores the last run, creating the settings row (disabled, 30 days) when
  // there is none yet.
  virtual void SaveLastRun(const context::Context& ctx, timeutil::Time at, int64_t merged, int64_t articlesUpdated) = 0;
};

}  // namespace kestrune::domain::purge
