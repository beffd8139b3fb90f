/*
 * Adds an account, its role and the role's grants to a statement that checks something else, and
 * reads them back from its rows. The column list, the joins and the scan must change together: the
 * scan finds the user, role and grant columns by adding up the codecs' field counts in the order
 * the list selects them. The joins fill the user and role columns on one row only, so the scan
 * needs the rows ordered by p.id.
 */
#include "internal/infrastructure/persistence/repositories/user_access.h"

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

size_t columnsOf(const auto& codec) { return codec.Fields().size(); }

std::vector<sql::Value> slice(const std::vector<sql::Value>& values, size_t from, size_t n) {
  return {values.begin() + static_cast<std::ptrdiff_t>(from), values.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

}  // namespace

const std::string& callerColumns() {
  static const std::string list = models::Codec<models::User>().SelectList("u") + ", " +
                                  models::Codec<models::Role>().SelectList("r") + ", " +
                                  models::Codec<models::RolePermission>().SelectList("p");
  return list;
}

// A role with grants 5, 7 and 9 gives three rows: account and role come with grant 5, and their
// columns are NULL on 7 and 9.
const std::string& callerJoins() {
  // ro: the account's role, which must exist for its grants to count; u and
  // r: the account and that role again, on the row of the first grant (or
  // the only row, without grants).
  static const std::string joins =
      " LEFT JOIN roles ro ON ro.id = a.role_id"
      " LEFT JOIN role_permissions p ON p.role_id = ro.id"
      " LEFT JOIN users u ON u.id = a.id AND (p.id IS NULL OR p.id = "
      "(SELECT MIN(f.id) FROM role_permissions f WHERE f.role_id = ro.id))"
      " LEFT JOIN roles r ON r.id = ro.id AND u.id IS NOT NULL";
  return joins;
}

domain::access::AccountRole scanCaller(const std::vector<std::vector<sql::Value>>& rows, size_t offset) {
  const size_t users = columnsOf(models::Codec<models::User>());
  const size_t roles = columnsOf(models::Codec<models::Role>());
  const size_t grants = columnsOf(models::Codec<models::RolePermission>());
  domain::access::AccountRole out;
  if (rows.empty()) return out;
  const auto& first = rows.front();
  // NULL in the first user column means that no account was joined; the role then stays empty too.
  if (!first.at(offset).IsNull()) out.Account = scanUser(slice(first, offset, users));
  // An account without a role, or whose role row is gone, is returned with Role empty.
  if (!out.Account || first.at(offset + users).IsNull()) return out;
  std::vector<models::RolePermission> held;
  for (const auto& row : rows) {
    // A role without grants still gives one row, with NULL grant columns, which must not become a
    // grant.
    if (row.at(offset + users + roles).IsNull()) continue;
    held.push_back(cols::Scan<models::RolePermission>(slice(row, offset + users + roles, grants)));
  }
  out.Role = mappers::RoleToDomain(cols::Scan<models::Role>(slice(first, offset + users, roles)), held);
  return out;
}

}  // namespace kestrune::infrastructure::persistence::repositories
