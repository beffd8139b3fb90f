/*
 * Holds the rules that role use cases share, and builds the role views they return. The ensure
 * functions return quietly when a rule holds and throw when it doesn't, so they belong before any
 * write. allowedTypeKeys supplies the sorted type keys used both to check grants and to hide stale
 * ones from views. roleViewer gathers member counts, editor names and type keys, then combines
 * them with each role through toRoleView and liveGrants.
 */
#include "internal/infrastructure/useCases/roleRules.h"

#include <algorithm>
#include <set>

#include "internal/infrastructure/useCases/CheckPermissionUseCase.h"
#include "internal/infrastructure/useCases/auditFailures.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

void RoleEditor::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.EndObject();
}

// Writes the nested role's fields at the same level as the view's own, so readers see one flat
// object.
void RoleView::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", Role.ID);
  w.Field("name", Role.Name);
  w.Field("description", Role.Description);
  w.Field("built_in", Role.BuiltIn);
  w.Field("locked", Role.Locked);
  w.Field("version", Role.Version);
  w.Field("grants", Role.Grants);
  w.Field("members", static_cast<long long>(Members));
  w.Field("updated_at", UpdatedAt);
  w.Field("updated_by", UpdatedBy);
  w.EndObject();
}

void RoleRef::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("built_in", BuiltIn);
  w.Field("locked", Locked);
  w.EndObject();
}

RoleRef NewRoleRef(const role::Role& r) { return RoleRef{r.ID, r.Name, r.BuiltIn, r.Locked}; }

std::map<uint32_t, RoleRef> roleRefsByID(const context::Context& ctx, role::Repository& roles) {
  std::map<uint32_t, RoleRef> out;
  for (const auto& r : roles.List(ctx)) out.emplace(r.ID, NewRoleRef(r));
  return out;
}

role::Role builtInRole(const context::Context& ctx, role::Repository& roles, std::string_view name) {
  role::Role r = roles.GetByName(ctx, name);
  // A role that merely carries the name is treated as missing, so a custom role can't stand in for
  // a built-in one.
  if (!r.BuiltIn) throw role::ErrRoleNotFound;
  return r;
}

role::Role assignableRole(const context::Context& ctx, role::Repository& roles, uint32_t roleID) {
  // Zero is refused without asking the store.
  if (roleID == 0) throw role::ErrUnknownRole;
  role::Role r;
  try {
    r = roles.Get(ctx, roleID);
  } catch (const std::exception& ex) {
    auto e = errors::From(ex);
    // A missing role becomes ErrUnknownRole here, as the ID came in as a choice and is not the
    // role being acted on; other errors pass on.
    if (errors::Is(e, role::ErrRoleNotFound)) throw role::ErrUnknownRole;
    throw e;
  }
  // The owner's role moves only through an ownership transfer.
  if (r.Locked) throw role::ErrRoleLocked;
  return r;
}

role::Role coveredAssignableRole(const context::Context& ctx, const ContentCaller& caller, role::Repository& roles,
                                 contenttype::Repository& contentTypes, uint32_t roleID) {
  // Runs first, so an unknown or locked role is reported before coverage is looked at.
  role::Role r = assignableRole(ctx, roles, roleID);
  ensureCovered(ctx, caller, contentTypes, r);
  return r;
}

std::vector<std::string> allowedTypeKeys(const context::Context& ctx, contenttype::Repository& contentTypes) {
  // "article" is added by hand, then the keys of the listed content types. Stored keys "page" and
  // "author" give article, author, page; the sort is required by the binary search in liveGrants.
  std::vector<std::string> keys = {"article"};
  for (const auto& ct : contentTypes.List(ctx)) keys.push_back(ct.Key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void ensureCovered(const context::Context& ctx, const ContentCaller& caller, contenttype::Repository& contentTypes,
                   const role::Role& r) {
  ensureCoveredBy(caller, allowedTypeKeys(ctx, contentTypes), r);
}

void ensureCoveredBy(const ContentCaller& caller, const std::vector<std::string>& typeKeys, const role::Role& r) {
  // A refusal can reach the caller only as an exception from Covers.
  caller.Grants.Covers(r.GrantSet(), typeKeys);
}

void ensureNotOwnRole(const context::Context& ctx, role::Repository& roles, user::Repository& users,
                      const ContentCaller& caller, const role::Role& r) {
  user::User me = users.Get(ctx, caller.UserID);
  // The caller's role is resolved from the freshly loaded user. When none resolves, there is
  // nothing to protect and the check passes.
  auto held = resolveRole(ctx, roles, me);
  if (held && held->ID == r.ID) throw role::ErrCannotChangeOwnRole;
}

void ensureEditable(const role::Role& r) {
  if (r.Locked) throw role::ErrRoleLocked;
}

void ensureNotBuiltIn(const role::Role& r) {
  if (r.BuiltIn) throw role::ErrRoleBuiltIn;
}

void ensureNameFree(const context::Context& ctx, role::Repository& roles, std::string_view name, uint32_t id) {
  for (const auto& r : roles.List(ctx)) {
    // The role with the given id is skipped, so an edit may keep its own name; an id that matches
    // no role compares against all of them.
    if (r.ID != id && role::SameName(r.Name, name)) throw role::ErrRoleNameUsed;
  }
}

void validateRoleGrants(const context::Context& ctx, contenttype::Repository& contentTypes,
                        const std::vector<role::Grant>& grants) {
  role::ValidateGrants(false, grants);
  // Reached only when the grants passed the first check; this one compares them with the type keys
  // that exist now.
  role::ValidateGrantTypes(grants, allowedTypeKeys(ctx, contentTypes));
}

std::vector<role::Grant> normalizedGrants(const std::vector<role::Grant>& grants) {
  // A throwaway role lends its EffectiveGrants, so these grants are normalised by the same code
  // that views use.
  role::Role r;
  r.Grants = grants;
  return r.EffectiveGrants();
}

audit::Target roleTarget(const role::Role& r) { return audit::NewTarget("role", std::to_string(r.ID), r.Name); }

const std::vector<errors::Error>& quietRoleWriteFailures() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<errors::Error> quiet = {role::ErrRoleModifiedConcurrently, role::ErrRoleHasMembers,
                                                   role::ErrRoleNotFound, role::ErrRoleNameUsed,
                                                   role::ErrInvalidReassignTarget};
  return quiet;
}

void recordRoleWriteFailure(const context::Context& ctx, audit::Recorder& recorder, const errors::Error& err,
                            audit::Event event) {
  // Failures matching the quiet list leave no audit event; another one, such as ErrRoleLocked,
  // goes on to recordFailure.
  for (const auto& quiet : quietRoleWriteFailures()) {
    if (errors::Is(err, quiet)) return;
  }
  recordFailure(ctx, recorder, err, {}, std::move(event));
}

int64_t roleViewer::members(const context::Context& ctx, uint32_t roleID) const {
  auto counts = roles_->MemberCounts(ctx);
  auto it = counts.find(roleID);
  // A role absent from the counts has no members.
  return it == counts.end() ? 0 : it->second;
}

std::map<uint32_t, std::string> roleViewer::editors(const context::Context& ctx,
                                                    const std::vector<role::Role>& roles) const {
  // The set asks for an editor of several roles only once. Users the store doesn't return simply
  // have no entry in the result.
  std::set<uint32_t> ids;
  for (const auto& r : roles) {
    if (r.UpdatedBy) ids.insert(*r.UpdatedBy);
  }
  std::map<uint32_t, std::string> names;
  if (ids.empty()) return names;
  for (const auto& u : users_->FindByIDs(ctx, std::vector<uint32_t>(ids.begin(), ids.end()))) {
    names[u.ID] = u.NameOrUsername();
  }
  return names;
}

std::vector<role::Grant> roleViewer::liveGrants(const std::vector<role::Grant>& grants,
                                                const std::vector<std::string>& typeKeys) const {
  std::vector<role::Grant> out;
  for (const auto& g : grants) {
    // A key without a colon is kept. Otherwise the part after the first colon must be a known
    // type: with keys article and page, "x:page" stays and "x:gone" is dropped. typeKeys must be
    // sorted.
    auto colon = g.Key.find(':');
    if (colon != std::string::npos && !std::binary_search(typeKeys.begin(), typeKeys.end(), g.Key.substr(colon + 1))) {
      continue;
    }
    out.push_back(g);
  }
  return out;
}

namespace {

RoleView toRoleView(int64_t members, const std::map<uint32_t, std::string>& editorNames, const role::Role& r) {
  RoleView v;
  v.Role = r;
  v.Role.Grants = r.EffectiveGrants();
  v.Members = members;
  // A zero time leaves the view's field at its default instead of showing a meaningless date.
  if (!r.UpdatedAt.IsZero()) v.UpdatedAt = r.UpdatedAt;
  if (r.UpdatedBy) {
    // An editor whose account wasn't found is left out, so the view names nobody.
    if (auto it = editorNames.find(*r.UpdatedBy); it != editorNames.end())
      v.UpdatedBy = RoleEditor{it->first, it->second};
  }
  return v;
}

}  // namespace

std::vector<RoleView> roleViewer::views(const context::Context& ctx, const std::vector<role::Role>& roles) const {
  // Counts, names and type keys are loaded once for the whole list, not once per role.
  auto counts = roles_->MemberCounts(ctx);
  auto names = editors(ctx, roles);
  auto typeKeys = allowedTypeKeys(ctx, *contentTypes_);
  std::vector<RoleView> out;
  out.reserve(roles.size());
  for (const auto& r : roles) {
    auto it = counts.find(r.ID);
    RoleView v = toRoleView(it == counts.end() ? 0 : it->second, names, r);
    // Has to follow toRoleView, which sets the effective grants and would overwrite an earlier
    // filtering.
    v.Role.Grants = liveGrants(v.Role.Grants, typeKeys);
    out.push_back(std::move(v));
  }
  return out;
}

// Takes the member count from its caller, so unlike views it doesn't load the counts.
RoleView roleViewer::one(const context::Context& ctx, int64_t members, const role::Role& r) const {
  auto names = editors(ctx, {r});
  RoleView v = toRoleView(members, names, r);
  v.Role.Grants = liveGrants(v.Role.Grants, allowedTypeKeys(ctx, *contentTypes_));
  return v;
}

}  // namespace kestrune::infrastructure::useCases
