#pragma once
// The sub-routers of sites and their languages (/v1/site) and of the
// language setup (/v1/language).
#include <string>
#include <vector>

#include "api/usecases.h"
#include "platform/http/router.h"

namespace kestrune::api {

// Reads (the list and a site's languages) accept sessions and API keys
// without a permission check; writes need a session and name their
// permission.
platform::http::Router NewSiteRouter(UseCases& useCases, const std::vector<std::string>& trustedProxies);
// Session only, with "settings.manage_sites" for every route.
platform::http::Router NewLanguageRouter(UseCases& useCases, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api
