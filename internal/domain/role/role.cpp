/*
 * Holds the fixed permission catalogue and decides what a role's grants allow. A grant key is
 * plain, or typed with a content type after a colon, and is resolved against the catalogue.
 * Role::GrantSet turns the stored grants into a table of scopes, which ScopeFor reads for the
 * other checks. The validators throw on a bad list, whereas Role::GrantSet gives nothing for a
 * grant it cannot resolve, so a stale key does not fail a request. The catalogue, its index and
 * each thread's last resolved set are kept between calls.
 */
#include "internal/domain/role/role.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "platform/text/text.h"

namespace kestrune::domain::role {

const errors::Error ErrRoleNotFound = errors::New("role not found");
const errors::Error ErrUnknownPermission = errors::New("unknown permission");
const errors::Error ErrRoleModifiedConcurrently = errors::New("role was modified concurrently");
const errors::Error ErrInvalidScope = errors::New("invalid scope for permission");
const errors::Error ErrOwnerOnlyPermission = errors::New("owner-only permission granted to a non-owner role");
const errors::Error ErrPermissionGrantedTwice = errors::New("permission granted more than once");
const errors::Error ErrMissingPermission = errors::New("missing permission");
const errors::Error ErrRoleHasMembers = errors::New("role still has members");
const errors::Error ErrRoleNameUsed = errors::New("role name already used");
const errors::Error ErrRoleLocked = errors::New("role is locked");
const errors::Error ErrRoleBuiltIn = errors::New("role is built in");
const errors::Error ErrBuiltInRoleRename = errors::New("built-in role cannot be renamed");
const errors::Error ErrCannotChangeOwnRole = errors::New("cannot change the role you hold");
const errors::Error ErrInvalidRoleName = errors::New("invalid role name");
const errors::Error ErrUnknownContentType = errors::New("unknown content type");
const errors::Error ErrRoleNotBuiltIn = errors::New("role is not built in");
const errors::Error ErrInvalidReassignTarget = errors::New("invalid reassign target");
const errors::Error ErrReassignTargetNotFound = errors::New("reassign target not found");
const errors::Error ErrGrantsExceedCaller = errors::New("grants more than the caller holds");
const errors::Error ErrUnknownRole = errors::New("unknown role");

namespace {

constexpr std::string_view kContentPrefix = "content.";
constexpr size_t kMaxTypedKeyBytes = 100;

// Puts scopes in order so that they can be compared; an unknown string ranks with "none" and so
// never widens access.
int Rank(std::string_view scope) {
  if (scope == ScopeAll) return 2;
  if (scope == ScopeOwn) return 1;
  return 0;
}

// Keys are looked up on every permission check, so the catalogue is indexed
// once instead of being walked per lookup.
const Permission* Lookup(std::string_view key) {
  // The views and pointers stay good because the catalogue is a constant static that is never
  // resized.
  static const std::unordered_map<std::string_view, const Permission*> index = [] {
    std::unordered_map<std::string_view, const Permission*> m;
    for (const auto& p : PermissionCatalogue()) m.emplace(p.Key, &p);
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

bool IsTypeKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// The type is a view into the parsed key, so it must not outlive that key's text.
struct TypedKey {
  const Permission* permission;
  std::string_view type;
};

std::optional<TypedKey> parseTypedKey(std::string_view key) {
  auto colon = key.find(':');
  // The limit covers the whole key: "content.update:" takes 15 bytes, which leaves 85 for the
  // type.
  if (colon == std::string_view::npos || key.size() > kMaxTypedKeyBytes) return std::nullopt;
  std::string_view base = key.substr(0, colon);
  std::string_view type = key.substr(colon + 1);
  if (type.empty()) return std::nullopt;
  const Permission* p = Lookup(base);
  if (p == nullptr || !p->PerType()) return std::nullopt;
  // The split is at the first colon, so a second one lands in the type and is refused here.
  if (!std::all_of(type.begin(), type.end(), IsTypeKeyChar)) return std::nullopt;
  return TypedKey{p, type};
}

// The catalogue entry behind a plain or typed key.
const Permission* resolveGrantKey(std::string_view key) {
  if (key.find(':') == std::string_view::npos) return Lookup(key);
  auto typed = parseTypedKey(key);
  return typed ? typed->permission : nullptr;
}

// Toggles can only carry "all". Deleting and publishing content are left out, and authors and
// activity are limited to the writer's own records.
std::vector<Grant> writerGrants() {
  return {
      {"content.read", "all"}, {"content.create", "all"}, {"content.update", "all"},
      {"schema.view", "all"},  {"media.view", "all"},     {"media.upload", "all"},
      {"authors.view", "all"}, {"authors.edit", "own"},   {"activity.view", "own"},
  };
}

}  // namespace

// Decided by the key's prefix, so a new catalogue entry under "content." accepts typed grants
// without further change.
bool Permission::PerType() const { return Key.starts_with(kContentPrefix); }

const std::vector<Permission>& PermissionCatalogue() {
  // Each row is key, group, kind and owner-only. The group need not match the key's prefix: the
  // API key and webhook permissions belong to "settings". Moving a row also changes the order of
  // Effective and which key Covers reports first.
  static const std::vector<Permission> catalogue = {
      {"content.read", "content", "scoped", false},
      {"content.create", "content", "toggle", false},
      {"content.update", "content", "scoped", false},
      {"content.delete", "content", "scoped", false},
      {"content.publish", "content", "scoped", false},
      {"schema.view", "schema", "toggle", false},
      {"schema.edit", "schema", "toggle", false},
      {"schema.delete", "schema", "toggle", false},
      {"media.view", "media", "toggle", false},
      {"media.upload", "media", "toggle", false},
      {"media.delete", "media", "scoped", false},
      {"authors.view", "authors", "toggle", false},
      {"authors.create", "authors", "toggle", false},
      {"authors.edit", "authors", "scoped", false},
      {"authors.delete", "authors", "toggle", false},
      {"activity.view", "activity", "scoped", false},
      {"activity.export", "activity", "toggle", false},
      {"users.view", "users", "toggle", false},
      {"users.invite", "users", "toggle", false},
      {"users.change_role", "users", "toggle", false},
      {"users.remove", "users", "toggle", false},
      {"settings.view", "settings", "toggle", false},
      {"settings.edit_general", "settings", "toggle", false},
      {"settings.manage_sites", "settings", "toggle", false},
      {"settings.delete_site", "settings", "toggle", true},
      {"apikeys.view", "settings", "scoped", false},
      {"apikeys.create", "settings", "toggle", false},
      {"apikeys.revoke", "settings", "scoped", false},
      {"webhooks.view", "settings", "toggle", false},
      {"webhooks.manage", "settings", "toggle", false},
      {"roles.view", "roles", "toggle", false},
      {"roles.manage", "roles", "toggle", false},
      {"roles.edit_owner_only", "roles", "toggle", true},
      {"system.apply_updates", "system", "toggle", true},
      {"system.edit_retention", "system", "toggle", true},
      {"system.transfer_ownership", "system", "toggle", true},
  };
  return catalogue;
}

std::vector<Permission> Catalogue() { return PermissionCatalogue(); }

void Grant::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.Field("scope", Scope);
  w.EndObject();
}

void GrantChange::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.Field("from", From);
  w.Field("to", To);
  w.EndObject();
}

std::pair<std::string, std::string> ParseTypedKey(std::string_view key) {
  auto typed = parseTypedKey(key);
  if (!typed) throw ErrUnknownPermission;
  // Both parts are copied, so the result may outlive the key passed in.
  return {typed->permission->Key, std::string(typed->type)};
}

void ValidateGrants(bool ownerRole, const std::vector<Grant>& grants) {
  std::set<std::string_view> seen;
  for (const auto& g : grants) {
    const Permission* p = resolveGrantKey(g.Key);
    if (p == nullptr) throw ErrUnknownPermission;
    if (p->OwnerOnly && !ownerRole) throw ErrOwnerOnlyPermission;
    // "none" is accepted only on a typed key, where it takes one content type out of a plain
    // grant. A plain key with "none" is ErrInvalidScope; such a grant is simply left off the list.
    bool typedNone = g.Key.find(':') != std::string::npos && g.Scope == ScopeNone;
    if (!typedNone) {
      bool ok = p->Kind == KindToggle ? g.Scope == ScopeAll : (g.Scope == ScopeAll || g.Scope == ScopeOwn);
      if (!ok) throw ErrInvalidScope;
    }
    // Checked last, so a repeated key with a bad scope reports the scope. Plain and typed keys
    // differ as text and may stand side by side.
    if (!seen.insert(g.Key).second) throw ErrPermissionGrantedTwice;
  }
}

void ValidateGrantTypes(const std::vector<Grant>& grants, const std::vector<std::string>& knownTypeKeys) {
  for (const auto& g : grants) {
    if (g.Key.find(':') == std::string::npos) continue;
    // Throws ErrUnknownPermission for a malformed typed key, before its content type is looked up.
    auto [base, type] = ParseTypedKey(g.Key);
    if (std::find(knownTypeKeys.begin(), knownTypeKeys.end(), type) == knownTypeKeys.end()) {
      throw ErrUnknownContentType;
    }
  }
}

GrantDiff DiffGrants(const std::vector<Grant>& before, const std::vector<Grant>& after) {
  // The views point into the two argument lists, which outlive the maps. If a key is repeated, its
  // last scope counts.
  std::map<std::string_view, std::string_view> was, now;
  for (const auto& g : before) was[g.Key] = g.Scope;
  for (const auto& g : after) now[g.Key] = g.Scope;
  GrantDiff diff;
  for (const auto& g : after) {
    auto it = was.find(g.Key);
    if (it == was.end()) {
      diff.Added.push_back(g);
    } else if (it->second != g.Scope) {
      // For example, content.read going from "own" to "all" is one change, not a removal and an
      // addition.
      diff.Changed.push_back({g.Key, std::string(it->second), g.Scope});
    }
  }
  for (const auto& g : before) {
    if (!now.contains(g.Key)) diff.Removed.push_back(g);
  }
  return diff;
}

bool SameName(std::string_view a, std::string_view b) {
  return platform::text::EqualFold(platform::text::TrimSpace(a), platform::text::TrimSpace(b));
}

// Only the ends are trimmed; letter case is kept, and SameName ignores it when comparing.
std::string NormalizeName(std::string_view name) {
  std::string_view trimmed = platform::text::TrimSpace(name);
  if (trimmed.empty()) throw ErrInvalidRoleName;
  return std::string(trimmed);
}

GrantSet Role::GrantSet() const {
  // Every signed-in request resolves its caller's role, and a role's grants
  // seldom change: the last set this thread resolved serves while the
  // grants it came from are the same.
  struct Resolved {
    bool valid = false;
    bool locked = false;
    std::vector<Grant> grants;
    role::GrantSet set;
  };
  thread_local Resolved last;
  // The grants themselves are compared rather than the id or version, so an edited role is
  // resolved anew. Locked is compared too, because it decides whether owner-only grants count.
  if (last.valid && last.locked == Locked && last.grants == Grants) return last.set;
  // Within Role the bare name GrantSet means this method, so the type has to be qualified.
  role::GrantSet set;
  auto scopes = std::make_shared<role::GrantSet::Scopes>();
  for (const auto& g : Grants) {
    const Permission* p = resolveGrantKey(g.Key);
    if (p == nullptr) continue;
    // An owner-only grant in an unlocked role has no effect, even if it was stored.
    if (p->OwnerOnly && !Locked) continue;
    // Anything not recognised below stays "none", such as "own" on a toggle. The entry is still
    // stored, because a typed "none" must override the plain grant.
    std::string scope(ScopeNone);
    if (g.Scope == ScopeAll) {
      scope = ScopeAll;
    } else if (g.Scope == ScopeOwn && p->Kind == KindScoped) {
      scope = ScopeOwn;
    }
    auto it = scopes->find(g.Key);
    if (it == scopes->end()) {
      scopes->emplace(g.Key, std::move(scope));
    } else if (Rank(scope) < Rank(it->second)) {
      // Of repeated keys the narrowest scope wins, whatever their order: "all" and "own" give
      // "own".
      it->second = std::move(scope);
    }
  }
  // From here on the table is reached only as const, which lets copies of the set share it.
  set.scopes_ = std::move(scopes);
  if (Locked) {
    // Being locked is not enough: the role must also hold each owner-only permission in full, and
    // one missing clears the flag. HoldsAll reads the table, so it must be set before this.
    set.owner_ = true;
    for (const auto& p : PermissionCatalogue()) {
      if (p.OwnerOnly && !set.HoldsAll(p.Key)) {
        set.owner_ = false;
        break;
      }
    }
  }
  last = Resolved{true, Locked, Grants, set};
  return set;
}

std::vector<Grant> Role::EffectiveGrants() const { return GrantSet().Effective(); }

// Writes the grants as stored, not as resolved, so a grant that has no effect still appears.
void Role::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("description", Description);
  w.Field("built_in", BuiltIn);
  w.Field("locked", Locked);
  w.Field("version", Version);
  w.Key("grants");
  w.BeginArray();
  for (const auto& g : Grants) g.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

const GrantSet::Scopes& GrantSet::scopes() const {
  // Lets a default set, which has no table, be read like an empty one.
  static const Scopes none;
  return scopes_ ? *scopes_ : none;
}

Scope GrantSet::ScopeFor(std::string_view key, std::string_view typeKey) const {
  const Scopes& held = scopes();
  if (!typeKey.empty()) {
    std::string typed;
    typed.reserve(key.size() + 1 + typeKey.size());
    typed.append(key).append(":").append(typeKey);
    // A bad type, or a type on a permission that takes none, gives "none" at once instead of
    // falling back to the plain grant.
    if (!parseTypedKey(typed)) return Scope(ScopeNone);
    auto it = held.find(typed);
    // A typed entry wins even when it is narrower: with content.update "all" and
    // content.update:article "none", articles are refused and other types stay allowed.
    if (it != held.end()) return it->second;
  }
  // A key that already contains a colon finds nothing here; the type has to come in typeKey.
  if (key.find(':') == std::string_view::npos) {
    auto it = held.find(key);
    if (it != held.end()) return it->second;
  }
  return Scope(ScopeNone);
}

bool GrantSet::Permits(std::string_view key, std::string_view typeKey, uint32_t callerID, uint32_t ownerID) const {
  Scope scope = ScopeFor(key, typeKey);
  if (scope == ScopeAll) return true;
  // Without the zero test, a caller with id 0 would own each record whose owner id is 0.
  return scope == ScopeOwn && callerID != 0 && callerID == ownerID;
}

bool GrantSet::HoldsFor(std::string_view key, std::string_view typeKey) const {
  return ScopeFor(key, typeKey) != ScopeNone;
}

bool GrantSet::Holds(std::string_view key) const { return ScopeFor(key) != ScopeNone; }

bool GrantSet::HoldsAll(std::string_view key) const { return ScopeFor(key) == ScopeAll; }

void GrantSet::Covers(const GrantSet& other, std::vector<std::string> typeKeys) const {
  // Sorting the copy makes the first key reported independent of the order the caller passed.
  std::sort(typeKeys.begin(), typeKeys.end());
  for (const auto& p : PermissionCatalogue()) {
    if (Rank(other.ScopeFor(p.Key)) > Rank(ScopeFor(p.Key))) {
      throw errors::Make<EscalationError>(p.Key);
    }
    if (!p.PerType()) continue;
    for (const auto& type : typeKeys) {
      // The plain comparison is not enough: if both hold content.update "all" but this set has
      // "own" for article, ranks 2 and 1 differ and content.update:article is reported.
      if (Rank(other.ScopeFor(p.Key, type)) > Rank(ScopeFor(p.Key, type))) {
        throw errors::Make<EscalationError>(p.Key + ":" + type);
      }
    }
  }
}

std::vector<Grant> GrantSet::typedGrants(std::string_view key) const {
  std::string prefix(key);
  // The colon keeps the plain key itself out of the range.
  prefix += ':';
  std::vector<Grant> out;
  // The map is ordered by bytes, so the typed keys of one permission are
  // adjacent and already sorted.
  const Scopes& scopes = this->scopes();
  for (auto it = scopes.lower_bound(prefix); it != scopes.end() && it->first.starts_with(prefix); ++it) {
    out.push_back({it->first, it->second});
  }
  return out;
}

std::vector<Grant> GrantSet::Effective() const {
  std::vector<Grant> out;
  for (const auto& p : PermissionCatalogue()) {
    Scope scope = ScopeFor(p.Key);
    if (scope != ScopeNone) out.push_back({p.Key, scope});
    if (p.PerType()) {
      auto typed = typedGrants(p.Key);
      // Typed entries are listed even with scope "none", so a content type taken out of a plain
      // grant remains visible.
      out.insert(out.end(), typed.begin(), typed.end());
    }
  }
  return out;
}

// The ids stay 0. Owner receives all 36 permissions and Admin the 31 that are not owner-only; only
// Owner is locked, which its owner-only grants need in order to count.
std::vector<Role> BuiltInRoles() {
  auto builtIn = [](std::string name, bool locked) {
    Role r;
    r.Name = std::move(name);
    r.BuiltIn = true;
    r.Locked = locked;
    r.Version = 1;
    return r;
  };
  Role owner = builtIn("Owner", true);
  Role admin = builtIn("Admin", false);
  for (const auto& p : PermissionCatalogue()) {
    owner.Grants.push_back({p.Key, std::string(ScopeAll)});
    if (!p.OwnerOnly) admin.Grants.push_back({p.Key, std::string(ScopeAll)});
  }
  Role writer = builtIn("Writer", false);
  writer.Grants = writerGrants();
  return {std::move(owner), std::move(admin), std::move(writer)};
}

std::string MissingPermissionError::Message() const { return ErrMissingPermission.Text() + ": " + Key; }

// Matches whichever key is carried, so the key shows in the message without affecting the
// comparison.
bool MissingPermissionError::Matches(const errors::Error& target) const { return target == ErrMissingPermission; }

std::string EscalationError::Message() const { return ErrGrantsExceedCaller.Text() + ": " + Key; }

bool EscalationError::Matches(const errors::Error& target) const { return target == ErrGrantsExceedCaller; }

}  // namespace kestrune::domain::role
