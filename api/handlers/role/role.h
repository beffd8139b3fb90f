/*
 * Declares the role endpoints in two layers. Handler keeps the use cases and offers one method per
 * operation; NewRoleRouter takes the larger RoleRoutes record, which adds the token verifier, the
 * user lookup, the permission checker and the API-key middleware that the routes need around those
 * methods. All dependencies except that middleware are held by shared_ptr, so a handler or router
 * can keep its use cases alive after the wiring record is gone.
 */
#pragma once
// The handlers of /v1/role: reading roles (API keys accepted) and, for
// sessions only, creating, editing, resetting, deleting roles and moving
// their members.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/roleUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::role {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

// The methods are const and the record has no per-request state, so one instance can serve many
// requests. Reset has no use case member of its own among these fields.
struct Handler {
  std::shared_ptr<useCases::ListRolesUseCase> ListUseCase;
  std::shared_ptr<useCases::GetRoleUseCase> GetUseCase;
  std::shared_ptr<useCases::CreateRoleUseCase> CreateUseCase;
  std::shared_ptr<useCases::UpdateRoleUseCase> UpdateUseCase;
  std::shared_ptr<useCases::DeleteRoleUseCase> DeleteUseCase;
  std::shared_ptr<useCases::ReassignRoleMembersUseCase> ReassignUseCase;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // 201 with the new role.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Reset(http::ResponseWriter& w, http::Request& r) const;
  // 204.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  // {"moved": n}.
  void Reassign(http::ResponseWriter& w, http::Request& r) const;
};

// Takes the use cases in the order of Handler's fields. Their types all differ, so a swapped pair
// does not compile.
Handler NewHandler(std::shared_ptr<useCases::ListRolesUseCase> list, std::shared_ptr<useCases::GetRoleUseCase> get,
                   std::shared_ptr<useCases::CreateRoleUseCase> create,
                   std::shared_ptr<useCases::UpdateRoleUseCase> update,
                   std::shared_ptr<useCases::DeleteRoleUseCase> del,
                   std::shared_ptr<useCases::ReassignRoleMembersUseCase> reassign);

// What the router is built from, named as the wiring's use case record names
// them.
struct RoleRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  // A ready-made middleware value rather than a use case, so the caller decides how keys are
  // looked up.
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::ListRolesUseCase> ListRolesUseCase;
  std::shared_ptr<useCases::GetRoleUseCase> GetRoleUseCase;
  std::shared_ptr<useCases::CreateRoleUseCase> CreateRoleUseCase;
  std::shared_ptr<useCases::UpdateRoleUseCase> UpdateRoleUseCase;
  std::shared_ptr<useCases::DeleteRoleUseCase> DeleteRoleUseCase;
  std::shared_ptr<useCases::ReassignRoleMembersUseCase> ReassignRoleMembersUseCase;
};

http::Router NewRoleRouter(const RoleRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::role
