/*
 * Reads and changes roles: a write passes the shared role rules in a fixed order, goes to the
 * store and leaves an audit event. Rules that refuse do so before the store call and record
 * nothing, while a failure of the store call itself goes to recordRoleWriteFailure. For that
 * reason the event is prepared before the write and completed after it. Update and Reset each
 * build an edited copy of the stored role and meet in write, which compares, saves and records.
 * Roles in answers pass through the viewer, so they show live grants rather than the stored list.
 */
#include "internal/infrastructure/useCases/roleUseCases.h"

#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

namespace {

constexpr std::string_view kOwnerOnlyEditing = "roles.edit_owner_only";

// Goes through JSON text because event parameters hold json::Value, while grants and diffs are
// typed.
json::Value jsonValue(const auto& v) { return json::Parse(json::Marshal(v)); }

// Asks for the permission itself, not for a role name, and puts the missing key into the error.
void requireOwnerOnlyEditing(const ContentCaller& caller) {
  if (!caller.Grants.Holds(kOwnerOnlyEditing))
    throw errors::Make<role::MissingPermissionError>(std::string(kOwnerOnlyEditing));
}

}  // namespace

std::vector<RoleView> ListRolesUseCase::List(const context::Context& ctx) {
  return viewer_.views(ctx, roles_->List(ctx));
}

RoleView GetRoleUseCase::Get(const context::Context& ctx, uint32_t id) {
  role::Role r = roles_->Get(ctx, id);
  return viewer_.one(ctx, viewer_.members(ctx, r.ID), r);
}

RoleView CreateRoleUseCase::Create(const context::Context& ctx, const ContentCaller& caller, std::string_view name,
                                   std::string_view description, const std::vector<role::Grant>& grants) {
  std::string trimmed = role::NormalizeName(name);
  // Runs before ensureCovered, so an owner-only grant is refused as such and not as an escalation.
  validateRoleGrants(ctx, *contentTypes_, grants);
  role::Role r;
  r.Name = trimmed;
  r.Description = description;
  r.Version = 1;
  r.Grants = normalizedGrants(grants);
  ensureCovered(ctx, caller, *contentTypes_, r);
  ensureNameFree(ctx, *roles_, r.Name, 0);
  audit::Event e = audit::NewEvent("role.create", audit::CategoryRoles);
  // No id exists before the store call, so a failed creation is recorded by name alone.
  e.Target = audit::NewTarget("role", "", r.Name);
  role::Role stored;
  // The event is moved away only inside the failure handler; after a successful write it is still
  // whole and is completed below.
  onFailure([&] { stored = roles_->Create(ctx, r); },
            [&](const errors::Error& err) { recordRoleWriteFailure(ctx, *recorder_, err, std::move(e)); });
  e.Target = roleTarget(stored);
  e.Params["added"] = jsonValue(stored.EffectiveGrants());
  recorder_->Record(ctx, std::move(e));
  return viewer_.one(ctx, 0, stored);
}

RoleView UpdateRoleUseCase::Update(const context::Context& ctx, const ContentCaller& caller, uint32_t id,
                                   std::string_view name, std::string_view description,
                                   const std::vector<role::Grant>& grants, uint32_t version) {
  role::Role current = roles_->Get(ctx, id);
  ensureEditable(current);
  // Comes before ensureNotOwnRole, so an admin who edits Admin is told of the missing permission.
  // After trimming, the name must match exactly: "Writers" or "writer" for Writer counts as a
  // rename.
  if (current.BuiltIn) {
    requireOwnerOnlyEditing(caller);
    std::string_view requested = platform::text::TrimSpace(name);
    if (requested.empty() || requested != current.Name) throw role::ErrBuiltInRoleRename;
  }
  ensureNotOwnRole(ctx, *roles_, *users_, caller, current);
  // Both states must be covered: here the role as it stands, so nobody cuts down a role that gives
  // more than they hold, and below the edited one, so nobody raises it beyond that.
  ensureCovered(ctx, caller, *contentTypes_, current);
  // An edit based on version 1 fails once the role is at version 2. The edited copy keeps the
  // version just read.
  if (version != current.Version) throw role::ErrRoleModifiedConcurrently;
  std::string trimmed = role::NormalizeName(name);
  validateRoleGrants(ctx, *contentTypes_, grants);
  role::Role edited = current;
  edited.Name = trimmed;
  edited.Description = description;
  edited.Grants = normalizedGrants(grants);
  ensureCovered(ctx, caller, *contentTypes_, edited);
  // Passing the role's own id lets it keep its name.
  ensureNameFree(ctx, *roles_, edited.Name, edited.ID);
  return write(ctx, caller, current, std::move(edited));
}

RoleView UpdateRoleUseCase::Reset(const context::Context& ctx, const ContentCaller& caller, uint32_t id,
                                  uint32_t version) {
  role::Role current = roles_->Get(ctx, id);
  ensureEditable(current);
  if (!current.BuiltIn) throw role::ErrRoleNotBuiltIn;
  requireOwnerOnlyEditing(caller);
  if (version != current.Version) throw role::ErrRoleModifiedConcurrently;
  // Matching by name works because Update refuses to rename built-in roles.
  std::optional<role::Role> seeded;
  for (auto& r : role::BuiltInRoles()) {
    if (r.Name == current.Name) seeded = std::move(r);
  }
  if (!seeded) throw role::ErrRoleNotBuiltIn;
  role::Role edited = current;
  edited.Description = seeded->Description;
  edited.Grants = seeded->EffectiveGrants();
  return write(ctx, caller, current, std::move(edited));
}

RoleView UpdateRoleUseCase::write(const context::Context& ctx, const ContentCaller& caller, const role::Role& current,
                                  role::Role edited) {
  // Counted once, so the answer and the event carry the same number.
  int64_t members = viewer_.members(ctx, current.ID);
  // Typed grants of content types that are gone count neither as kept nor
  // as removed.
  RoleView before = viewer_.one(ctx, members, current);
  role::GrantDiff diff = role::DiffGrants(before.Role.Grants, edited.Grants);
  // Leaves before the store call, so an edit that changes nothing keeps the version, the editor
  // and the time of the last edit.
  if (diff.Empty() && edited.Name == current.Name && edited.Description == current.Description) return before;
  audit::Event e = audit::NewEvent("role.edit", audit::CategoryRoles);
  e.Target = roleTarget(current);
  edited.UpdatedAt = now_();
  edited.UpdatedBy = caller.UserID;
  role::Role saved;
  onFailure([&] { saved = roles_->Save(ctx, edited); },
            [&](const errors::Error& err) { recordRoleWriteFailure(ctx, *recorder_, err, std::move(e)); });
  e.Target = roleTarget(saved);
  e.Params["added"] = jsonValue(diff.Added);
  e.Params["removed"] = jsonValue(diff.Removed);
  e.Params["changed"] = jsonValue(diff.Changed);
  e.Params["members"] = json::Value(members);
  audit::AppendTextChange(e.Changes, "name", current.Name, saved.Name);
  audit::AppendTextChange(e.Changes, "description", current.Description, saved.Description);
  recorder_->Record(ctx, std::move(e));
  return viewer_.one(ctx, members, saved);
}

void DeleteRoleUseCase::Delete(const context::Context& ctx, const ContentCaller& caller, uint32_t id) {
  role::Role r = roles_->Get(ctx, id);
  ensureEditable(r);
  ensureNotBuiltIn(r);
  ensureNotOwnRole(ctx, *roles_, *users_, caller, r);
  ensureCovered(ctx, caller, *contentTypes_, r);
  // Invitations count as members, even expired ones. Past this check the count is zero, which is
  // what the event states.
  if (viewer_.members(ctx, r.ID) > 0) throw role::ErrRoleHasMembers;
  audit::Event e = audit::NewEvent("role.delete", audit::CategoryRoles);
  e.Target = roleTarget(r);
  e.Params["members"] = json::Value(0);
  onFailure([&] { roles_->Delete(ctx, r.ID); },
            [&](const errors::Error& err) { recordRoleWriteFailure(ctx, *recorder_, err, std::move(e)); });
  recorder_->Record(ctx, std::move(e));
}

int64_t ReassignRoleMembersUseCase::Reassign(const context::Context& ctx, const ContentCaller& caller, uint32_t id,
                                             uint32_t targetRoleID) {
  role::Role source = roles_->Get(ctx, id);
  ensureEditable(source);
  ensureNotBuiltIn(source);
  ensureNotOwnRole(ctx, *roles_, *users_, caller, source);
  ensureCovered(ctx, caller, *contentTypes_, source);
  if (targetRoleID == 0 || targetRoleID == source.ID) throw role::ErrInvalidReassignTarget;
  role::Role target;
  // A missing target gets its own error, so it can't be taken for a missing source, which leaves
  // as ErrRoleNotFound.
  try {
    target = roles_->Get(ctx, targetRoleID);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    if (errors::Is(err, role::ErrRoleNotFound)) throw role::ErrReassignTargetNotFound;
    throw err;
  }
  if (target.Locked) throw role::ErrInvalidReassignTarget;
  // Moving members gives them the target's grants, so the caller must hold those as well as the
  // source's.
  ensureCovered(ctx, caller, *contentTypes_, target);
  audit::Event e = audit::NewEvent("role.reassign", audit::CategoryRoles);
  e.Target = roleTarget(source);
  e.Params["from"] = json::Value(static_cast<int64_t>(source.ID));
  e.Params["to"] = json::Value(static_cast<int64_t>(target.ID));
  e.Params["to_name"] = json::Value(target.Name);
  // Serves the failure event; a successful move overwrites it.
  e.Params["moved"] = json::Value(0);
  const int64_t moved = onFailure([&] { return roles_->ReassignMembers(ctx, source.ID, target.ID); },
                                  [&](errors::Error& err) {
                                    recordRoleWriteFailure(ctx, *recorder_, err, std::move(e));
                                    // Recorded as it came, answered as the missing target it means.
                                    if (errors::Is(err, role::ErrInvalidReassignTarget)) {
                                      err = role::ErrReassignTargetNotFound;
                                    }
                                  });
  // A move of nobody changes nothing and leaves no event.
  if (moved > 0) {
    e.Params["moved"] = json::Value(moved);
    recorder_->Record(ctx, std::move(e));
  }
  return moved;
}

// Opens a new group whenever the key differs from the last one, so the permissions of a group must
// be adjacent in the catalogue: keys a, a, b give two groups, but a, b, a would give three. The
// key is copied into the group before p is moved.
std::vector<PermissionGroup> ListPermissionsUseCase::List() const {
  std::vector<PermissionGroup> groups;
  for (auto& p : role::Catalogue()) {
    if (groups.empty() || groups.back().Key != p.Group) groups.push_back(PermissionGroup{p.Group, {}});
    groups.back().Items.push_back(std::move(p));
  }
  return groups;
}

}  // namespace kestrune::infrastructure::useCases
