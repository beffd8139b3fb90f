/*
 * Builds the routers for sites and for the language setup, each route wrapped in the checks it
 * needs. NewSiteRouter has three tiers: the sitemap behind the public read limit, reads for
 * sessions and API keys, and writes that pass useSessionChain and then a permission check.
 * NewLanguageRouter puts its two routes behind the same session chain and one permission. The
 * handlers are held by shared pointers, which lets the routes use them after the builder has
 * returned. Failures go to the router's guard unless a route is wrapped in a guard of its own.
 */
#include "api/site_routers.h"

#include "api/handlers/language/language.h"
#include "api/handlers/ownership/ownership.h"
#include "api/handlers/site/site.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/authtoken/authtoken.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/guard.h"

namespace kestrune::api {

namespace http = platform::http;
namespace authtoken = pkg::authtoken;
namespace response = pkg::response;

namespace {

// In front of every write: an API key is refused before anything else.
void useSessionChain(http::Router& g, UseCases& uc, const std::vector<std::string>& trustedProxies) {
  // The order matters: the token is verified before the steps that depend on knowing the caller.
  // The body limit comes last, right in front of whatever the group adds, so it concerns requests
  // that have passed the other checks.
  g.Use({middleware::RequireSession, authtoken::Verifier(uc.Token),
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
         authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase), http::LimitBody(pkg::decode::kMaxJSONBody)});
}

// Makes the check for one permission key. It belongs behind useSessionChain, which establishes the
// user whose permission is looked up.
http::Middleware require(UseCases& uc, std::string key) {
  return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
}

}  // namespace

http::Router NewSiteRouter(UseCases& uc, const std::vector<std::string>& trustedProxies) {
  auto sites = std::make_shared<const handlers::site::Handler>(handlers::site::NewHandler(
      uc.ListSitesUseCase, uc.CreateSiteUseCase, uc.UpdateSiteUseCase, uc.SetDefaultSiteUseCase, uc.DeleteSiteUseCase));
  auto languages = std::make_shared<const handlers::language::SiteLanguagesHandler>(
      handlers::language::NewSiteLanguagesHandler(uc.GetSiteLanguagesUseCase, uc.UpdateSiteLanguagesUseCase));
  auto ownership = std::make_shared<const handlers::ownership::Handler>(
      handlers::ownership::NewHandler(uc.TransferOwnershipUseCase));
  using handlers::language::SiteLanguagesHandler;
  using handlers::site::Handler;

  auto sitemap =
      std::make_shared<const handlers::site::SitemapHandler>(handlers::site::NewSitemapHandler(uc.ListSitemapUseCase));

  // The site routes answer by the site table, the language routes by theirs.
  // The ownership transfer answers its own failures.
  auto languageRoute = [](http::Handler h) {
    // This guard sits directly around the handler, inside the one the router sets for all its
    // routes.
    return response::Guarded(handlers::language::writeLocalizationError, std::move(h));
  };

  // The list knows no failure of its own: whatever fails is the server's.
  static const std::vector<response::ErrorAnswer> none;

  http::Router r;
  r.Use(response::Guard(handlers::site::writeSiteError));
  // Registered outside both groups, so no token is asked for; With adds the limiter to this route
  // alone.
  r.With({uc.publicReadLimit(trustedProxies)})
      .Get("/{key}/sitemap", http::BindMethod(sitemap, &handlers::site::SitemapHandler::Sitemap));

  r.Group([&](http::Router& g) {
    // Unlike the write chain this one has no RequireSession, so a bearer API key gets as far as
    // apiKeyAuth. It has no audit context and no body limit either; both routes are GET.
    g.Use({authtoken::Verifier(uc.Token), uc.apiKeyAuth(), authtoken::Authenticator,
           middleware::RequireCurrentToken(uc.GetUserUseCase), middleware::RequireVerifiedUser(uc.GetUserUseCase)});
    g.Get("/", response::Guarded(response::Table(none), http::BindMethod(sites, &Handler::List)));
    g.Get("/{key}/languages", languageRoute(http::BindMethod(languages, &SiteLanguagesHandler::Get)));
  });

  r.Group([&](http::Router& g) {
    useSessionChain(g, uc, trustedProxies);
    // With adds the permission check behind the group's chain, so the caller is known by the time
    // it runs.
    g.With({require(uc, "settings.manage_sites")}).Post("/", http::BindMethod(sites, &Handler::Create));
    g.With({require(uc, "settings.manage_sites")}).Patch("/{id}", http::BindMethod(sites, &Handler::Update));
    g.With({require(uc, "settings.manage_sites")})
        .Patch("/{id}/default", http::BindMethod(sites, &Handler::SetDefault));
    g.With({require(uc, "settings.manage_sites")})
        .Put("/{key}/languages", languageRoute(http::BindMethod(languages, &SiteLanguagesHandler::Update)));
    g.With({require(uc, "settings.delete_site")}).Delete("/{id}", http::BindMethod(sites, &Handler::Delete));
    g.With({require(uc, "system.transfer_ownership")})
        .Post("/transfer-ownership", http::BindMethod(ownership, &handlers::ownership::Handler::Transfer));
  });
  return r;
}

http::Router NewLanguageRouter(UseCases& uc, const std::vector<std::string>& trustedProxies) {
  auto setup = std::make_shared<const handlers::language::SetupHandler>(
      handlers::language::NewSetupHandler(uc.GetLanguageSetupUseCase, uc.ApplyLanguageSetupUseCase));
  using handlers::language::SetupHandler;

  http::Router r;
  r.Use(response::Guard(handlers::language::writeLocalizationError));
  r.Group([&](http::Router& g) {
    useSessionChain(g, uc, trustedProxies);
    // Placed after the session chain because the check needs the signed-in user. It covers both
    // routes below, so neither names a permission itself.
    g.Use(require(uc, "settings.manage_sites"));
    g.Get("/setup", http::BindMethod(setup, &SetupHandler::Get));
    g.Post("/setup", http::BindMethod(setup, &SetupHandler::Apply));
  });
  return r;
}

}  // namespace kestrune::api
