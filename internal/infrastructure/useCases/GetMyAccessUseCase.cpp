/*
 * Answers what a user may do by loading the user's role, deriving its effective grants and then
 * looking up who assigned it.
 */
#include "internal/infrastructure/useCases/GetMyAccessUseCase.h"

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

MyAccess GetMyAccessUseCase::Get(const platform::context::Context& ctx, const domain::user::User& u) {
  // Role id 0 means no role, so it fails before any lookup.
  if (u.RoleID == 0) throw domain::role::ErrRoleNotFound;
  MyAccess out;
  out.Role = roles_->Get(ctx, u.RoleID);
  out.Grants = out.Role.EffectiveGrants();
  if (u.RoleAssignedByID != 0) {
    try {
      domain::user::User by = users_->Get(ctx, u.RoleAssignedByID);
      out.AssignedBy = RoleAssigner{by.ID, by.NameOrUsername()};
    } catch (const std::exception& ex) {
      auto e = errors::From(ex);
      // An assigner whose account is gone leaves AssignedBy unset; other failures are thrown on,
      // since the exception was converted to a platform error for this comparison.
      if (!errors::Is(e, domain::user::ErrUserNotFound)) throw e;
    }
  }
  return out;
}

std::shared_ptr<GetMyAccessUseCase> NewGetMyAccessUseCase(std::shared_ptr<domain::role::Repository> roles,
                                                          std::shared_ptr<domain::user::Repository> users) {
  return std::make_shared<GetMyAccessUseCase>(std::move(roles), std::move(users));
}

}  // namespace kestrune::infrastructure::useCases
