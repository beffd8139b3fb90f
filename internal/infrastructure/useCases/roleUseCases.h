#pragma once
// Role management: listing and reading roles, creating custom roles,
// editing roles and resetting built-in ones to their defaults, deleting
// roles nobody holds and moving the members of one role to another, and the
// permission catalogue by group. Every write applies the role rules (nobody
// hands out more than they hold, the owner's role is locked, nobody edits
// the role they hold), keeps concurrent edits apart by version and records
// what it changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/useCases/roleRules.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

class ListRolesUseCase {
 public:
  ListRolesUseCase(std::shared_ptr<role::Repository> roles, roleViewer viewer)
      : roles_(std::move(roles)), viewer_(std::move(viewer)) {}
  // Every role, ascending id.
  std::vector<RoleView> List(const context::Context& ctx);

 private:
  std::shared_ptr<role::Repository> roles_;
  roleViewer viewer_;
};

class GetRoleUseCase {
 public:
  GetRoleUseCase(std::shared_ptr<role::Repository> roles, roleViewer viewer)
      : roles_(std::move(roles)), viewer_(std::move(viewer)) {}
  // ErrRoleNotFound.
  RoleView Get(const context::Context& ctx, uint32_t id);

 private:
  std::shared_ptr<role::Repository> roles_;
  roleViewer viewer_;
};

class CreateRoleUseCase {
 public:
  CreateRoleUseCase(std::shared_ptr<role::Repository> roles, std::shared_ptr<contenttype::Repository> contentTypes,
                    std::shared_ptr<audit::Recorder> recorder, roleViewer viewer)
      : roles_(std::move(roles)),
        contentTypes_(std::move(contentTypes)),
        recorder_(std::move(recorder)),
        viewer_(std::move(viewer)) {}
  RoleView Create(const context::Context& ctx, const ContentCaller& caller, std::string_view name,
                  std::string_view description, const std::vector<role::Grant>& grants);

 private:
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<audit::Recorder> recorder_;
  roleViewer viewer_;
};

class UpdateRoleUseCase {
 public:
  UpdateRoleUseCase(
      std::shared_ptr<role::Repository> roles, std::shared_ptr<user::Repository> users,
      std::shared_ptr<contenttype::Repository> contentTypes, std::shared_ptr<audit::Recorder> recorder,
      roleViewer viewer, std::function<timeutil::Time()> now = [] { return timeutil::Now(); })
      : roles_(std::move(roles)),
        users_(std::move(users)),
        contentTypes_(std::move(contentTypes)),
        recorder_(std::move(recorder)),
        viewer_(std::move(viewer)),
        now_(std::move(now)) {}
  RoleView Update(const context::Context& ctx, const ContentCaller& caller, uint32_t id, std::string_view name,
                  std::string_view description, const std::vector<role::Grant>& grants, uint32_t version);
  // A built-in role back to its seeded description and grants.
  RoleView Reset(const context::Context& ctx, const ContentCaller& caller, uint32_t id, uint32_t version);

 private:
  RoleView write(const context::Context& ctx, const ContentCaller& caller, const role::Role& current,
                 role::Role edited);

  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<user::Repository> users_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<audit::Recorder> recorder_;
  roleViewer viewer_;
  std::function<timeutil::Time()> now_;
};

class DeleteRoleUseCase {
 public:
  DeleteRoleUseCase(std::shared_ptr<role::Repository> roles, std::shared_ptr<user::Repository> users,
                    std::shared_ptr<contenttype::Repository> contentTypes, std::shared_ptr<audit::Recorder> recorder,
                    roleViewer viewer)
      : roles_(std::move(roles)),
        users_(std::move(users)),
        contentTypes_(std::move(contentTypes)),
        recorder_(std::move(recorder)),
        viewer_(std::move(viewer)) {}
  void Delete(const context::Context& ctx, const ContentCaller& caller, uint32_t id);

 private:
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<user::Repository> users_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<audit::Recorder> recorder_;
  roleViewer viewer_;
};

class ReassignRoleMembersUseCase {
 public:
  ReassignRoleMembersUseCase(std::shared_ptr<role::Repository> roles, std::shared_ptr<user::Repository> users,
                             std::shared_ptr<contenttype::Repository> contentTypes,
                             std::shared_ptr<audit::Recorder> recorder)
      : roles_(std::move(roles)),
        users_(std::move(users)),
        contentTypes_(std::move(contentTypes)),
        recorder_(std::move(recorder)) {}
  // The number of users and invitations moved.
  int64_t Reassign(const context::Context& ctx, const ContentCaller& caller, uint32_t id, uint32_t targetRoleID);

 private:
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<user::Repository> users_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<audit::Recorder> recorder_;
};

struct PermissionGroup {
  std::string Key;
  std::vector<role::Permission> Items;
};

class ListPermissionsUseCase {
 public:
  // The catalogue, grouped in catalogue order.
  std::vector<PermissionGroup> List() const;
};

}  // namespace kestrune::infrastructure::useCases
