#pragma once
// The handlers of /v1/article: list, read, create, translate, edit, publish,
// unpublish and delete article versions. Every single-version answer is the
// version with the editorial description the caller is entitled to; every
// refusal goes through the article error answers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "api/pkg/keptanswers/keptanswers.h"
#include "internal/domain/article/article.h"
#include "internal/infrastructure/useCases/CreateArticleUseCase.h"
#include "internal/infrastructure/useCases/CreateTranslationUseCase.h"
#include "internal/infrastructure/useCases/GetArticleUseCase.h"
#include "internal/infrastructure/useCases/ListArticlesUseCase.h"
#include "internal/infrastructure/useCases/ResolveArticleSEOUseCase.h"
#include "internal/infrastructure/useCases/ScheduleArticleUseCase.h"
#include "internal/infrastructure/useCases/UpdateArticleUseCase.h"
#include "internal/infrastructure/useCases/articleSEO.h"
#include "internal/infrastructure/useCases/publicArticleUseCases.h"
#include "internal/infrastructure/useCases/storyUseCases.h"
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/json/json.h"

namespace kestrune::api::handlers::article {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

// The body cap of the article routes.
inline constexpr int64_t kBodyLimit = 1 << 20;

struct Handler {
  std::shared_ptr<useCases::CreateArticleUseCase> createUseCase;
  std::shared_ptr<useCases::GetArticleUseCase> getUseCase;
  std::shared_ptr<useCases::ListArticlesUseCase> listUseCase;
  std::shared_ptr<useCases::DeleteArticleUseCase> deleteUseCase;
  std::shared_ptr<useCases::UpdateArticleUseCase> updateUseCase;
  std::shared_ptr<useCases::CreateTranslationUseCase> translationUseCase;
  std::shared_ptr<useCases::DescribeArticleUseCase> describeUseCase;
  // Pages of the version list and single versions as they were sent, while
  // the data stays as it was.
  std::shared_ptr<pkg::keptanswers::KeptAnswers> keptAnswers = std::make_shared<pkg::keptanswers::KeptAnswers>();

  // GET /: 200 with one page of versions, or of stories with group=story.
  void ListArticles(http::ResponseWriter& w, http::Request& r) const;
  // GET /{id}: 200.
  void GetArticle(http::ResponseWriter& w, http::Request& r) const;
  // POST /: 201 with the new version (a translation when the body names a
  // story).
  void PostArticle(http::ResponseWriter& w, http::Request& r) const;
  // POST /{id}/translations: 201.
  void PostTranslation(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /{id}: 200.
  void UpdateArticleBody(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /{id}/publish and /{id}/unpublish: 200.
  void PublishArticle(http::ResponseWriter& w, http::Request& r) const;
  void UnpublishArticle(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{id}: 204.
  void DeleteArticle(http::ResponseWriter& w, http::Request& r) const;

 private:
  void setIsOnline(http::ResponseWriter& w, http::Request& r, bool online) const;
  void createTranslation(http::ResponseWriter& w, http::Request& r, useCases::CreateTranslationCommand cmd) const;
  void listStories(http::ResponseWriter& w, http::Request& r, const useCases::StoryListQuery& q) const;
};

// The SEO metadata of a version and the check of a draft.
struct SEOHandler {
  std::shared_ptr<useCases::ResolveArticleSEOUseCase> ResolveUseCase;
  std::shared_ptr<useCases::CheckArticleSEOUseCase> CheckUseCase;

  // GET /{id}/seo: 200 with the resolved metadata.
  void Resolve(http::ResponseWriter& w, http::Request& r) const;
  // POST /{id}/seo/check: 200 with the check of the draft; nothing saved.
  void Check(http::ResponseWriter& w, http::Request& r) const;
};

// The public reads of published versions, for anyone.
struct PublicHandler {
  std::shared_ptr<useCases::ResolvePublicArticleUseCase> resolveUseCase;
  // For the data's stamp only.
  std::shared_ptr<useCases::ListArticlesUseCase> listUseCase;
  // Answers as they were sent, while the data stays as it was.
  std::shared_ptr<pkg::keptanswers::KeptAnswers> keptAnswers = std::make_shared<pkg::keptanswers::KeptAnswers>();

  // GET /site/{key}/lang/{lang}/article/{slug}: 200 with the version and
  // its alternates.
  void Lookup(http::ResponseWriter& w, http::Request& r) const;
  // GET /site/{key}/story/{story_id}?lang=&fallback=default: 200 with the
  // chosen version, the language asked for and whether the default stood in.
  void Story(http::ResponseWriter& w, http::Request& r) const;
};

// Shared by the other handlers of versions and stories.
using LogFunc = std::function<void(std::string_view line)>;

// The "format" parameter, lower-cased, "markdown" by default; writes the
// 400 answer and gives nothing for any other value.
std::optional<domain::article::BodyFormat> parseBodyFormat(http::ResponseWriter& w, const http::Request& r);
// The answer of every single-version route.
void writeArticleResponse(http::ResponseWriter& w, http::Request& r, useCases::DescribeArticleUseCase& describe,
                          int status, const domain::article::BodyFormat& format, const LogFunc& log,
                          const domain::article::Article& version);
// The version as the article routes write it, with its description.
std::string encodeArticle(const domain::article::BodyFormat& format, const pkg::access::ContentCaller& caller,
                          const domain::article::Article& version, const useCases::ArticleDescription& description);
// A missing permission or a known article error; false when neither.
bool writeKnownArticleError(http::ResponseWriter& w, const platform::errors::Error& err);
// writeKnownArticleError, else 500 "Internal server error".
void writeArticleErrorResponse(http::ResponseWriter& w, const platform::errors::Error& err);
// The routes whose table differs from the family's (writeArticleErrorResponse),
// each run under its own guard: the delete's 500 has its own text, the list
// answers every failure alike, and a restore knows a missing version first.
void writeDeleteError(http::ResponseWriter& w, const platform::errors::Error& err);
void writeListError(http::ResponseWriter& w, const platform::errors::Error& err);
void writeRestoreError(http::ResponseWriter& w, const platform::errors::Error& err);
// A body that could not be decoded: 413 past the body cap, else 400.
void writeBadBody(http::ResponseWriter& w, const http::Request& r);

// What the router is built from, named as the wiring's use case record names
// them.
struct ArticleRoutes {
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::CreateArticleUseCase> CreateArticleUseCase;
  std::shared_ptr<useCases::GetArticleUseCase> GetArticleUseCase;
  std::shared_ptr<useCases::ListArticlesUseCase> ListArticlesUseCase;
  std::shared_ptr<useCases::DeleteArticleUseCase> DeleteArticleUseCase;
  std::shared_ptr<useCases::UpdateArticleUseCase> UpdateArticleUseCase;
  std::shared_ptr<useCases::CreateTranslationUseCase> CreateTranslationUseCase;
  std::shared_ptr<useCases::DescribeArticleUseCase> DescribeArticleUseCase;
  // The history and version reads.
  std::shared_ptr<useCases::ListItemHistoryUseCase> ListItemHistoryUseCase;
  std::shared_ptr<useCases::ListVersionsUseCase> ListVersionsUseCase;
  std::shared_ptr<useCases::ScheduleArticleUseCase> ScheduleArticleUseCase;
  std::shared_ptr<useCases::CancelScheduleUseCase> CancelScheduleUseCase;
  std::shared_ptr<useCases::RetryScheduleUseCase> RetryScheduleUseCase;
  std::shared_ptr<useCases::RestoreVersionUseCase> RestoreVersionUseCase;
  // The SEO routes.
  std::shared_ptr<useCases::ResolveArticleSEOUseCase> ResolveArticleSEOUseCase;
  std::shared_ptr<useCases::CheckArticleSEOUseCase> CheckArticleSEOUseCase;
  // Answers kept while the data stays as it was, shared with the public
  // reads.
  std::shared_ptr<pkg::keptanswers::KeptAnswers> KeptAnswers = std::make_shared<pkg::keptanswers::KeptAnswers>();
};

// Mounted at /article below the token verifier. Reading admits anonymous
// callers; every change needs a verified account or an API key with the
// route's permission on articles.
http::Router NewArticleRouter(const ArticleRoutes& uc, const std::vector<std::string>& trustedProxies);

// Mounted at /public with no token, no key and no audit origin; publicReadLimit
// is the shared per-address budget of every public read.
// list gives the data's stamp that kept answers (in kept) are kept under.
http::Router NewPublicRouter(std::shared_ptr<useCases::ResolvePublicArticleUseCase> resolve,
                             std::shared_ptr<useCases::ListArticlesUseCase> list,
                             std::shared_ptr<pkg::keptanswers::KeptAnswers> kept, http::Middleware publicReadLimit);

}  // namespace kestrune::api::handlers::article
