#pragma once
// Publication times: editors think in the wall clock of the site they
// publish on, programs may send an exact instant; both become one instant.
#include <string_view>

#include "internal/domain/site/location.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::article {

// The instant a schedule request names. An RFC 3339 date-time with its own
// offset is taken as it is; a wall clock (year-month-dayThh:mm:ss, with an
// optional fraction, or year-month-dayThh:mm) is read in zone: a reading
// that occurs twice gives the first instant, and one that the zone skips
// moves to the first whole minute after the gap. ErrInvalidPublishTime
// otherwise.
platform::timeutil::Time ParsePublishAt(std::string_view text, const site::Location& zone);

}  // namespace kestrune::domain::article
