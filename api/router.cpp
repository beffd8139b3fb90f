/*
 * Builds the whole HTTP route tree once at start-up from the finished use cases and the settings.
 * InitRoutes is the entry point: it makes the backend and frontend routers, puts the first under
 * /v1 and the second under the bare root, and adds the health, documentation and image routes
 * beside them. A request passes the root's middleware first, then that of the router it is mounted
 * in, then the sub-router's own chains. Middleware wraps what is added after it, so the order of
 * the Use calls decides which steps still see a request that another one refuses.
 */
#include "api/router.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "api/handlers/activity/activity.h"
#include "api/handlers/apikey/apikey.h"
#include "api/handlers/article/article.h"
#include "api/handlers/auth/router.h"
#include "api/handlers/author/author.h"
#include "api/handlers/builtintype/builtintype.h"
#include "api/handlers/contenttype/contenttype.h"
#include "api/handlers/frontend/frontend.h"
#include "api/handlers/imagevariant/imagevariant.h"
#include "api/handlers/llms/handler.h"
#include "api/handlers/media/media.h"
#include "api/handlers/permission/permission.h"
#include "api/handlers/role/role.h"
#include "api/handlers/settings/settings.h"
#include "api/handlers/staticimages/staticimages.h"
#include "api/handlers/story/story.h"
#include "api/handlers/user/user.h"
#include "api/handlers/webhook/webhook.h"
#include "api/middleware/security.h"
#include "api/middleware/text.h"
#include "api/pkg/keptanswers/keptanswers.h"
#include "api/site_routers.h"
#include "api/system_router.h"
#include "internal/infrastructure/llmdocs/llmdocs.h"
#include "platform/http/requestlog.h"
#include "platform/log/log.h"

namespace kestrune::api {

namespace {

// Decides from the file type of standard output. A terminal is a character device and gives true;
// a pipe or a regular file gives false, and so does a closed descriptor, because fstat then fails.
bool StdoutIsTerminal() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

// Touches no use case and no database, so a 200 tells only that the server is accepting and
// answering requests, not that its storage works.
void GetHealth(http::ResponseWriter& w, http::Request&) {
  // The header has to be set before WriteHeader, which fixes the headers of the answer. The route
  // sits on the root, outside the backend's JSON middleware, so it must name its own type.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("ok");
}

// Sets no content type of its own: it is served from the backend router, whose middleware has
// already marked the answer as JSON. Mounted elsewhere it would lose that.
void GetHelloWorld(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  (void)w.Write(R"({"message":"Hello World"})");
}

// Compares the whole word: "Development" or "dev" adds nothing. The name becomes the line prefix,
// so "backend" logs as "[backend] " and the two routers' lines can be told apart.
void enableLoggingIfDev(http::Router& r, std::string_view name, std::string_view environment) {
  if (environment != "development") return;
  // A logger of its own on standard output, apart from the process log.
  auto logger = std::make_shared<platform::log::Logger>(std::string("[").append(name).append("] "), nullptr);
  // The lambda holds the logger by shared pointer, which keeps it alive as long as the middleware.
  // The terminal check runs once, here, and not for each request.
  r.Use(http::RequestLogger([logger](std::string_view line) { logger->Println(line); }, StdoutIsTerminal()));
}

// With no origins configured the middleware is left out altogether rather than added with an empty
// list. Browsers then keep to their same-origin rule, as no answer gets CORS headers from this
// step.
void enableCorsIfConfigured(http::Router& r, const std::vector<std::string>& allowedOrigins) {
  if (allowedOrigins.empty()) return;
  r.Use(http::ImmediateMiddleware(middleware::CORS(allowedOrigins)));
}

// Paths in here are relative to the place where InitRoutes mounts the router, so "/user" is
// reached as /v1/user. Both arguments are references used while the tree is built.
http::Router InitBackendRoutes(UseCases& useCases, const infrastructure::config::Settings& settings) {
  http::Router r;
  // Added first so that it wraps the steps after it: a request refused for malformed text still
  // gets its log line in development.
  enableLoggingIfDev(r, "backend", settings.Environment);
  r.Use(http::ImmediateMiddleware(middleware::RefuseMalformedText));
  r.Use(http::GetHead());
  // Every answer below /v1 is JSON unless a plain-text error replaces the type.
  r.Use(http::ImmediateMiddleware(middleware::JsonContentTypeMiddleware));

  // Reached as /v1/ from outside. The bare root path belongs to the frontend.
  r.Get("/", http::Immediate(GetHelloWorld));

  // Article answers as they were sent, one bound for the signed-in and the
  // public reads.
  auto keptAnswers = std::make_shared<pkg::keptanswers::KeptAnswers>();

  // The article and story routers sit behind one token verifier. Every
  // other sub-router decodes the token in its own chains where it needs one.
  r.Group([&](http::Router& verified) {
    // The verifier is added to the group's router and not to r, so the public and other routes
    // below stay outside it. The enclosing lambda captures by reference, including the local
    // keptAnswers pointer, and so must run before this function returns.
    verified.Use(authtoken::Verifier(useCases.Token));
    // Named fields: the record grows with each group of article routes.
    handlers::article::ArticleRoutes articles{
        .GetUserUseCase = useCases.GetUserUseCase,
        .CheckPermissionUseCase = useCases.CheckPermissionUseCase,
        .APIKeyAuth = useCases.apiKeyAuth(),
        .CreateArticleUseCase = useCases.CreateArticleUseCase,
        .GetArticleUseCase = useCases.GetArticleUseCase,
        .ListArticlesUseCase = useCases.ListArticlesUseCase,
        .DeleteArticleUseCase = useCases.DeleteArticleUseCase,
        .UpdateArticleUseCase = useCases.UpdateArticleUseCase,
        .CreateTranslationUseCase = useCases.CreateTranslationUseCase,
        .DescribeArticleUseCase = useCases.DescribeArticleUseCase,
        .ListItemHistoryUseCase = useCases.ListItemHistoryUseCase,
        .ListVersionsUseCase = useCases.ListVersionsUseCase,
        .ScheduleArticleUseCase = useCases.ScheduleArticleUseCase,
        .CancelScheduleUseCase = useCases.CancelScheduleUseCase,
        .RetryScheduleUseCase = useCases.RetryScheduleUseCase,
        .RestoreVersionUseCase = useCases.RestoreVersionUseCase,
        .ResolveArticleSEOUseCase = useCases.ResolveArticleSEOUseCase,
        .CheckArticleSEOUseCase = useCases.CheckArticleSEOUseCase,
        .KeptAnswers = keptAnswers,
    };
    // Designated initializers must follow the order in which the fields are declared, and a field
    // left out is default-initialized without an error. Check this list whenever the record gains
    // a use case.
    verified.Mount("/article", handlers::article::NewArticleRouter(articles, settings.TrustedProxies));
    // The story record is filled by position, as are most records below. The values must stand in
    // the order of the struct's fields, so a field inserted in the middle shifts every value after
    // it.
    verified.Mount("/story",
                   handlers::story::NewStoryRouter(
                       handlers::story::StoryRoutes{useCases.GetUserUseCase, useCases.CheckPermissionUseCase,
                                                    useCases.apiKeyAuth(), useCases.MoveStoryUseCase,
                                                    useCases.DeleteStoryUseCase, useCases.ScheduleStoryUseCase},
                       settings.TrustedProxies));
  });

  // The other sub-routers, each mounted in its place in this order:
  int maxAttempts = static_cast<int>(std::min<int64_t>(settings.AuthRateLimit.MaxAttempts, INT_MAX));
  // Mounted outside the verified group and given no token or API key authentication. It receives a
  // read limit instead, and the same keptAnswers object as the article router; a separate one
  // would not see the answers kept by the other.
  r.Mount("/public",
          handlers::article::NewPublicRouter(useCases.ResolvePublicArticleUseCase, useCases.ListArticlesUseCase,
                                             keptAnswers, useCases.publicReadLimit(settings.TrustedProxies)));
  // The configured maximum is 64 bits wide but the router takes an int, hence the clamp above:
  // 3000000000 becomes INT_MAX, 2147483647 with a 32-bit int, where a plain cast would give a
  // negative number. A value such as 10 passes unchanged.
  r.Mount("/user",
          handlers::user::NewUserRouter(
              handlers::user::UserRoutes{
                  useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase, useCases.apiKeyAuth(),
                  useCases.UpdateUserProfileUseCase, useCases.LookupUserNamesUseCase, useCases.CreateInviteUseCase,
                  useCases.CancelInviteUseCase, useCases.RenewInviteUseCase, useCases.ListUsersAndInvitesUseCase,
                  useCases.ChangeUserRoleUseCase, useCases.RemoveUserUseCase, useCases.ExportUserDataUseCase,
                  useCases.DeleteOwnAccountUseCase},
              settings.IsProduction(), maxAttempts, settings.AuthRateLimit.Window, settings.TrustedProxies));
  r.Mount("/settings", handlers::settings::NewSettingsRouter(
                           handlers::settings::SettingsRoutes{
                               useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase,
                               useCases.apiKeyAuth(), useCases.GetSettingsUseCase, useCases.GetActivityRetentionUseCase,
                               useCases.UpdateActivityRetentionUseCase, useCases.GetHistorySettingsUseCase,
                               useCases.UpdateHistorySettingsUseCase, useCases.PurgeHistoryUseCase},
                           settings.TrustedProxies));
  // These two builders, like the one for /system, receive the whole use case set and choose from
  // it themselves, so their lists are not kept here.
  r.Mount("/site", NewSiteRouter(useCases, settings.TrustedProxies));
  r.Mount("/language", NewLanguageRouter(useCases, settings.TrustedProxies));
  r.Mount("/role",
          handlers::role::NewRoleRouter(
              handlers::role::RoleRoutes{useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase,
                                         useCases.apiKeyAuth(), useCases.ListRolesUseCase, useCases.GetRoleUseCase,
                                         useCases.CreateRoleUseCase, useCases.UpdateRoleUseCase,
                                         useCases.DeleteRoleUseCase, useCases.ReassignRoleMembersUseCase},
              settings.TrustedProxies));
  r.Mount("/author",
          handlers::author::NewAuthorRouter(
              handlers::author::AuthorRoutes{useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase,
                                             useCases.apiKeyAuth(), useCases.ListAuthorsUseCase,
                                             useCases.CreateAuthorUseCase, useCases.CreateMyAuthorUseCase,
                                             useCases.UpdateAuthorUseCase, useCases.DeleteAuthorUseCase},
              settings.TrustedProxies));
  // Serves both the types and their entries. The history, version and restore use cases at the end
  // are the very ones given to the article routes, so a change in them reaches both.
  r.Mount("/content-type",
          handlers::contenttype::NewContentTypeRouter(
              handlers::contenttype::ContentTypeRoutes{
                  useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase, useCases.apiKeyAuth(),
                  useCases.CreateContentTypeUseCase, useCases.ListContentTypesUseCase, useCases.GetContentTypeUseCase,
                  useCases.UpdateContentTypeUseCase, useCases.DeleteContentTypeUseCase, useCases.CreateEntryUseCase,
                  useCases.GetEntryUseCase, useCases.ListEntriesUseCase, useCases.UpdateEntryUseCase,
                  useCases.DeleteEntryUseCase, useCases.SingleEntryUseCase, useCases.ListItemHistoryUseCase,
                  useCases.ListVersionsUseCase, useCases.RestoreVersionUseCase},
              settings.TrustedProxies));
  r.Mount("/builtin-type",
          handlers::builtintype::NewBuiltinTypeRouter(
              handlers::builtintype::BuiltinTypeRoutes{
                  useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase, useCases.apiKeyAuth(),
                  useCases.ListBuiltinTypesUseCase, useCases.GetBuiltinTypeUseCase},
              settings.TrustedProxies));
  // The record has no API key entry, only the token. The same holds for the image-variants,
  // api-key and webhook records below.
  r.Mount("/activity",
          handlers::activity::NewActivityRouter(
              handlers::activity::ActivityRoutes{useCases.Token, useCases.GetUserUseCase,
                                                 useCases.CheckPermissionUseCase, useCases.ListActivityUseCase,
                                                 useCases.GetActivitySummaryUseCase, useCases.ExportActivityUseCase},
              settings.TrustedProxies));
  // The API key authentication comes second here, before the user lookup, unlike in the other
  // records that have one. Do not copy the opening values from a neighbour.
  r.Mount("/media",
          handlers::media::NewMediaRouter(
              handlers::media::MediaRoutes{
                  useCases.Token, useCases.apiKeyAuth(), useCases.GetUserUseCase, useCases.CheckPermissionUseCase,
                  useCases.CreateImageUseCase, useCases.ListMediaUseCase, useCases.ListImageVariantsUseCase,
                  useCases.GenerateImageVariantUseCase, useCases.GenerateAllImageVariantsUseCase,
                  useCases.PurgeImageVariantUseCase, useCases.GenerateVariantsOnUploadUseCase,
                  useCases.RenameMediaUseCase, useCases.GetMediaUsageUseCase, useCases.DeleteMediaUseCase,
                  useCases.MergeMediaUseCase, useCases.GetPurgeSettingsUseCase, useCases.UpdatePurgeSettingsUseCase,
                  useCases.PreviewPurgeUseCase, useCases.RunPurgeUseCase},
              settings.TrustedProxies));
  // The list of formats is read once, while the routes are built, and handed over as a value.
  // Without a renderer the list is empty, and the test keeps the null pointer from being used.
  r.Mount("/image-variants",
          handlers::imagevariant::NewImageVariantRouter(
              handlers::imagevariant::ImageVariantRoutes{
                  useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase,
                  handlers::imagevariant::Handler{
                      useCases.ListVariantsUseCase, useCases.CreateVariantUseCase, useCases.UpdateVariantUseCase,
                      useCases.SetVariantEnabledUseCase, useCases.DeleteVariantUseCase, useCases.PurgeVariantUseCase,
                      useCases.GetVariantCacheStatsUseCase, useCases.PurgeVariantCacheUseCase,
                      useCases.VariantRenderer ? useCases.VariantRenderer->EncodableFormats()
                                               : std::vector<std::string>{}}},
              settings.TrustedProxies));
  r.Mount("/api-key", handlers::apikey::NewAPIKeyRouter(
                          handlers::apikey::APIKeyRoutes{useCases.Token, useCases.GetUserUseCase,
                                                         useCases.CheckPermissionUseCase, useCases.CreateAPIKeyUseCase,
                                                         useCases.ListAPIKeysUseCase, useCases.RevokeAPIKeyUseCase},
                          settings.TrustedProxies));
  r.Mount("/webhook",
          handlers::webhook::NewWebhookRouter(
              handlers::webhook::WebhookRoutes{useCases.Token, useCases.GetUserUseCase, useCases.CheckPermissionUseCase,
                                               useCases.ManageWebhooksUseCase, useCases.WebhookDeliveriesUseCase},
              settings.TrustedProxies));
  // Takes neither the permission check nor the trusted proxies, so its record is shorter than the
  // others and ends with the listing use case.
  r.Mount("/permission",
          handlers::permission::NewPermissionRouter(handlers::permission::PermissionRoutes{
              useCases.Token, useCases.GetUserUseCase, useCases.apiKeyAuth(), useCases.ListPermissionsUseCase}));
  r.Mount("/system", NewSystemRouter(useCases, settings.TrustedProxies));
  handlers::auth::AuthRoutes authRoutes{
      .Token = useCases.Token,
      .GetUserUseCase = useCases.GetUserUseCase,
      .CreateUserUseCase = useCases.CreateUserUseCase,
      .AuthenticateUserUseCase = useCases.AuthenticateUserUseCase,
      .VerifyUserUseCase = useCases.VerifyUserUseCase,
      .CancelRegistrationUseCase = useCases.CancelRegistrationUseCase,
      .GetMyAccessUseCase = useCases.GetMyAccessUseCase,
      .GetMyAuthorUseCase = useCases.GetMyAuthorUseCase,
      .APIKeyAuth = useCases.apiKeyAuth(),
      .BeginPasskeyRegistrationUseCase = useCases.BeginPasskeyRegistrationUseCase,
      .FinishPasskeyRegistrationUseCase = useCases.FinishPasskeyRegistrationUseCase,
      .BeginPasskeyLoginUseCase = useCases.BeginPasskeyLoginUseCase,
      .FinishPasskeyLoginUseCase = useCases.FinishPasskeyLoginUseCase,
      .ListPasskeysUseCase = useCases.ListPasskeysUseCase,
      .RenamePasskeyUseCase = useCases.RenamePasskeyUseCase,
      .DeletePasskeyUseCase = useCases.DeletePasskeyUseCase,
  };
  // The remaining fields are assigned by name after the initializer, so their order is free. They
  // must all be set before the record is handed to NewAuthRouter below; one that is forgotten
  // keeps its default value and gives no compile error.
  authRoutes.RequestPasswordResetUseCase = useCases.RequestPasswordResetUseCase;
  authRoutes.ResetPasswordUseCase = useCases.ResetPasswordUseCase;
  authRoutes.GetInviteUseCase = useCases.GetInviteUseCase;
  authRoutes.AcceptInviteUseCase = useCases.AcceptInviteUseCase;
  authRoutes.RequestEmailChangeUseCase = useCases.RequestEmailChangeUseCase;
  authRoutes.ResendEmailChangeUseCase = useCases.ResendEmailChangeUseCase;
  authRoutes.CancelEmailChangeUseCase = useCases.CancelEmailChangeUseCase;
  authRoutes.ConfirmEmailChangeUseCase = useCases.ConfirmEmailChangeUseCase;
  // The attempt limit is clamped in the same way as maxAttempts above, so the auth and user
  // routers work with equal numbers. Change both places together.
  r.Mount("/auth", handlers::auth::NewAuthRouter(
                       authRoutes, settings.IsProduction(),
                       static_cast<int>(std::min<int64_t>(settings.AuthRateLimit.MaxAttempts, INT_MAX)),
                       settings.AuthRateLimit.Window, settings.TrustedProxies));
  return r;
}

// Needs only the environment name, for the log. It uses no use case, so it can be built
// independently of the backend.
http::Router InitFrontendRoutes(const std::string& environment) {
  http::Router r;
  enableLoggingIfDev(r, "frontend", environment);
  r.Mount("/", handlers::frontend::NewFrontendRouter());
  return r;
}

// The logging middleware is added inside the two routers built first and not on the root. Health,
// documentation and image requests therefore write no development log line.
http::Router InitRoutes(UseCases& useCases, const infrastructure::config::Settings& settings) {
  http::Router api = InitBackendRoutes(useCases, settings);
  http::Router app = InitFrontendRoutes(settings.Environment);

  http::Router root;
  // The middleware and routes marked immediate answer from memory: the
  // server runs them on the thread that read the request.
  root.Use(http::ImmediateMiddleware(middleware::SecurityHeaders(settings.IsProduction())));
  // Placed outside the cross-origin check, so a request passes the CORS step before that check can
  // refuse it. In the reverse order a refusal would come back without having gone through CORS.
  enableCorsIfConfigured(root, settings.CorsAllowedOrigins);
  // Set on the root, so it covers the API, the images and the frontend alike. It is given the
  // configured public URL, which has to match the address people really use.
  root.Use(http::ImmediateMiddleware(middleware::CrossOriginProtection(settings.PublicURL)));
  root.Use(http::GetHead());

  // Kept off /v1 so that a probe skips the backend's middleware and its log.
  root.Get("/healthz", http::Immediate(GetHealth));
  // The handler registers its own paths directly on the root, and so gets the root's middleware
  // but not the backend's JSON content type.
  handlers::llms::NewHandler(infrastructure::llmdocs::GeneratedFS(), settings.Version, settings.PublicURL)
      .Register(root);
  // A request for /v1/role passes the root's steps, then the backend's text check and JSON type,
  // then the role router's own chains.
  root.Mount("/v1", api);
  // One handler object serves all image requests and is held as const, because requests may use it
  // at the same time.
  auto images = std::make_shared<const handlers::staticimages::Handler>(
      handlers::staticimages::Handler{useCases.OpenMediaUseCase, useCases.ServeVariantUseCase});
  // The lambda copies the shared pointer, which keeps the handler alive after this function
  // returns; a captured reference would dangle. It is not marked immediate, as its answers come
  // from use cases and not simply from memory, and should not hold up the thread that reads
  // requests.
  root.Mount("/static/uploadedImages",
             [images](http::ResponseWriter& w, http::Request& r) { images->ServeHTTP(w, r); });
  // The frontend takes the paths that no route above claims. Anything new outside the frontend
  // therefore needs its own route or mount on the root, or its requests end up here.
  root.Mount("/", app);
  return root;
}

}  // namespace kestrune::api
