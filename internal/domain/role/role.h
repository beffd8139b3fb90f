#pragma once
// Roles and the permissions they grant. The catalogue of permissions is fixed;
// a role holds a list of grants, and GrantSet is the resolved form on which
// every permission check of the system is decided. Everything here is a pure
// function of its arguments and the catalogue.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::role {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

// "all", "own" or "none". Ranked all = 2, own = 1, anything else = 0.
using Scope = std::string;
inline constexpr std::string_view ScopeAll = "all";
inline constexpr std::string_view ScopeOwn = "own";
inline constexpr std::string_view ScopeNone = "none";

// "scoped" (held for all records or only the caller's own) or "toggle".
using Kind = std::string;
inline constexpr std::string_view KindScoped = "scoped";
inline constexpr std::string_view KindToggle = "toggle";

struct Permission {
  std::string Key;
  std::string Group;
  role::Kind Kind;
  bool OwnerOnly = false;

  // Content permissions may also be granted per content type.
  bool PerType() const;
};

// The 36 permissions in display order. Every walk over the catalogue in this
// package follows this order.
const std::vector<Permission>& PermissionCatalogue();
// A copy of the catalogue the caller may change.
std::vector<Permission> Catalogue();

// A plain grant ("content.read") or a typed one ("content.update:article").
struct Grant {
  std::string Key;
  role::Scope Scope;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// A key whose scope differs between two grant lists.
struct GrantChange {
  std::string Key;
  role::Scope From;
  role::Scope To;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const GrantChange&, const GrantChange&) = default;
};

// What DiffGrants finds between two grant lists.
struct GrantDiff {
  std::vector<Grant> Added;
  std::vector<Grant> Removed;
  std::vector<GrantChange> Changed;

  bool Empty() const { return Added.empty() && Removed.empty() && Changed.empty(); }
};

// The resolved permissions of one caller. Built only from a role and never
// changed afterwards, so it may be shared by concurrent readers, and copies
// share one resolved table. The default value (an anonymous caller) holds
// nothing.
class GrantSet {
 public:
  GrantSet() = default;

  // The scope of a permission, for one content type when typeKey is not empty.
  Scope ScopeFor(std::string_view key, std::string_view typeKey = {}) const;
  // Whether the caller may act on a record owned by ownerID.
  bool Permits(std::string_view key, std::string_view typeKey, uint32_t callerID, uint32_t ownerID) const;
  bool HoldsFor(std::string_view key, std::string_view typeKey) const;
  bool Holds(std::string_view key) const;
  bool HoldsAll(std::string_view key) const;
  bool IsOwner() const { return owner_; }

  // Throws EscalationError unless this set holds at least everything other
  // holds, plain grants and the typed grants of the given content types.
  void Covers(const GrantSet& other, std::vector<std::string> typeKeys) const;

  // The held grants in catalogue order, each content permission followed by
  // its typed grants sorted by key.
  std::vector<Grant> Effective() const;

 private:
  friend struct Role;
  std::vector<Grant> typedGrants(std::string_view key) const;

  using Scopes = std::map<std::string, Scope, std::less<>>;
  const Scopes& scopes() const;

  std::shared_ptr<const Scopes> scopes_;  // null: nothing held
  bool owner_ = false;
};

struct Role {
  uint32_t ID = 0;
  std::string Name;
  std::string Description;
  bool BuiltIn = false;
  // The locked role is the owner's role.
  bool Locked = false;
  // Bumped on every save and compared on save to detect concurrent edits.
  uint32_t Version = 0;
  std::vector<Grant> Grants;
  timeutil::Time UpdatedAt;
  std::optional<uint32_t> UpdatedBy;

  role::GrantSet GrantSet() const;
  std::vector<Grant> EffectiveGrants() const;

  // id, name, description, built_in, locked, version, grants.
  void WriteJSON(json::Writer& w) const;
};

// The three built-in roles Owner, Admin and Writer, as fresh values.
std::vector<Role> BuiltInRoles();

// Splits "content.update:article" into its permission and content type keys;
// throws ErrUnknownPermission for anything else.
std::pair<std::string, std::string> ParseTypedKey(std::string_view key);

// Throws the first fault of the list, in list order. Custom roles are checked
// with ownerRole false.
void ValidateGrants(bool ownerRole, const std::vector<Grant>& grants);
// Throws unless every typed grant names one of the known content types.
void ValidateGrantTypes(const std::vector<Grant>& grants, const std::vector<std::string>& knownTypeKeys);

GrantDiff DiffGrants(const std::vector<Grant>& before, const std::vector<Grant>& after);

// Whether two names are the same role name: trimmed, simple case folding.
bool SameName(std::string_view a, std::string_view b);
// The trimmed name; throws ErrInvalidRoleName when nothing is left.
std::string NormalizeName(std::string_view name);

extern const errors::Error ErrRoleNotFound;
extern const errors::Error ErrUnknownPermission;
extern const errors::Error ErrRoleModifiedConcurrently;
extern const errors::Error ErrInvalidScope;
extern const errors::Error ErrOwnerOnlyPermission;
extern const errors::Error ErrPermissionGrantedTwice;
extern const errors::Error ErrMissingPermission;
extern const errors::Error ErrRoleHasMembers;
extern const errors::Error ErrRoleNameUsed;
extern const errors::Error ErrRoleLocked;
extern const errors::Error ErrRoleBuiltIn;
extern const errors::Error ErrBuiltInRoleRename;
extern const errors::Error ErrCannotChangeOwnRole;
extern const errors::Error ErrInvalidRoleName;
extern const errors::Error ErrUnknownContentType;
extern const errors::Error ErrRoleNotBuiltIn;
extern const errors::Error ErrInvalidReassignTarget;
extern const errors::Error ErrReassignTargetNotFound;
extern const errors::Error ErrGrantsExceedCaller;
extern const errors::Error ErrUnknownRole;

// A permission check failed; reads "missing permission: <key>".
class MissingPermissionError : public errors::Node {
 public:
  explicit MissingPermissionError(std::string key) : Key(std::move(key)) {}
  std::string Message() const override;
  bool Matches(const errors::Error& target) const override;
  std::string Key;
};

// A caller tried to hand out more than it holds; reads
// "grants more than the caller holds: <key>".
class EscalationError : public errors::Node {
 public:
  explicit EscalationError(std::string key) : Key(std::move(key)) {}
  std::string Message() const override;
  bool Matches(const errors::Error& target) const override;
  std::string Key;
};

// The role store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  // ErrRoleNameUsed when another role has the same trimmed name, any case.
  virtual Role Create(const context::Context& ctx, const Role& role) = 0;
  // ErrRoleHasMembers while users or pending invites hold it; ErrRoleNotFound.
  virtual void Delete(const context::Context& ctx, uint32_t id) = 0;
  virtual Role Get(const context::Context& ctx, uint32_t id) = 0;
  // Exact name, a built-in role first, then the lowest id.
  virtual Role GetByName(const context::Context& ctx, std::string_view name) = 0;
  // Every role with its grants in ascending id order.
  virtual std::vector<Role> List(const context::Context& ctx) = 0;
  // Role id to the number of users plus pending invites holding it.
  virtual std::map<uint32_t, int64_t> MemberCounts(const context::Context& ctx) = 0;
  // Moves users and pending invites; returns the number of users moved.
  virtual int64_t ReassignMembers(const context::Context& ctx, uint32_t fromRoleID, uint32_t toRoleID) = 0;
  // Removes the typed content grants of one content type from every role;
  // returns the number of roles that lost grants.
  virtual int64_t RemoveTypedGrants(const context::Context& ctx, std::string_view contentTypeKey) = 0;
  // Compare-and-set on id and Version; ErrRoleModifiedConcurrently,
  // ErrRoleNameUsed, ErrRoleNotFound.
  virtual Role Save(const context::Context& ctx, const Role& role) = 0;
};

}  // namespace kestrune::domain::role
