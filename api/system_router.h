#pragma once
// The sub-router of /v1/system: the update status, the release check, the
// download and the restart request, all for a real session of a verified
// user.
#include <string>
#include <vector>

#include "api/usecases.h"
#include "platform/http/router.h"

namespace kestrune::api {

// The session chain runs for every path below /v1/system, routed or not;
// the status needs settings.view, the three actions system.apply_updates,
// and the check and the download each allow 5 per user per 60 seconds.
platform::http::Router NewSystemRouter(UseCases& useCases, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api
