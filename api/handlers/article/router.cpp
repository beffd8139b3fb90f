#include "api/handlers/article/article.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"

namespace kestrune::api::handlers::article {

namespace middleware = api::middleware;

http::Router NewArticleRouter(const ArticleRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(
      Handler{uc.CreateArticleUseCase, uc.GetArticleUseCase, uc.ListArticlesUseCase, uc.DeleteArticleUseCase,
              uc.UpdateArticleUseCase, uc.CreateTranslationUseCase, uc.DescribeArticleUseCase});
  auto seo = std::make_shared<const SEOHandler>(SEOHandler{uc.ResolveArticleSEOUseCase, uc.CheckArticleSEOUseCase});
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequireTypedPermission(uc.CheckPermissionUseCase, key,
                                                                                     middleware::ArticleTypeKey));
  };

  http::Router r;
  r.Use({uc.APIKeyAuth, middleware::AuditContext(uc.GetUserUseCase, trustedProxies), http::LimitBody(kBodyLimit)});
  r.Group([&](http::Router& read) {
    read.Use(middleware::OptionalAccess(uc.GetUserUseCase, uc.CheckPermissionUseCase));
    read.Get("/", http::BindMethod(h, &Handler::ListArticles));
    read.Get("/{id}", http::BindMethod(h, &Handler::GetArticle));
    read.Get("/{id}/seo", http::BindMethod(seo, &SEOHandler::Resolve));
  });
  r.Group([&](http::Router& write) {
    write.Use({pkg::authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
               middleware::RequireVerifiedUser(uc.GetUserUseCase)});
    write.With({require("content.create")}).Post("/", http::BindMethod(h, &Handler::PostArticle));
    write.With({require("content.create")}).Post("/{id}/translations", http::BindMethod(h, &Handler::PostTranslation));
    write.With({require("content.delete")}).Delete("/{id}", http::BindMethod(h, &Handler::DeleteArticle));
    write.With({require("content.update")}).Patch("/{id}", http::BindMethod(h, &Handler::UpdateArticleBody));
    write.With({require("content.publish")}).Patch("/{id}/publish", http::BindMethod(h, &Handler::PublishArticle));
    write.With({require("content.publish")}).Patch("/{id}/unpublish", http::BindMethod(h, &Handler::UnpublishArticle));
    write.With({require("content.read")}).Post("/{id}/seo/check", http::BindMethod(seo, &SEOHandler::Check));
    // Here: the history and version routes, the restore and the three
    // schedule routes.
  });
  return r;
}

}  // namespace kestrune::api::handlers::article
