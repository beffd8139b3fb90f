#pragma once
// The handlers of /v1/settings: the server's settings overview with the
// activity log's retention, read by administrators and API keys, and the
// retention changed by an owner with a real session.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/activityUseCases.h"
#include "internal/infrastructure/useCases/historyUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::settings {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::GetSettingsUseCase> GetSettingsUseCase;
  std::shared_ptr<useCases::GetActivityRetentionUseCase> GetActivityRetentionUseCase;
  std::shared_ptr<useCases::UpdateActivityRetentionUseCase> UpdateActivityRetentionUseCase;

  // GET /: the version and the retention.
  void GetSettings(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /: activity_retention_days and/or activity_retention_max_gb.
  void UpdateSettings(http::ResponseWriter& w, http::Request& r) const;
};

struct SettingsRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  // The shared API-key middleware of the wiring.
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::GetSettingsUseCase> GetSettingsUseCase;
  std::shared_ptr<useCases::GetActivityRetentionUseCase> GetActivityRetentionUseCase;
  std::shared_ptr<useCases::UpdateActivityRetentionUseCase> UpdateActivityRetentionUseCase;
  std::shared_ptr<useCases::GetHistorySettingsUseCase> GetHistorySettingsUseCase;
  std::shared_ptr<useCases::UpdateHistorySettingsUseCase> UpdateHistorySettingsUseCase;
  std::shared_ptr<useCases::PurgeHistoryUseCase> PurgeHistoryUseCase;
};

// Two groups: reading (API keys accepted, settings.view) and changing
// (sessions only, system.edit_retention). The history settings routes join
// the same two groups.
http::Router NewSettingsRouter(const SettingsRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::settings
