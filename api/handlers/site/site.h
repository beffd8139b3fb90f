#pragma once
// The handlers of /v1/site: listing sites (any verified caller), creating,
// editing, making one the default and deleting one (sessions with the site
// permissions, checked by the routes). Every use-case error is answered
// through one ordered table, which the sitemap handler shares.
#include <memory>

#include "internal/infrastructure/useCases/publicArticleUseCases.h"
#include "internal/infrastructure/useCases/siteUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::site {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::ListSitesUseCase> ListUseCase;
  std::shared_ptr<useCases::CreateSiteUseCase> CreateUseCase;
  std::shared_ptr<useCases::UpdateSiteUseCase> UpdateUseCase;
  std::shared_ptr<useCases::SetDefaultSiteUseCase> SetDefaultUseCase;
  std::shared_ptr<useCases::DeleteSiteUseCase> DeleteUseCase;

  // GET /: the matching sites, X-Total-Count their number.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // POST /: 201 with the new site.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /{id}: 200 with the site as stored afterwards.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /{id}/default: 200 with the site.
  void SetDefault(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{id}?reassign_to=: 204.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::ListSitesUseCase> list,
                   std::shared_ptr<useCases::CreateSiteUseCase> create,
                   std::shared_ptr<useCases::UpdateSiteUseCase> update,
                   std::shared_ptr<useCases::SetDefaultSiteUseCase> setDefault,
                   std::shared_ptr<useCases::DeleteSiteUseCase> remove);

// The public sitemap of a site.
struct SitemapHandler {
  std::shared_ptr<useCases::ListSitemapUseCase> ListUseCase;

  // GET /{key}/sitemap?page=&size=: 200 with one page of entries (sizes 25,
  // 50, 100 or 500), X-Total-Count their number over all pages.
  void Sitemap(http::ResponseWriter& w, http::Request& r) const;
};

SitemapHandler NewSitemapHandler(std::shared_ptr<useCases::ListSitemapUseCase> list);

// A missing permission, else the first row of the site error table that err
// is or wraps, as a plain-text code with its status; 500 "Internal server
// error" otherwise. The site routes answer their failures by it.
void writeSiteError(http::ResponseWriter& w, const platform::errors::Error& err);

}  // namespace kestrune::api::handlers::site
