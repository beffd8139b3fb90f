#pragma once
// The role store on the roles and role_permissions tables. A role is always
// written together with its complete list of grants, and edits are guarded
// by the role's version, so two editors of one role cannot overwrite each
// other's grants unnoticed.
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/domain/role/role.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class RoleRepository final : public domain::role::Repository {
 public:
  explicit RoleRepository(sql::DB db) : db_(std::move(db)) {}

  domain::role::Role Create(const platform::context::Context& ctx, const domain::role::Role& role) override;
  void Delete(const platform::context::Context& ctx, uint32_t id) override;
  domain::role::Role Get(const platform::context::Context& ctx, uint32_t id) override;
  domain::role::Role GetByName(const platform::context::Context& ctx, std::string_view name) override;
  std::vector<domain::role::Role> List(const platform::context::Context& ctx) override;
  std::map<uint32_t, int64_t> MemberCounts(const platform::context::Context& ctx) override;
  int64_t ReassignMembers(const platform::context::Context& ctx, uint32_t fromRoleID, uint32_t toRoleID) override;
  int64_t RemoveTypedGrants(const platform::context::Context& ctx, std::string_view contentTypeKey) override;
  domain::role::Role Save(const platform::context::Context& ctx, const domain::role::Role& role) override;

 private:
  sql::DB db_;
};

std::unique_ptr<RoleRepository> NewRoleRepository(const sql::DB& db);

// Locks the roles rows with the given ids for the rest of the transaction, in
// ascending id order (lockRows), and returns the ids found.
std::vector<uint32_t> lockRoles(const sql::DB& tx, std::vector<uint32_t> ids);

}  // namespace kestrune::infrastructure::persistence::repositories
