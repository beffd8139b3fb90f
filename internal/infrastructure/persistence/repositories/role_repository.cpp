/*
 * Stores roles together with their permission grants, which sit in a second table keyed by role
 * id. Single-role reads go through getWhere and use results kept until data changes, while writes
 * run in transactions so that a role and its grants change together. A version number on each role
 * guards against lost edits: Save demands the version the caller read, and removing grants of a
 * content type raises it. Users and open invites both count as members, and a role with members
 * cannot be deleted.
 */
#include "internal/infrastructure/persistence/repositories/role_repository.h"

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
namespace text = platform::text;
using domain::role::Grant;
using domain::role::Role;
using platform::context::Context;

namespace {

// The grant rows of a role in the order they were written.
// Every request's access check reads its role and grants: they are kept
// until any data changes, which a change made elsewhere ends at once.
std::vector<models::RolePermission> grantRows(const sql::DB& db, uint32_t roleID) {
  auto answer = db.QueryUntilChanged("SELECT " + cols::SelectList<models::RolePermission>() +
                                         " FROM role_permissions WHERE role_id = ? ORDER BY id ASC",
                                     {roleID});
  std::vector<models::RolePermission> out;
  out.reserve(answer->rows.size());
  for (const auto& values : answer->rows) out.push_back(cols::Scan<models::RolePermission>(values));
  return out;
}

// Issues a second query for the grants, so the caller's handle decides how fresh they are.
Role withGrants(const sql::DB& db, const models::Role& row) {
  return mappers::RoleToDomain(row, grantRows(db, row.ID));
}

// The condition is joined into the SQL as it stands, so it must be fixed text from this file;
// values belong in args. It carries its own ORDER BY because LIMIT 1 is added after it.
Role getWhere(const sql::DB& db, std::string_view whereAndOrder, std::initializer_list<sql::Value> args) {
  auto row = db.QueryRowUntilChanged(
      "SELECT " + cols::SelectList<models::Role>() + " FROM roles WHERE " + std::string(whereAndOrder) + " LIMIT 1",
      args);
  if (!row) throw domain::role::ErrRoleNotFound;
  return withGrants(db, cols::Scan<models::Role>(row->Values()));
}

// Names are unique without regard to case and surrounding blanks; the table
// has no index for it, so the check is a count inside the writing
// transaction.
void ensureNameUnused(const sql::DB& tx, std::string_view name, uint32_t excludeID) {
  std::string query = "SELECT COUNT(*) FROM roles WHERE LOWER(name) = LOWER(?)";
  std::vector<sql::Value> args{text::TrimSpace(name)};
  // Zero excludes nothing and is what Create passes. Save passes the role's own id; without that,
  // a role saved under its unchanged name would clash with itself.
  if (excludeID != 0) {
    query += " AND id <> ?";
    args.emplace_back(excludeID);
  }
  auto row = tx.QueryRow(query, args);
  if (row && (*row)[0].As<int64_t>() > 0) throw domain::role::ErrRoleNameUsed;
}

// Writes all grants in one statement with three values each, so two grants give "(?, ?, ?), (?, ?,
// ?)" and six arguments. An empty list returns early, because VALUES with nothing after it is not
// valid SQL.
void insertGrants(const sql::DB& tx, uint32_t roleID, const std::vector<Grant>& grants) {
  if (grants.empty()) return;
  std::string query = "INSERT INTO role_permissions (role_id, permission_key, scope) VALUES ";
  std::vector<sql::Value> args;
  for (size_t i = 0; i < grants.size(); ++i) {
    query += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
    args.emplace_back(roleID);
    args.emplace_back(grants[i].Key);
    args.emplace_back(grants[i].Scope);
  }
  tx.Exec(query, args);
}

// An unset time is stored as NULL rather than as the zero time.
sql::Value updatedAtOf(const Role& role) { return role.UpdatedAt.IsZero() ? sql::Value() : sql::Value(role.UpdatedAt); }

// Invites already accepted are left out: only open ones still hold the role. Both queries are
// plain counts, which yield a row even when nothing matches, so the rows are read without a check.
int64_t countMembers(const sql::DB& tx, uint32_t roleID) {
  auto users = tx.QueryRow("SELECT COUNT(*) FROM users WHERE role_id = ?", {roleID});
  auto invites = tx.QueryRow("SELECT COUNT(*) FROM invites WHERE role_id = ? AND accepted_at IS NULL", {roleID});
  return (*users)[0].As<int64_t>() + (*invites)[0].As<int64_t>();
}

}  // namespace

// Locks the given roles inside the caller's transaction and returns the ids that exist. A missing
// id is simply absent from the result, and the caller decides what that means: Delete takes an
// empty result as role not found.
std::vector<uint32_t> lockRoles(const sql::DB& tx, std::vector<uint32_t> ids) {
  ids = sortedUnique(std::move(ids));
  std::vector<uint32_t> found;
  // With no ids there is nothing to lock, and no statement with an empty list is sent.
  if (ids.empty()) return found;
  // SQLite has no row locks: the rows are written with their own ids, which
  // holds the database's write lock whichever way the transaction began.
  if (tx.dialect() == sql::Dialect::kSQLite) tx.Exec("UPDATE roles SET id = id WHERE id IN (?)", {sql::In(ids)});
  for (const auto& row : lockRows(tx, "roles", "id", Conditions("id IN (?)", {sql::In(ids)}))) {
    found.push_back(row[0].As<uint32_t>());
  }
  return found;
}

// Reads all roles and all grants with two queries and joins them in memory, instead of one grant
// query for each role.
std::vector<Role> RoleRepository::List(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<models::Role> rows;
  for (auto r = db.Query("SELECT " + cols::SelectList<models::Role>() + " FROM roles ORDER BY id ASC"); r.Next();) {
    rows.push_back(cols::Scan<models::Role>(r.Values()));
  }
  std::map<uint32_t, std::vector<models::RolePermission>> grants;
  for (auto r =
           db.Query("SELECT " + cols::SelectList<models::RolePermission>() + " FROM role_permissions ORDER BY id ASC");
       r.Next();) {
    auto grant = cols::Scan<models::RolePermission>(r.Values());
    // Rows arrive by ascending id, so each role's list keeps the order in which its grants were
    // written.
    grants[grant.RoleID].push_back(std::move(grant));
  }
  std::vector<Role> roles;
  // A role without grants gets an empty list, since the map creates the entry on lookup.
  for (const auto& row : rows) roles.push_back(mappers::RoleToDomain(row, grants[row.ID]));
  return roles;
}

Role RoleRepository::Get(const Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "id = ? ORDER BY id", {id});
}

// The name is compared as given, without the LOWER and trimming used in ensureNameUnused. Should
// several rows match, a built-in role wins, then the lowest id.
Role RoleRepository::GetByName(const Context& ctx, std::string_view name) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "name = ? ORDER BY built_in DESC, id ASC", {name});
}

Role RoleRepository::Create(const Context& ctx, const Role& role) {
  const sql::DB db = db_.WithContext(ctx);
  models::Role row;
  row.Name = role.Name;
  row.Description = role.Description;
  row.BuiltIn = role.BuiltIn;
  row.Locked = role.Locked;
  // Zero means the caller set no version, and numbering then starts at 1.
  row.Version = role.Version == 0 ? 1 : role.Version;
  if (!role.UpdatedAt.IsZero()) row.UpdatedAt = role.UpdatedAt;
  row.UpdatedBy = role.UpdatedBy;
  // The name check, the role and its grants share one transaction, so a failed grant insert leaves
  // no role behind. The new id is put into the outer row, which is used after the commit to read
  // the grants back.
  db.Transaction([&](const sql::DB& tx) {
    ensureNameUnused(tx, role.Name, 0);
    auto ins = cols::InsertOf(row, false);
    auto res = tx.Insert("INSERT INTO roles (" + ins.columns + ") VALUES (" + ins.placeholders + ")", ins.args);
    row.ID = static_cast<uint32_t>(res.last_insert_id.value_or(0));
    insertGrants(tx, row.ID, role.Grants);
  });
  // The grants as read back from the table.
  return withGrants(readBack(db), row);
}

// Replaces a role only if nobody else has changed it since the caller read it. The result is read
// again after the commit, so it carries the raised version needed for a further save.
Role RoleRepository::Save(const Context& ctx, const Role& role) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    // Checked first, so that an update hitting no row further down can be reported as a concurrent
    // change rather than a missing role.
    if (!tx.QueryRow("SELECT id FROM roles WHERE id = ?", {role.ID})) throw domain::role::ErrRoleNotFound;
    ensureNameUnused(tx, role.Name, role.ID);
    // The version is condition and counter at once. Two editors who both read version 4 both ask
    // for 4: the first stores 5, the second matches no row. As the version differs on each
    // successful update, a database that counts only changed rows still reports one.
    auto res = tx.Exec(
        "UPDATE roles SET name = ?, description = ?, version = ?, updated_at = ?, updated_by = ? "
        "WHERE id = ? AND version = ?",
        {role.Name, role.Description, role.Version + 1, updatedAtOf(role), sql::Value(role.UpdatedBy), role.ID,
         role.Version});
    if (res.rows_affected == 0) throw domain::role::ErrRoleModifiedConcurrently;
    // The grants are replaced as a whole, and only after the version check has passed. If an
    // insert fails, the rollback brings the old ones back.
    tx.Exec("DELETE FROM role_permissions WHERE role_id = ?", {role.ID});
    insertGrants(tx, role.ID, role.Grants);
  });
  return Get(readBack(ctx), role.ID);
}

void RoleRepository::Delete(const Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    // The lock is taken before members are counted, so another transaction that takes the same
    // lock cannot slip a member in between the count and the delete.
    if (lockRoles(tx, {id}).empty()) throw domain::role::ErrRoleNotFound;
    if (countMembers(tx, id) > 0) throw domain::role::ErrRoleHasMembers;
    tx.Exec("DELETE FROM role_permissions WHERE role_id = ?", {id});
    tx.Exec("DELETE FROM roles WHERE id = ?", {id});
  });
}

// Sums users and open invites for each role: three users and two invites give 5. A role without
// members has no entry, so callers must read a missing key as zero.
std::map<uint32_t, int64_t> RoleRepository::MemberCounts(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::map<uint32_t, int64_t> out;
  auto add = [&](const char* query) {
    for (auto rows = db.Query(query); rows.Next();) {
      auto roleID = rows[0].As<uint32_t>();
      // A stored role id of 0 is treated as no role, like NULL.
      if (roleID != 0) out[roleID] += rows[1].As<int64_t>();
    }
  };
  add("SELECT role_id, COUNT(*) AS members FROM users WHERE role_id IS NOT NULL GROUP BY role_id");
  add("SELECT role_id, COUNT(*) AS members FROM invites WHERE role_id IS NOT NULL AND accepted_at IS NULL "
      "GROUP BY role_id");
  return out;
}

int64_t RoleRepository::ReassignMembers(const Context& ctx, uint32_t fromRoleID, uint32_t toRoleID) {
  const sql::DB db = db_.WithContext(ctx);
  int64_t moved = 0;
  db.Transaction([&](const sql::DB& tx) {
    // The existence condition moves nobody to a role that does not exist.
    moved += tx.Exec("UPDATE users SET role_id = ? WHERE role_id = ? AND EXISTS (SELECT 1 FROM roles WHERE id = ?)",
                     {toRoleID, fromRoleID, toRoleID})
                 .rows_affected;
    moved += tx.Exec(
                   "UPDATE invites SET role_id = ? WHERE role_id = ? AND accepted_at IS NULL "
                   "AND EXISTS (SELECT 1 FROM roles WHERE id = ?)",
                   {toRoleID, fromRoleID, toRoleID})
                 .rows_affected;
    // Zero moved rows can mean that the old role had no members or that the target does not exist.
    // Only then is the target looked up: an existing one gives a result of 0, a missing one
    // throws.
    if (moved == 0 && !tx.QueryRow("SELECT id FROM roles WHERE id = ?", {toRoleID})) {
      throw domain::role::ErrInvalidReassignTarget;
    }
  });
  return moved;
}

// Removes the grants tied to one content type from all roles and returns how many roles lost some.
int64_t RoleRepository::RemoveTypedGrants(const Context& ctx, std::string_view contentTypeKey) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<std::string> keys;
  for (const auto& p : domain::role::PermissionCatalogue()) {
    // A typed grant's key is the catalogue key, a colon and the content type. Only catalogue keys
    // that start with "content." are combined, so grants without a type stay untouched.
    if (p.Key.starts_with("content.")) keys.push_back(p.Key + ":" + std::string(contentTypeKey));
  }
  int64_t changed = 0;
  db.Transaction([&](const sql::DB& tx) {
    // The role ids must be collected before the delete, because the deleted rows are the only
    // record of which roles were affected.
    std::vector<uint32_t> roleIDs;
    for (auto rows =
             tx.Query("SELECT DISTINCT role_id FROM role_permissions WHERE permission_key IN (?)", {sql::In(keys)});
         rows.Next();) {
      roleIDs.push_back(rows[0].As<uint32_t>());
    }
    // Leaves only the transaction body: no version is raised and the method returns 0.
    if (roleIDs.empty()) return;
    tx.Exec("DELETE FROM role_permissions WHERE permission_key IN (?)", {sql::In(keys)});
    // A new version makes an editor who opened one of these roles before
    // this change fail on save instead of writing the grants back.
    tx.Exec("UPDATE roles SET version = version + 1 WHERE id IN (?)", {sql::In(roleIDs)});
    // Counts roles, not grants. DISTINCT lists a role that held three matching grants once, so it
    // adds 1.
    changed = static_cast<int64_t>(roleIDs.size());
  });
  return changed;
}

std::unique_ptr<RoleRepository> NewRoleRepository(const sql::DB& db) { return std::make_unique<RoleRepository>(db); }

}  // namespace kestrune::infrastructure::persistence::repositories
