/*
 * Carries out the account operations by joining the user, role, invitation and content type stores
 * and answering with directory rows, names or the saved account. Role change, removal and
 * ownership transfer share one path: load the accounts, check the rules, build an audit event, run
 * a single repository write under a failure hook, and record the event once the write has
 * succeeded. Rule violations found before the write throw without an audit record. Role change and
 * removal hand the write the role id they checked against, because the account can change between
 * the read and the write.
 */
#include "internal/infrastructure/useCases/userUseCases.h"

#include <algorithm>
#include <set>

#include "internal/infrastructure/useCases/CheckPermissionUseCase.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace invite = domain::invite;

namespace {

constexpr std::string_view kStatusAccepted = "accepted";

// The failures of a role change that are answered but not recorded.
const std::vector<errors::Error>& quietRoleChangeFailures() {
  // Built on the first call, so it does not depend on the order in which the error values of other
  // files are initialised.
  static const std::vector<errors::Error> quiet = {user::ErrUserRoleChanged, user::ErrUserNotFound,
                                                   role::ErrRoleNotFound, role::ErrUnknownRole};
  return quiet;
}

// Compares with errors::Is and stops at the first match; an empty list gives false.
bool isAny(const errors::Error& err, const std::vector<errors::Error>& list) {
  for (const auto& e : list) {
    if (errors::Is(err, e)) return true;
  }
  return false;
}

DirectoryEntry userEntry(const user::User& u, std::optional<RoleRef> r, std::optional<RoleAssigner> by) {
  DirectoryEntry e;
  e.ID = u.ID;
  e.Kind = "user";
  e.Username = u.Username;
  e.DisplayName = u.DisplayName;
  e.Email = u.Email;
  e.Role = std::move(r);
  e.RoleAssignedBy = std::move(by);
  // Accounts carry a fixed status, because the field is shared with invitations, which put their
  // computed status there.
  e.Status = std::string(kStatusAccepted);
  e.CreatedAt = u.CreatedAt;
  return e;
}

}  // namespace

audit::Target userTarget(const user::User& u) {
  return audit::NewTarget("user", std::to_string(u.ID), u.NameOrUsername());
}

RoleAssigner newRoleAssigner(const user::User& u) { return RoleAssigner{u.ID, u.NameOrUsername()}; }

std::optional<RoleAssigner> resolveRoleAssigner(const context::Context& ctx, user::Repository& users, uint32_t id) {
  if (id == 0) return std::nullopt;
  try {
    return newRoleAssigner(users.Get(ctx, id));
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    // A removed assigner is ordinary data and gives no value. Other errors go up, since swallowing
    // them would make a store failure look like a role that nobody assigned.
    if (errors::Is(err, user::ErrUserNotFound)) return std::nullopt;
    throw err;
  }
}

// Roles, users and invitations are each loaded in one call and joined in memory, so the number of
// queries does not grow with the directory.
std::vector<DirectoryEntry> ListUsersAndInvitesUseCase::ListUsersAndInvites(const context::Context& ctx) {
  std::map<uint32_t, RoleRef> refs = roleRefsByID(ctx, *roles_);
  auto refOf = [&](uint32_t id) -> std::optional<RoleRef> {
    auto it = refs.find(id);
    // A role id without a loaded role leaves the field empty instead of failing the whole list.
    if (it == refs.end()) return std::nullopt;
    return it->second;
  };
  // One instant serves the whole list, so two invitations are not judged against different times.
  timeutil::Time now = now_();
  std::vector<user::User> users = userRepository_->GetAll(ctx);
  // The map points into users, so that vector must not be changed or moved while the map is in
  // use.
  std::map<uint32_t, const user::User*> byID;
  for (const auto& u : users) byID[u.ID] = &u;
  std::vector<DirectoryEntry> out;
  for (const auto& u : users) {
    std::optional<RoleAssigner> by;
    if (u.RoleAssignedByID != 0) {
      // An assigner missing from the loaded accounts leaves the field empty, the same answer as
      // resolveRoleAssigner but without a read per user.
      if (auto it = byID.find(u.RoleAssignedByID); it != byID.end()) by = newRoleAssigner(*it->second);
    }
    out.push_back(userEntry(u, refOf(u.RoleID), std::move(by)));
  }
  for (const auto& inv : inviteRepository_->GetAll(ctx)) {
    invite::Status status = inv.StatusAt(now);
    if (status == invite::StatusAccepted) continue;
    DirectoryEntry e;
    e.ID = inv.ID;
    e.Kind = "invite";
    e.Email = inv.Email;
    e.Role = refOf(inv.RoleID);
    e.Status = status;
    e.CreatedAt = inv.CreatedAt;
    out.push_back(std::move(e));
  }
  // Being stable, the sort keeps accounts ahead of invitations created at the same instant, as
  // they were appended in that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

std::vector<UserName> LookupUserNamesUseCase::Lookup(const context::Context& ctx, const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> distinct;
  std::set<uint32_t> seen;
  for (uint32_t id : ids) {
    // Keeps the first occurrence of an id: 7, 7, 3 becomes 7, 3. The limit below is therefore
    // checked on distinct ids, and 150 copies of one id count as one.
    if (seen.insert(id).second) distinct.push_back(id);
  }
  if (distinct.empty() || distinct.size() > kMaxLookupIDs) throw user::ErrInvalidUserLookup;
  std::vector<user::User> found = users_->FindByIDs(ctx, distinct);
  std::sort(found.begin(), found.end(), [](const user::User& a, const user::User& b) { return a.ID < b.ID; });
  std::vector<UserName> out;
  out.reserve(found.size());
  for (const auto& u : found) out.push_back(UserName{u.ID, u.NameOrUsername()});
  return out;
}

// Expects u as it stands after a write, because the assigner is read from its RoleAssignedByID.
DirectoryEntry ChangeUserRoleUseCase::entryOf(const context::Context& ctx, const user::User& u, const role::Role& r) {
  return userEntry(u, NewRoleRef(r), resolveRoleAssigner(ctx, *users_, u.RoleAssignedByID));
}

DirectoryEntry ChangeUserRoleUseCase::ChangeRole(const context::Context& ctx, const ContentCaller& caller,
                                                 uint32_t userID, uint32_t roleID) {
  user::User target = users_->Get(ctx, userID);
  std::optional<role::Role> held = resolveRole(ctx, *roles_, target);
  // Checked before the new role is looked up, so the holder of a locked role is refused whatever
  // role was asked for.
  if (held && held->Locked) throw role::ErrRoleLocked;
  role::Role next = assignableRole(ctx, *roles_, roleID);
  if (caller.UserID == target.ID) throw role::ErrCannotChangeOwnRole;
  std::vector<std::string> typeKeys = allowedTypeKeys(ctx, *contentTypes_);
  // The caller must cover what the user holds now as well as what it gets.
  if (held) ensureCoveredBy(caller, typeKeys, *held);
  ensureCoveredBy(caller, typeKeys, next);
  // Comes after the coverage checks, so a caller who may not make the change is refused even when
  // it would alter nothing. Past them, an unchanged role is answered without a write or an audit
  // record.
  if (held && held->ID == next.ID) return entryOf(ctx, target, next);

  audit::Event e = audit::NewEvent("user.change_role", audit::CategoryUsers);
  e.Target = audit::NewTarget("user", std::to_string(target.ID), target.Username);
  // Passing target.RoleID makes the write conditional. If the account was read with role 3 and
  // someone else sets 5 meanwhile, the write still expects 3 and fails instead of overwriting the
  // 5.
  const user::User saved =
      onFailure([&] { return users_->UpdateRole(ctx, target.ID, target.RoleID, next.ID, caller.UserID); },
                [&](errors::Error& err) {
                  // A role deleted meanwhile is answered as an unknown one, unrecorded.
                  if (errors::Is(err, role::ErrRoleNotFound)) {
                    err = role::ErrUnknownRole;
                    return;
                  }
                  if (!isAny(err, quietRoleChangeFailures())) recordFailure(ctx, *recorder_, err, {}, std::move(e));
                });
  // For an account that held no resolvable role the event has neither a "from" value nor a text
  // change, just the "to" below.
  if (held) {
    e.Params["from"] = json::Value(static_cast<int64_t>(held->ID));
    audit::AppendTextChange(e.Changes, "role", held->Name, next.Name);
  }
  e.Params["to"] = json::Value(static_cast<int64_t>(next.ID));
  recorder_->Record(ctx, std::move(e));
  return entryOf(ctx, saved, next);
}

void RemoveUserUseCase::Remove(const context::Context& ctx, const ContentCaller& caller, uint32_t userID,
                               uint32_t expectedRoleID) {
  // Rejected before any read, because expectedRoleID is the condition of the delete below and zero
  // is not accepted as one.
  if (expectedRoleID == 0) throw role::ErrUnknownRole;
  user::User target = users_->Get(ctx, userID);
  if (target.ID == caller.UserID) throw role::ErrCannotChangeOwnRole;
  // Gives an early answer to a stale request. DeleteIfRole gets the same expected id, since the
  // role can still change after this read.
  if (target.RoleID != expectedRoleID) throw user::ErrUserRoleChanged;
  // An account without a role, or whose role is gone, needs no coverage.
  if (std::optional<role::Role> held = resolveRole(ctx, *roles_, target)) {
    if (held->Locked) throw role::ErrRoleLocked;
    ensureCoveredBy(caller, allowedTypeKeys(ctx, *contentTypes_), *held);
  }
  audit::Event e = audit::NewEvent("user.remove", audit::CategoryUsers);
  e.Target = audit::NewTarget("user", std::to_string(target.ID), target.Username);
  // A role changed in between is answered without a record; other failures of the delete are
  // recorded. The event is moved away just on that path, so the success record below still has it
  // whole.
  onFailure([&] { users_->DeleteIfRole(ctx, target.ID, expectedRoleID); },
            [&](const errors::Error& err) {
              if (!errors::Is(err, user::ErrUserRoleChanged)) recordFailure(ctx, *recorder_, err, {}, std::move(e));
            });
  recorder_->Record(ctx, std::move(e));
}

user::User UpdateUserProfileUseCase::UpdateDisplayName(const context::Context& ctx, uint32_t userID,
                                                       std::string_view name) {
  // The old state is needed for the comparison below. A failure of this read happens before the
  // recording starts and leaves no audit entry.
  user::User before = userRepository_->Get(ctx, userID);
  audit::Event e = audit::NewEvent("user.update_profile", audit::CategoryUsers);
  e.Target = userTarget(before);
  std::string trimmed(platform::text::TrimSpace(name));
  user::User saved;
  recordingFailure(ctx, *recorder_, e, [&] {
    // The limit applies after trimming and counts characters, not bytes: 60 two-byte letters take
    // 120 bytes and pass, 61 fail. An empty name passes this check.
    if (platform::text::RuneCount(trimmed) > kMaxDisplayNameRunes) throw user::ErrInvalidDisplayName;
    saved = userRepository_->UpdateDisplayName(ctx, userID, trimmed);
  });
  // Compares the stored names, so sending the present name with extra outer spaces still runs the
  // write but records no change.
  if (saved.DisplayName != before.DisplayName) {
    // The target is rebuilt so that the event is labelled with the new name.
    e.Target = userTarget(saved);
    e.Changes.push_back(audit::TextChange("display_name", before.DisplayName, saved.DisplayName));
    recorder_->Record(ctx, std::move(e));
  }
  return saved;
}

void OwnershipTransfer::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("owner");
  w.BeginObject();
  w.Field("id", Owner.ID);
  w.Field("name", Owner.Name);
  w.EndObject();
  w.Key("former_owner");
  w.BeginObject();
  w.Field("id", FormerOwner.ID);
  w.Field("name", FormerOwner.Name);
  w.Field("role", FormerOwner.Role);
  w.EndObject();
  w.EndObject();
}

OwnershipTransfer TransferOwnershipUseCase::Transfer(const context::Context& ctx, const ContentCaller& caller,
                                                     uint32_t userID, std::string_view confirmEmail) {
  user::User successor;
  try {
    successor = users_->Get(ctx, userID);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    // An unknown id gets the same error as the caller's own account or an unverified one.
    if (errors::Is(err, user::ErrUserNotFound)) throw user::ErrInvalidOwnershipTransfer;
    throw err;
  }
  if (successor.ID == caller.UserID || !successor.IsVerified) throw user::ErrInvalidOwnershipTransfer;
  // The comparison is exact: a different letter case or an outer space is a mismatch.
  if (confirmEmail != successor.Email) throw user::ErrConfirmationEmailMismatch;
  user::User former = users_->Get(ctx, caller.UserID);
  // Both roles are resolved before the write, so a missing built-in role stops the transfer while
  // neither account has changed.
  role::Role owner = builtInRole(ctx, *roles_, "Owner");
  role::Role admin = builtInRole(ctx, *roles_, "Admin");

  audit::Event e = audit::NewEvent("user.transfer_ownership", audit::CategoryUsers);
  e.Security = true;
  e.Target = audit::NewTarget("user", std::to_string(successor.ID), successor.Username);
  // Both accounts change in one repository call; two separate calls could leave two owners or none
  // if the second failed.
  onFailure([&] { users_->TransferOwnership(ctx, former.ID, successor.ID, owner.ID, admin.ID); },
            [&](const errors::Error& err) {
              if (!isAny(err, {user::ErrUserRoleChanged, user::ErrInvalidOwnershipTransfer, user::ErrUserNotFound})) {
                recordFailure(ctx, *recorder_, err, {}, std::move(e));
              }
            });
  e.Params["from"] = json::Value(static_cast<int64_t>(former.ID));
  e.Params["to"] = json::Value(static_cast<int64_t>(successor.ID));
  recorder_->Record(ctx, std::move(e));
  // The names come from the reads before the transfer, while the former owner's role is the one
  // just passed to the write, not the one read.
  return OwnershipTransfer{{successor.ID, successor.NameOrUsername()},
                           {former.ID, former.NameOrUsername(), NewRoleRef(admin)}};
}

}  // namespace kestrune::infrastructure::useCases
