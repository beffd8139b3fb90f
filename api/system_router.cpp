/*
 * Builds the router for the update status and the three update actions. The session chain on the
 * router itself runs first, then the permission of the route, then, for the check and the
 * download, a limit per user. Each action has its own table of error answers, while the status
 * route relies on the router's guard.
 */
#include "api/system_router.h"

#include "api/handlers/update/update.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/middleware/ratelimit.h"
#include "api/pkg/authtoken/authtoken.h"
#include "api/pkg/response/guard.h"

namespace kestrune::api {

namespace http = platform::http;
namespace authtoken = pkg::authtoken;
namespace response = pkg::response;

namespace {

// Each of the check and the download: 5 a user per 60 seconds, in budgets
// of their own.
constexpr int kActionLimit = 5;
constexpr std::chrono::seconds kActionWindow{60};

}  // namespace

http::Router NewSystemRouter(UseCases& uc, const std::vector<std::string>& trustedProxies) {
  using handlers::update::Handler;
  auto updates = std::make_shared<const Handler>(Handler{uc.GetUpdateStatusUseCase, uc.CheckForUpdateUseCase,
                                                         uc.StartUpdateDownloadUseCase, uc.RequestRestartUseCase});
  auto require = [&uc](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };

  http::Router r;
  // The guard stands first, so it surrounds the checks that follow as well as the handlers.
  r.Use({response::Guard(response::Unexpected()), middleware::RequireSession, authtoken::Verifier(uc.Token),
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), authtoken::Authenticator,
         middleware::RequireCurrentToken(uc.GetUserUseCase), middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.With({require("settings.view")}).Get("/update", http::BindMethod(updates, &Handler::GetStatus));
  r.Group([&](http::Router& g) {
    // The permission comes before the limiter, so a caller who is refused uses up none of the
    // budget.
    g.Use({require("system.apply_updates"),
           middleware::NewKeyedRateLimiter(kActionLimit, kActionWindow, middleware::UserRateLimitKey)});
    g.Post("/update/check", response::Guarded(response::Table(handlers::update::CheckErrors()),
                                              http::BindMethod(updates, &Handler::Check)));
  });
  r.Group([&](http::Router& g) {
    // A second limiter object, not the one above: five checks within a minute leave the five
    // downloads untouched.
    g.Use({require("system.apply_updates"),
           middleware::NewKeyedRateLimiter(kActionLimit, kActionWindow, middleware::UserRateLimitKey)});
    g.Post("/update/download", response::Guarded(response::Table(handlers::update::DownloadErrors()),
                                                 http::BindMethod(updates, &Handler::Download)));
  });
  r.Group([&](http::Router& g) {
    // The restart has the permission check but no limiter.
    g.Use(require("system.apply_updates"));
    g.Post("/update/restart", response::Guarded(response::Table(handlers::update::RestartErrors()),
                                                http::BindMethod(updates, &Handler::Restart)));
  });
  return r;
}

}  // namespace kestrune::api
