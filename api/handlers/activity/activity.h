#pragma once
// The handlers of /v1/activity: the filtered, paged log, a summary of a
// time range, and the CSV download of the filtered log. Sessions only; the
// answers carry personal data and are never stored by caches.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/activityUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::activity {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::ListActivityUseCase> ListUseCase;
  std::shared_ptr<useCases::GetActivitySummaryUseCase> SummaryUseCase;
  std::shared_ptr<useCases::ExportActivityUseCase> ExportUseCase;

  // GET /: {items, total, page, size}, newest first.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /summary.
  void Summary(http::ResponseWriter& w, http::Request& r) const;
  // GET /export: activity.csv, streamed page by page.
  void Export(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::ListActivityUseCase> list,
                   std::shared_ptr<useCases::GetActivitySummaryUseCase> summary,
                   std::shared_ptr<useCases::ExportActivityUseCase> exportUseCase);

struct ActivityRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  std::shared_ptr<useCases::ListActivityUseCase> ListActivityUseCase;
  std::shared_ptr<useCases::GetActivitySummaryUseCase> GetActivitySummaryUseCase;
  std::shared_ptr<useCases::ExportActivityUseCase> ExportActivityUseCase;
};

// The session-only chain, then activity.view (any scope) for the list,
// activity.view at full scope for the summary, and activity.export followed
// by activity.view for the download.
http::Router NewActivityRouter(const ActivityRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::activity
