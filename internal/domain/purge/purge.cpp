/*
 * Works out when the automatic purge is next due and writes its settings as JSON. The due time
 * comes from the settings alone, not the clock, so it may already be past.
 */
#include "internal/domain/purge/purge.h"

namespace kestrune::domain::purge {

const errors::Error ErrInvalidPurgeInterval = errors::New("invalid purge interval");
const errors::Error ErrLibraryChanged = errors::New("the library changed since the fingerprint");
const errors::Error ErrPurgeRunning = errors::New("a purge is already running");

std::optional<timeutil::Time> Settings::NextPurgeAt() const {
  if (!AutoPurgeEnabled || !EnabledAt) return std::nullopt;
  timeutil::Time from = *EnabledAt;
  // A run from before the switching on is ignored: enabled 1 March, last run 20 February, 7 days
  // gives 8 March.
  if (LastPurgeAt && LastPurgeAt->After(from)) from = *LastPurgeAt;
  return from.AddDate(0, 0, AutoPurgeIntervalDays);
}

void Settings::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("auto_purge_enabled", AutoPurgeEnabled);
  w.Field("auto_purge_interval_days", AutoPurgeIntervalDays);
  w.Field("last_purge_at", LastPurgeAt);
  w.Field("last_purge_merged", static_cast<long long>(LastPurgeMerged));
  w.Field("last_purge_articles_updated", static_cast<long long>(LastPurgeArticlesUpdated));
  w.Field("enabled_at", EnabledAt);
  w.EndObject();
}

}  // namespace kestrune::domain::purge
