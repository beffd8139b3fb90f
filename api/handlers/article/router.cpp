/*
 * Builds the router of the article family and decides which checks a request passes before a
 * handler sees it. Guard, API key, audit context and body limit apply to the whole family. Below
 * them stand two groups: reads that an anonymous caller may reach, and routes that need a current
 * token of a verified user and then a permission of their own. Failures travel up as errors to the
 * nearest guard, which picks the table that turns them into an answer.
 */
#include "api/handlers/article/article.h"
#include "api/handlers/article/internal.h"
#include "api/handlers/article/schedule.h"
#include "api/handlers/article/version.h"
#include "api/handlers/history/history.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/response/guard.h"

namespace kestrune::api::handlers::article {

namespace middleware = api::middleware;
namespace response = pkg::response;

http::Router NewArticleRouter(const ArticleRoutes& uc, const std::vector<std::string>& trustedProxies) {
  // Held by shared pointers, because the bound routes go on using the handlers after this function
  // has returned.
  auto h = std::make_shared<const Handler>(
      Handler{uc.CreateArticleUseCase, uc.GetArticleUseCase, uc.ListArticlesUseCase, uc.DeleteArticleUseCase,
              uc.UpdateArticleUseCase, uc.CreateTranslationUseCase, uc.DescribeArticleUseCase, uc.KeptAnswers});
  auto schedules = std::make_shared<const ScheduleHandler>(ScheduleHandler{
      uc.ScheduleArticleUseCase, uc.CancelScheduleUseCase, uc.RetryScheduleUseCase, uc.DescribeArticleUseCase});
  auto restores =
      std::make_shared<const VersionHandler>(VersionHandler{uc.RestoreVersionUseCase, uc.DescribeArticleUseCase});
  auto seo = std::make_shared<const SEOHandler>(SEOHandler{uc.ResolveArticleSEOUseCase, uc.CheckArticleSEOUseCase});
  // Captures uc by reference, which holds because the lambda is called only while the routes are
  // being built. The permission is checked together with the article type key.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequireTypedPermission(uc.CheckPermissionUseCase, key,
                                                                                     middleware::ArticleTypeKey));
  };

  // Every failure is answered by the article table, in the guard in front of
  // the family; the routes whose table differs run under their own guard.
  http::Router r;
  // The guard is listed first so that it also covers errors from the middleware behind it.
  r.Use({response::Guard(writeArticleErrorResponse), uc.APIKeyAuth,
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), http::LimitBody(kBodyLimit)});
  // No sign-in is demanded here; the handlers see who is calling, if anyone, and shape the answer
  // by it.
  r.Group([&](http::Router& read) {
    read.Use(middleware::OptionalAccess(uc.GetUserUseCase, uc.CheckPermissionUseCase));
    // Most reads are answers kept in memory: tried on the thread that read
    // them.
    read.Get("/", http::TryAtOnce(response::Guarded(writeListError, http::BindMethod(h, &Handler::ListArticles))));
    read.Get("/{id}", http::TryAtOnce(http::BindMethod(h, &Handler::GetArticle)));
    read.Get("/{id}/seo", http::BindMethod(seo, &SEOHandler::Resolve));
  });
  // Signed-in routes, with the history and version reads among them. The group's token checks come
  // before a route's permission, so an anonymous request gets 401 and a caller without the grant
  // gets 403.
  r.Group([&](http::Router& write) {
    write.Use({pkg::authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
               middleware::RequireVerifiedUser(uc.GetUserUseCase)});
    write.With({require("content.create")}).Post("/", http::BindMethod(h, &Handler::PostArticle));
    // A translation is a new version, hence the permission to create and not the one to update.
    write.With({require("content.create")}).Post("/{id}/translations", http::BindMethod(h, &Handler::PostTranslation));
    write.With({require("content.delete")})
        .Delete("/{id}", response::Guarded(writeDeleteError, http::BindMethod(h, &Handler::DeleteArticle)));
    write.With({require("content.update")}).Patch("/{id}", http::BindMethod(h, &Handler::UpdateArticleBody));
    write.With({require("content.publish")}).Patch("/{id}/publish", http::BindMethod(h, &Handler::PublishArticle));
    write.With({require("content.publish")}).Patch("/{id}/unpublish", http::BindMethod(h, &Handler::UnpublishArticle));
    auto itemHistory = std::make_shared<const history::Handler>(history::Handler{uc.ListItemHistoryUseCase});
    auto versions = std::make_shared<const history::VersionHandler>(history::VersionHandler{uc.ListVersionsUseCase});
    write.With({require("content.read")})
        .Get("/{id}/history", http::BindMethod(itemHistory, &history::Handler::ArticleHistory));
    write.With({require("content.read")})
        .Get("/{id}/versions", http::BindMethod(versions, &history::VersionHandler::ListArticleVersions));
    write.With({require("content.read")})
        .Get("/{id}/versions/{number}", http::BindMethod(versions, &history::VersionHandler::GetArticleVersion));
    // Restoring changes the article, so the read permission that suffices for listing versions is
    // not enough.
    write.With({require("content.update")})
        .Post("/{id}/versions/{number}/restore",
              response::Guarded(writeRestoreError, http::BindMethod(restores, &VersionHandler::Restore)));
    // Setting, cancelling and retrying a schedule all decide when a version goes online, so they
    // ask for the same permission as publishing by hand.
    write.With({require("content.publish")})
        .Patch("/{id}/schedule",
               response::Guarded(writeScheduleError, http::BindMethod(schedules, &ScheduleHandler::PatchSchedule)));
    write.With({require("content.publish")})
        .Delete("/{id}/schedule",
                response::Guarded(writeScheduleError, http::BindMethod(schedules, &ScheduleHandler::DeleteSchedule)));
    write.With({require("content.publish")})
        .Post("/{id}/schedule/retry",
              response::Guarded(writeScheduleError, http::BindMethod(schedules, &ScheduleHandler::RetrySchedule)));
    // A POST that needs only the read permission.
    write.With({require("content.read")}).Post("/{id}/seo/check", http::BindMethod(seo, &SEOHandler::Check));
  });
  return r;
}

}  // namespace kestrune::api::handlers::article
