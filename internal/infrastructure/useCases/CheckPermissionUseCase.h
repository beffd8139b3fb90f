#pragma once
// The permission check behind every protected route: the grants of the
// user's role, read afresh on every call (a role edit or a role change
// applies from the next request on). A user without a role, or whose role
// is gone, holds nothing.
#include <memory>
#include <optional>
#include <string_view>

#include "internal/domain/access/access.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"

namespace kestrune::infrastructure::useCases {

namespace role = domain::role;
namespace user = domain::user;

class CheckPermissionUseCase final : public domain::access::PermissionChecker {
 public:
  explicit CheckPermissionUseCase(std::shared_ptr<role::Repository> roles) : roles_(std::move(roles)) {}

  role::GrantSet Grants(const platform::context::Context& ctx, const user::User& u) override;
  // MissingPermissionError names the plain key, never the typed one.
  role::GrantSet RequireFor(const platform::context::Context& ctx, std::string_view key, std::string_view typeKey,
                            const user::User& u) override;
  role::GrantSet Require(const platform::context::Context& ctx, std::string_view key, const user::User& u) override;
  role::GrantSet RequireAll(const platform::context::Context& ctx, std::string_view key, const user::User& u) override;

 private:
  std::shared_ptr<role::Repository> roles_;
};

std::shared_ptr<CheckPermissionUseCase> NewCheckPermissionUseCase(std::shared_ptr<role::Repository> roles);

// The role the user holds, or nothing when the user has none or it is gone;
// other store errors are thrown.
std::optional<role::Role> resolveRole(const platform::context::Context& ctx, role::Repository& roles,
                                      const user::User& u);

}  // namespace kestrune::infrastructure::useCases
