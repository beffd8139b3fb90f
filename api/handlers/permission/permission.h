#pragma once
// The handler of /v1/permission: the permission catalogue by group, for
// clients that build a grant editor. Any verified caller may read it.
#include <memory>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/roleUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::permission {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::ListPermissionsUseCase> ListUseCase;
  // GET /: {"groups": [...]}.
  void List(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::ListPermissionsUseCase> list);

struct PermissionRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::ListPermissionsUseCase> ListPermissionsUseCase;
};

http::Router NewPermissionRouter(const PermissionRoutes& uc);

}  // namespace kestrune::api::handlers::permission
