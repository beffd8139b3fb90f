#pragma once
// Time zones by IANA name, read from the operating system's time-zone
// database. A name is only ever looked up in the database's list of zones,
// never turned into a path of its own, and "UTC" is always available, even on
// a system without the database.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::site {

class Location {
 public:
  // UTC.
  Location();
  static Location UTC();

  // The IANA name the zone was loaded under ("UTC" for UTC).
  const std::string& Name() const;

  // The zone's offset from UTC at t, in seconds east of UTC.
  std::chrono::seconds OffsetAt(platform::timeutil::Time t) const;

  // t as this zone's wall clock shows it: a Time whose UTC calendar fields
  // are the local reading.
  platform::timeutil::Time WallClock(platform::timeutil::Time t) const;

  struct Zone;  // the database entry and the rule that continues it

 private:
  explicit Location(std::shared_ptr<const Zone> zone);
  friend std::optional<Location> LoadLocation(std::string_view name);
  std::shared_ptr<const Zone> zone_;  // null for UTC
};

// The zone of that name, or nothing when the database does not know it (or
// cannot be read). "UTC" never needs the database.
std::optional<Location> LoadLocation(std::string_view name);

}  // namespace kestrune::domain::site
