#pragma once
// The rows every installation needs before its first request: the built-in
// roles with their grants, one site, and a default language for each site
// whose locale names one. Each seed runs in one transaction of its own and a
// second run changes nothing, except that the locked Owner role, and built-in
// roles never changed since they were seeded, gain grants their definitions
// gained.
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/domain/role/role.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace sql = platform::sql;
namespace timeutil = platform::timeutil;

// The title template of the seeded site, also given to sites without one.
inline constexpr std::string_view kDefaultTitleTemplate = "%title% | %site%";

void SeedBuiltInRoles(const sql::DB& db);
void seedBuiltInRole(const sql::DB& tx, const domain::role::Role& definition);
// The lowest-id role of that name that is built in; a role of the same name
// that is not built in never counts.
std::optional<uint32_t> builtInRoleID(const sql::DB& db, std::string_view name);
// As builtInRoleID, failing with ErrRoleNotFound of role when there is none.
uint32_t requireBuiltInRoleID(const sql::DB& db, std::string_view name);
void reconcileBuiltInRole(const sql::DB& tx, uint32_t roleID, const domain::role::Role& definition);

void SeedDefaultSite(const sql::DB& db, std::string_view publicURL, const timeutil::Clock& clock);
// The site that takes the articles without one: the default site, else the
// oldest; created from the public URL when there is no site at all.
uint32_t ensureDefaultSite(const sql::DB& tx, std::string_view publicURL, const timeutil::Clock& clock);
std::optional<uint32_t> firstDefaultSite(const sql::DB& tx);

void SeedSiteLanguageSuggestions(const sql::DB& db, const timeutil::Clock& clock);

}  // namespace kestrune::infrastructure::persistence::database
