#pragma once
// The caller's part of the statements that check a request's session or key:
// the account, its role and the role's grants joined to the row that names
// the account, so that the check and the caller cost one statement.
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/access/caller.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

// The columns to select, in this order, after the check's own.
const std::string& callerColumns();
// The joins to follow a FROM whose table alias a is the account (a row of
// users, or nothing). The account and its role come on the first row only,
// and each grant on a row of its own: repeated on every grant's row they
// would make the kept answer of an owner's request many times its size.
const std::string& callerJoins();
// The ORDER BY that puts the account's row first.
inline constexpr std::string_view kCallerOrder = " ORDER BY p.id";

// The account and role of the rows, whose caller columns begin at offset.
domain::access::AccountRole scanCaller(const std::vector<std::vector<sql::Value>>& rows, size_t offset);

}  // namespace kestrune::infrastructure::persistence::repositories
