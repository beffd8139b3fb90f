/*
 * Turns a user into the grants of their role and checks permission keys against them. The lookup
 * runs through resolveRole, Grants reduces its result to a grant set, and the Require methods pass
 * that set to the access rules of the domain.
 */
#include "internal/infrastructure/useCases/CheckPermissionUseCase.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

std::optional<role::Role> resolveRole(const platform::context::Context& ctx, role::Repository& roles,
                                      const user::User& u) {
  if (u.RoleID == 0) return std::nullopt;
  try {
    return roles.Get(ctx, u.RoleID);
  } catch (const std::exception& ex) {
    auto e = errors::From(ex);
    // Only a missing role counts as having none. Other errors are rethrown, so a failing store
    // surfaces as an error and is not mistaken for a user without permissions.
    if (errors::Is(e, role::ErrRoleNotFound)) return std::nullopt;
    throw e;
  }
}

role::GrantSet CheckPermissionUseCase::Grants(const platform::context::Context& ctx, const user::User& u) {
  auto r = resolveRole(ctx, *roles_, u);
  // No role becomes an empty grant set, so callers need no separate case for it.
  return r ? r->GrantSet() : role::GrantSet{};
}

role::GrantSet CheckPermissionUseCase::RequireFor(const platform::context::Context& ctx, std::string_view key,
                                                  std::string_view typeKey, const user::User& u) {
  return domain::access::RequireFor(Grants(ctx, u), key, typeKey);
}

role::GrantSet CheckPermissionUseCase::Require(const platform::context::Context& ctx, std::string_view key,
                                               const user::User& u) {
  // An untyped check is RequireFor with an empty type key, which keeps a single path to the access
  // rules.
  return RequireFor(ctx, key, "", u);
}

role::GrantSet CheckPermissionUseCase::RequireAll(const platform::context::Context& ctx, std::string_view key,
                                                  const user::User& u) {
  return domain::access::RequireAll(Grants(ctx, u), key);
}

std::shared_ptr<CheckPermissionUseCase> NewCheckPermissionUseCase(std::shared_ptr<role::Repository> roles) {
  return std::make_shared<CheckPermissionUseCase>(std::move(roles));
}

}  // namespace kestrune::infrastructure::useCases
