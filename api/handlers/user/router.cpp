/*
 * Builds the router for the user routes: it wraps the use cases in handler objects, puts them
 * behind one of two middleware chains and binds them to paths. The keys chain has the API-key
 * step, the session chain demands a session, and both end in the same account checks and body cap.
 * Use case failures leave the handlers as exceptions, and the guard around the route turns them
 * into an answer. Permission checks and per-user limiters are added behind those chains, because
 * they depend on knowing the caller.
 */
#include "api/handlers/user/internal.h"
#include "api/handlers/user/user.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/middleware/ratelimit.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/guard.h"

namespace kestrune::api::handlers::user {

namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace response = pkg::response;

namespace {

// A user gets five deletion requests in 15 minutes. The request carries the account's password, so
// this also bounds how often a password can be tried here.
constexpr int kDeletionLimit = 5;
constexpr std::chrono::minutes kDeletionWindow{15};
// The invite mails one account may have sent, as every other mail sent on a
// signed-in caller's demand: the per-address budget alone lets one account
// mail anyone from as many addresses as it has.
constexpr int kInviteMailLimit = 5;
constexpr std::chrono::minutes kInviteMailWindow{15};
// No count stands beside this window because it feeds the success limiter: one successful export
// uses it up, while a failed one does not.
constexpr std::chrono::minutes kExportWindow{15};

}  // namespace

http::Router NewUserRouter(const UserRoutes& uc, bool isProduction, int maxAttempts,
                           platform::timeutil::Duration window, const std::vector<std::string>& trustedProxies) {
  auto profile = std::make_shared<const Handler>(Handler{uc.UpdateUserProfileUseCase});
  auto lookup = std::make_shared<const LookupHandler>(LookupHandler{uc.LookupUserNamesUseCase});
  auto invites = std::make_shared<const InviteHandler>(InviteHandler{
      uc.CreateInviteUseCase, uc.CancelInviteUseCase, uc.RenewInviteUseCase, uc.ListUsersAndInvitesUseCase});
  auto roleChange = std::make_shared<const RoleHandler>(RoleHandler{uc.ChangeUserRoleUseCase});
  auto removal = std::make_shared<const RemoveHandler>(RemoveHandler{uc.RemoveUserUseCase});
  auto exporter = std::make_shared<const ExportHandler>(ExportHandler{uc.ExportUserDataUseCase});
  auto deletion =
      std::make_shared<const DeleteAccountHandler>(DeleteAccountHandler{uc.DeleteOwnAccountUseCase, isProduction});

  // The check needs a known caller, so its place is behind the authentication steps of a chain.
  // The lambda holds uc by reference and is called only while the router is being built.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };
  auto verifier = authtoken::Verifier(uc.Token);
  auto audit = middleware::AuditContext(uc.GetUserUseCase, trustedProxies);
  auto currentToken = middleware::RequireCurrentToken(uc.GetUserUseCase);
  auto verified = middleware::RequireVerifiedUser(uc.GetUserUseCase);
  http::Middleware bodyCap = http::LimitBody(pkg::decode::kMaxJSONBody);
  // Each session group gets a copy of its own.
  auto session = [&](std::vector<http::Middleware> more) {
    // Whatever a route passes in more lands after bodyCap, so a permission check or a per-user
    // limiter runs once the caller is authenticated, the token is current and the account is
    // verified.
    std::vector<http::Middleware> chain = {
        middleware::RequireSession, verifier,     audit,    middleware::RequireSignedIn,
        authtoken::Authenticator,   currentToken, verified, bodyCap};
    chain.insert(chain.end(), more.begin(), more.end());
    return chain;
  };

  // Each route answers its failures by its own table.
  auto manageInvite = response::ErrorWriter(detail::writeManageInviteError);
  auto roleChangeTable = response::ErrorWriter(detail::writeRoleChangeError);

  http::Router r;
  // The listing has no table of its own, so its failures are answered here, as are those thrown by
  // the middleware in front of a route.
  r.Use(response::Guard(response::Unexpected()));
  http::Router keys =
      r.With({verifier, uc.APIKeyAuth, audit, authtoken::Authenticator, currentToken, verified, bodyCap});
  // The permission comes first, so refused callers use up no budget.
  http::Router inviteWrites =
      keys.With({require("users.invite"), middleware::TrustedProxyRealIP(trustedProxies),
                 middleware::NewKeyedRateLimiter(maxAttempts, window, middleware::ConnectionHostKey)});

  keys.Patch("/me", response::Guarded(response::Table(detail::profileErrors()),
                                      http::BindMethod(profile, &Handler::UpdateMe)));
  keys.With({require("users.view")}).Get("/", http::BindMethod(invites, &InviteHandler::ListUsers));
  keys.Get("/lookup", response::Guarded(response::Table(detail::lookupErrors()),
                                        http::BindMethod(lookup, &LookupHandler::Lookup)));
  // One limiter instance serves both mail routes, so new invites and renewals draw on the same
  // five: three invites and two renewals use up the window. Both also count towards the address
  // budget of inviteWrites, where a cancellation counts too.
  http::Router inviteMails = inviteWrites.With({middleware::NewUserRateLimiter(kInviteMailLimit, kInviteMailWindow)});
  inviteMails.Post("/invite", response::Guarded(detail::writeCreateInviteError,
                                                http::BindMethod(invites, &InviteHandler::CreateInvite)));
  inviteWrites.Delete("/invite/{id}",
                      response::Guarded(manageInvite, http::BindMethod(invites, &InviteHandler::CancelInvite)));
  inviteMails.Post("/invite/{id}/renew",
                   response::Guarded(manageInvite, http::BindMethod(invites, &InviteHandler::RenewInvite)));
  r.With(session({middleware::NewUserSuccessLimiterAt(kExportWindow, platform::timeutil::DefaultClock())}))
      .Get("/me/export", response::Guarded(response::Table(detail::exportErrors()),
                                           http::BindMethod(exporter, &ExportHandler::Export)));
  r.With(session({middleware::NewUserRateLimiter(kDeletionLimit, kDeletionWindow)}))
      .Delete("/me", response::Guarded(detail::writeDeleteAccountError,
                                       http::BindMethod(deletion, &DeleteAccountHandler::Delete)));
  // A role change and a removal share an error writer but not a permission, so a caller may be
  // allowed one without the other.
  r.With(session({require("users.change_role")}))
      .Put("/{id}/role", response::Guarded(roleChangeTable, http::BindMethod(roleChange, &RoleHandler::Change)));
  r.With(session({require("users.remove")}))
      .Delete("/{id}", response::Guarded(roleChangeTable, http::BindMethod(removal, &RemoveHandler::Remove)));
  return r;
}

}  // namespace kestrune::api::handlers::user
