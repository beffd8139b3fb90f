#pragma once
// The administration of accounts beside invitations: the directory of users
// and open invitations, the lookup of names by id, role changes of other
// users, their removal, the caller's own display name and the move of the
// owner's role to another account. Role changes and removals are
// compare-and-set on the role the client saw, so a concurrent change makes
// them fail instead of acting on a stale picture.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/useCases/GetMyAccessUseCase.h"
#include "internal/infrastructure/useCases/roleRules.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

// Type "user", the decimal id and NameOrUsername.
audit::Target userTarget(const user::User& u);
RoleAssigner newRoleAssigner(const user::User& u);
// None for id 0 and for a user that no longer exists.
std::optional<RoleAssigner> resolveRoleAssigner(const context::Context& ctx, user::Repository& users, uint32_t id);

// One row of the directory: an account or an open invitation.
struct DirectoryEntry {
  uint32_t ID = 0;
  // "user" or "invite".
  std::string Kind;
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::optional<RoleRef> Role;
  std::optional<RoleAssigner> RoleAssignedBy;
  std::string Status;
  timeutil::Time CreatedAt;
};

struct UserName {
  uint32_t ID = 0;
  std::string DisplayName;
};

// The most ids one lookup takes.
inline constexpr size_t kMaxLookupIDs = 100;
// The longest display name, in characters.
inline constexpr size_t kMaxDisplayNameRunes = 60;

class ListUsersAndInvitesUseCase {
 public:
  ListUsersAndInvitesUseCase(
      std::shared_ptr<user::Repository> users, std::shared_ptr<domain::invite::Repository> invites,
      std::shared_ptr<role::Repository> roles, std::function<timeutil::Time()> now = [] { return timeutil::Now(); })
      : userRepository_(std::move(users)),
        inviteRepository_(std::move(invites)),
        roles_(std::move(roles)),
        now_(std::move(now)) {}
  // Newest first; accepted invitations are left out.
  std::vector<DirectoryEntry> ListUsersAndInvites(const context::Context& ctx);

 private:
  std::shared_ptr<user::Repository> userRepository_;
  std::shared_ptr<domain::invite::Repository> inviteRepository_;
  std::shared_ptr<role::Repository> roles_;
  std::function<timeutil::Time()> now_;
};

class LookupUserNamesUseCase {
 public:
  explicit LookupUserNamesUseCase(std::shared_ptr<user::Repository> users) : users_(std::move(users)) {}
  // By ascending id; unknown ids are left out. ErrInvalidUserLookup for no
  // id or more than kMaxLookupIDs distinct ones.
  std::vector<UserName> Lookup(const context::Context& ctx, const std::vector<uint32_t>& ids);

 private:
  std::shared_ptr<user::Repository> users_;
};

class ChangeUserRoleUseCase {
 public:
  ChangeUserRoleUseCase(std::shared_ptr<user::Repository> users, std::shared_ptr<role::Repository> roles,
                        std::shared_ptr<contenttype::Repository> contentTypes,
                        std::shared_ptr<audit::Recorder> recorder)
      : users_(std::move(users)),
        roles_(std::move(roles)),
        contentTypes_(std::move(contentTypes)),
        recorder_(std::move(recorder)) {}
  DirectoryEntry ChangeRole(const context::Context& ctx, const ContentCaller& caller, uint32_t userID, uint32_t roleID);

 private:
  DirectoryEntry entryOf(const context::Context& ctx, const user::User& u, const role::Role& r);

  std::shared_ptr<user::Repository> users_;
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<audit::Recorder> recorder_;
};

class RemoveUserUseCase {
 public:
  RemoveUserUseCase(std::shared_ptr<user::Repository> users, std::shared_ptr<role::Repository> roles,
                    std::shared_ptr<contenttype::Repository> contentTypes, std::shared_ptr<audit::Recorder> recorder)
      : users_(std::move(users)),
        roles_(std::move(roles)),
        contentTypes_(std::move(contentTypes)),
        recorder_(std::move(recorder)) {}
  // Deletes another account only while it still holds expectedRoleID.
  void Remove(const context::Context& ctx, const ContentCaller& caller, uint32_t userID, uint32_t expectedRoleID);

 private:
  std::shared_ptr<user::Repository> users_;
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<audit::Recorder> recorder_;
};

class UpdateUserProfileUseCase {
 public:
  UpdateUserProfileUseCase(std::shared_ptr<user::Repository> users, std::shared_ptr<audit::Recorder> recorder)
      : userRepository_(std::move(users)), recorder_(std::move(recorder)) {}
  // The saved user. ErrUserNotFound, ErrInvalidDisplayName.
  user::User UpdateDisplayName(const context::Context& ctx, uint32_t userID, std::string_view name);

 private:
  std::shared_ptr<user::Repository> userRepository_;
  std::shared_ptr<audit::Recorder> recorder_;
};

struct OwnershipSuccessor {
  uint32_t ID = 0;
  std::string Name;
};

struct OwnershipPredecessor {
  uint32_t ID = 0;
  std::string Name;
  RoleRef Role;
};

struct OwnershipTransfer {
  OwnershipSuccessor Owner;
  OwnershipPredecessor FormerOwner;
  void WriteJSON(json::Writer& w) const;
};

class TransferOwnershipUseCase {
 public:
  TransferOwnershipUseCase(std::shared_ptr<user::Repository> users, std::shared_ptr<role::Repository> roles,
                           std::shared_ptr<audit::Recorder> recorder)
      : users_(std::move(users)), roles_(std::move(roles)), recorder_(std::move(recorder)) {}
  // ErrInvalidOwnershipTransfer, ErrConfirmationEmailMismatch,
  // ErrUserRoleChanged, ErrRoleNotFound, store errors.
  OwnershipTransfer Transfer(const context::Context& ctx, const ContentCaller& caller, uint32_t userID,
                             std::string_view confirmEmail);

 private:
  std::shared_ptr<user::Repository> users_;
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<audit::Recorder> recorder_;
};

}  // namespace kestrune::infrastructure::useCases
