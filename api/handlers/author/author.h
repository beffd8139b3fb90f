#pragma once
// The handlers of /v1/author: editors list, create, edit and delete the
// public bylines; any verified user creates the author of their own
// account. Listing admits API keys; every change needs a real session.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/authorUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::author {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::ListAuthorsUseCase> ListUseCase;
  std::shared_ptr<useCases::CreateAuthorUseCase> CreateUseCase;
  std::shared_ptr<useCases::CreateMyAuthorUseCase> CreateMyUseCase;
  std::shared_ptr<useCases::UpdateAuthorUseCase> UpdateUseCase;
  std::shared_ptr<useCases::DeleteAuthorUseCase> DeleteUseCase;

  // GET /?page=&size=&q=, with X-Total-Count.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // POST /: 201.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // POST /me: 201 with slug_adjusted.
  void CreateMine(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /{id}.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{id}?reassign_to=none|<author id>: 204.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::ListAuthorsUseCase> list,
                   std::shared_ptr<useCases::CreateAuthorUseCase> create,
                   std::shared_ptr<useCases::CreateMyAuthorUseCase> createMine,
                   std::shared_ptr<useCases::UpdateAuthorUseCase> update,
                   std::shared_ptr<useCases::DeleteAuthorUseCase> del);

struct AuthorRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::ListAuthorsUseCase> ListAuthorsUseCase;
  std::shared_ptr<useCases::CreateAuthorUseCase> CreateAuthorUseCase;
  std::shared_ptr<useCases::CreateMyAuthorUseCase> CreateMyAuthorUseCase;
  std::shared_ptr<useCases::UpdateAuthorUseCase> UpdateAuthorUseCase;
  std::shared_ptr<useCases::DeleteAuthorUseCase> DeleteAuthorUseCase;
};

// No router-wide chain: each group carries its own, so an unknown path
// answers without a credential check.
http::Router NewAuthorRouter(const AuthorRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::author
