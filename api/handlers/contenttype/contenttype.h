#pragma once
// The handlers of /v1/content-type: the content types users define (list,
// read, create, replace, delete), and the router that also carries the
// entries of each type under /v1/content-type/{key}. The route middleware
// checks the schema permissions; an entry route checks the content
// permission for the type its path names.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/contentTypeUseCases.h"
#include "internal/infrastructure/useCases/entryUseCases.h"
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::contenttype {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::CreateContentTypeUseCase> CreateUseCase;
  std::shared_ptr<useCases::ListContentTypesUseCase> ListUseCase;
  std::shared_ptr<useCases::GetContentTypeUseCase> GetUseCase;
  std::shared_ptr<useCases::UpdateContentTypeUseCase> UpdateUseCase;
  std::shared_ptr<useCases::DeleteContentTypeUseCase> DeleteUseCase;

  // GET /: every type, by name.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /{key}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /: 201.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // PUT /{key}: the body replaces name, icon and fields; the key stays.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{key}: 204.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::CreateContentTypeUseCase> create,
                   std::shared_ptr<useCases::ListContentTypesUseCase> list,
                   std::shared_ptr<useCases::GetContentTypeUseCase> get,
                   std::shared_ptr<useCases::UpdateContentTypeUseCase> update,
                   std::shared_ptr<useCases::DeleteContentTypeUseCase> del);

// What the router is built from, named as the wiring's use case record names
// them.
struct ContentTypeRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  // The process's one API-key middleware.
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::CreateContentTypeUseCase> CreateContentTypeUseCase;
  std::shared_ptr<useCases::ListContentTypesUseCase> ListContentTypesUseCase;
  std::shared_ptr<useCases::GetContentTypeUseCase> GetContentTypeUseCase;
  std::shared_ptr<useCases::UpdateContentTypeUseCase> UpdateContentTypeUseCase;
  std::shared_ptr<useCases::DeleteContentTypeUseCase> DeleteContentTypeUseCase;
  std::shared_ptr<useCases::CreateEntryUseCase> CreateEntryUseCase;
  std::shared_ptr<useCases::GetEntryUseCase> GetEntryUseCase;
  std::shared_ptr<useCases::ListEntriesUseCase> ListEntriesUseCase;
  std::shared_ptr<useCases::UpdateEntryUseCase> UpdateEntryUseCase;
  std::shared_ptr<useCases::DeleteEntryUseCase> DeleteEntryUseCase;
  std::shared_ptr<useCases::SingleEntryUseCase> SingleEntryUseCase;
  // The entry history, its versions and their restore.
  std::shared_ptr<useCases::ListItemHistoryUseCase> ListItemHistoryUseCase;
  std::shared_ptr<useCases::ListVersionsUseCase> ListVersionsUseCase;
  std::shared_ptr<useCases::RestoreVersionUseCase> RestoreVersionUseCase;
};

// Every request first passes the audited chain that admits sessions and API
// keys and requires a signed-in, current, verified user (so an unknown path
// below the mount answers 401 to an anonymous caller), then its route's
// permission.
http::Router NewContentTypeRouter(const ContentTypeRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::contenttype
