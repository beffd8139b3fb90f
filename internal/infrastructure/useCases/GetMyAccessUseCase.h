#pragma once
// The caller's own access: its role, the role's effective grants and who
// assigned the role.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

// Who assigned a user's role: the trimmed display name, else the username.
struct RoleAssigner {
  uint32_t ID = 0;
  std::string Name;
  friend bool operator==(const RoleAssigner&, const RoleAssigner&) = default;
};

struct MyAccess {
  domain::role::Role Role;
  std::vector<domain::role::Grant> Grants;
  std::optional<RoleAssigner> AssignedBy;
};

class GetMyAccessUseCase {
 public:
  GetMyAccessUseCase(std::shared_ptr<domain::role::Repository> roles, std::shared_ptr<domain::user::Repository> users)
      : roles_(std::move(roles)), users_(std::move(users)) {}

  // ErrRoleNotFound when the user has no role or it is gone.
  MyAccess Get(const platform::context::Context& ctx, const domain::user::User& u);

 private:
  std::shared_ptr<domain::role::Repository> roles_;
  std::shared_ptr<domain::user::Repository> users_;
};

std::shared_ptr<GetMyAccessUseCase> NewGetMyAccessUseCase(std::shared_ptr<domain::role::Repository> roles,
                                                          std::shared_ptr<domain::user::Repository> users);

}  // namespace kestrune::infrastructure::useCases
