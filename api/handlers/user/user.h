#pragma once
// The handlers of /v1/user: the caller's own display name, the directory of
// accounts and open invitations, the name lookup, invitations, role changes
// and removal of other accounts, the personal data export and the deletion
// of the caller's own account.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/accountDataUseCases.h"
#include "internal/infrastructure/useCases/inviteUseCases.h"
#include "internal/infrastructure/useCases/userUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::handlers::user {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::UpdateUserProfileUseCase> UpdateProfileUseCase;
  // PATCH /me: {"display_name"}; the public user record.
  void UpdateMe(http::ResponseWriter& w, http::Request& r) const;
};

struct LookupHandler {
  std::shared_ptr<useCases::LookupUserNamesUseCase> LookupUseCase;
  // GET /lookup?ids=1,2,3.
  void Lookup(http::ResponseWriter& w, http::Request& r) const;
};

struct InviteHandler {
  std::shared_ptr<useCases::CreateInviteUseCase> CreateInviteUseCase;
  std::shared_ptr<useCases::CancelInviteUseCase> CancelInviteUseCase;
  std::shared_ptr<useCases::RenewInviteUseCase> RenewInviteUseCase;
  std::shared_ptr<useCases::ListUsersAndInvitesUseCase> ListUsersAndInvitesUseCase;

  // GET /: accounts and open invitations, newest first.
  void ListUsers(http::ResponseWriter& w, http::Request& r) const;
  // POST /invite: 201.
  void CreateInvite(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /invite/{id}: 204.
  void CancelInvite(http::ResponseWriter& w, http::Request& r) const;
  // POST /invite/{id}/renew.
  void RenewInvite(http::ResponseWriter& w, http::Request& r) const;
};

struct RoleHandler {
  std::shared_ptr<useCases::ChangeUserRoleUseCase> ChangeUserRoleUseCase;
  // PUT /{id}/role: the user's directory row.
  void Change(http::ResponseWriter& w, http::Request& r) const;
};

struct RemoveHandler {
  std::shared_ptr<useCases::RemoveUserUseCase> RemoveUserUseCase;
  // DELETE /{id}?expected_role_id=n: 204.
  void Remove(http::ResponseWriter& w, http::Request& r) const;
};

struct ExportHandler {
  std::shared_ptr<useCases::ExportUserDataUseCase> ExportUseCase;
  // GET /me/export: the archive, streamed.
  void Export(http::ResponseWriter& w, http::Request& r) const;
};

struct DeleteAccountHandler {
  std::shared_ptr<useCases::DeleteOwnAccountUseCase> DeleteUseCase;
  bool IsProduction = false;
  // DELETE /me: 204 and the session cookie cleared.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};

// What the router is built from, named as the wiring's use case record names
// them.
struct UserRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  // The process's one API-key middleware.
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::UpdateUserProfileUseCase> UpdateUserProfileUseCase;
  std::shared_ptr<useCases::LookupUserNamesUseCase> LookupUserNamesUseCase;
  std::shared_ptr<useCases::CreateInviteUseCase> CreateInviteUseCase;
  std::shared_ptr<useCases::CancelInviteUseCase> CancelInviteUseCase;
  std::shared_ptr<useCases::RenewInviteUseCase> RenewInviteUseCase;
  std::shared_ptr<useCases::ListUsersAndInvitesUseCase> ListUsersAndInvitesUseCase;
  std::shared_ptr<useCases::ChangeUserRoleUseCase> ChangeUserRoleUseCase;
  std::shared_ptr<useCases::RemoveUserUseCase> RemoveUserUseCase;
  std::shared_ptr<useCases::ExportUserDataUseCase> ExportUserDataUseCase;
  std::shared_ptr<useCases::DeleteOwnAccountUseCase> DeleteOwnAccountUseCase;
};

// Profile, listing, lookup and invitations take API keys; the export, the
// account deletion, role changes and removals need a real session.
// Invitation writes are limited per client address (maxAttempts per
// window), account deletion per user, the export to one success per user
// in 15 minutes.
http::Router NewUserRouter(const UserRoutes& uc, bool isProduction, int maxAttempts,
                           platform::timeutil::Duration window, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::user
