#pragma once
// The role rules every account operation that touches roles shares: which
// roles may be given, the rule that nobody hands out more than they hold,
// the refusals of the locked and built-in roles and of one's own role, role
// names, grant validation, the recording of refused role writes, and the
// views of roles that answers carry. Every rule only reads, except
// recordRoleWriteFailure.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace role = domain::role;
namespace user = domain::user;
namespace audit = domain::audit;
namespace contenttype = domain::contenttype;
namespace context = platform::context;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
using domain::access::ContentCaller;

// Who last edited a role.
struct RoleEditor {
  uint32_t ID = 0;
  std::string Name;
  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const RoleEditor&, const RoleEditor&) = default;
};

// A role as answers show it: its live effective grants, its member count
// and its last edit.
struct RoleView {
  role::Role Role;
  int64_t Members = 0;
  std::optional<timeutil::Time> UpdatedAt;
  std::optional<RoleEditor> UpdatedBy;
  // id, name, description, built_in, locked, version, grants, members,
  // updated_at, updated_by.
  void WriteJSON(json::Writer& w) const;
};

// The short form of a role in user rows and invitations.
struct RoleRef {
  uint32_t ID = 0;
  std::string Name;
  bool BuiltIn = false;
  bool Locked = false;
  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const RoleRef&, const RoleRef&) = default;
};

RoleRef NewRoleRef(const role::Role& r);
// Every role's reference by id.
std::map<uint32_t, RoleRef> roleRefsByID(const context::Context& ctx, role::Repository& roles);

// The built-in role of that name; ErrRoleNotFound when the role of that
// name is not built in.
role::Role builtInRole(const context::Context& ctx, role::Repository& roles, std::string_view name);
// A role that may be given to a user or an invitation: ErrUnknownRole for
// id 0 or a missing role, ErrRoleLocked for the owner's role.
role::Role assignableRole(const context::Context& ctx, role::Repository& roles, uint32_t roleID);
// assignableRole, then ensureCovered.
role::Role coveredAssignableRole(const context::Context& ctx, const ContentCaller& caller, role::Repository& roles,
                                 contenttype::Repository& contentTypes, uint32_t roleID);
// "article" and every content type's key, in ascending byte order.
std::vector<std::string> allowedTypeKeys(const context::Context& ctx, contenttype::Repository& contentTypes);
// EscalationError unless the caller holds at least what the role gives.
void ensureCovered(const context::Context& ctx, const ContentCaller& caller, contenttype::Repository& contentTypes,
                   const role::Role& r);
void ensureCoveredBy(const ContentCaller& caller, const std::vector<std::string>& typeKeys, const role::Role& r);
// ErrCannotChangeOwnRole when r is the role the caller holds.
void ensureNotOwnRole(const context::Context& ctx, role::Repository& roles, user::Repository& users,
                      const ContentCaller& caller, const role::Role& r);
// ErrRoleLocked.
void ensureEditable(const role::Role& r);
// ErrRoleBuiltIn.
void ensureNotBuiltIn(const role::Role& r);
// ErrRoleNameUsed when a role other than id (0 for a new role) has the name.
void ensureNameFree(const context::Context& ctx, role::Repository& roles, std::string_view name, uint32_t id);
// The first fault of a custom role's grant list.
void validateRoleGrants(const context::Context& ctx, contenttype::Repository& contentTypes,
                        const std::vector<role::Grant>& grants);
// The stored form of a grant list.
std::vector<role::Grant> normalizedGrants(const std::vector<role::Grant>& grants);
audit::Target roleTarget(const role::Role& r);

// Errors of a role write that are not recorded.
const std::vector<platform::errors::Error>& quietRoleWriteFailures();
// Records the prepared event as failed unless err is a quiet role failure.
void recordRoleWriteFailure(const context::Context& ctx, audit::Recorder& recorder, const platform::errors::Error& err,
                            audit::Event event);

// Builds the views of roles.
class roleViewer {
 public:
  roleViewer(std::shared_ptr<role::Repository> roles, std::shared_ptr<user::Repository> users,
             std::shared_ptr<contenttype::Repository> contentTypes)
      : roles_(std::move(roles)), users_(std::move(users)), contentTypes_(std::move(contentTypes)) {}

  std::vector<RoleView> views(const context::Context& ctx, const std::vector<role::Role>& roles) const;
  RoleView one(const context::Context& ctx, int64_t members, const role::Role& r) const;
  int64_t members(const context::Context& ctx, uint32_t roleID) const;

 private:
  std::map<uint32_t, std::string> editors(const context::Context& ctx, const std::vector<role::Role>& roles) const;
  std::vector<role::Grant> liveGrants(const std::vector<role::Grant>& grants,
                                      const std::vector<std::string>& typeKeys) const;

  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<user::Repository> users_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
};

}  // namespace kestrune::infrastructure::useCases
