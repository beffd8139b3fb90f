#pragma once
// A request's caller as the access checks use it: its account and the
// grants of its role, read in one statement with the check of its session
// (or its API key), once per request.
#include <cstdint>
#include <optional>

#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"

namespace kestrune::domain::access {

// The account and its role as one statement read them: no account when no
// account has the id, no role when the account has none or it is gone.
struct AccountRole {
  std::optional<user::User> Account;
  std::optional<role::Role> Role;
};

// What the token verifier learns of a session in one statement: whether its
// token id was revoked, and its account with the role.
struct SessionRows {
  bool Revoked = false;
  AccountRole Caller;
};

// The caller read with the request's session or key check: the account of
// UserID (none when no account has the id) and the grants of its role
// (empty without a role, or when the role is gone).
struct CallerAccount {
  uint32_t UserID = 0;
  std::optional<user::User> Account;
  role::GrantSet Grants;
};

inline CallerAccount ResolveCaller(uint32_t userID, const AccountRole& rows) {
  CallerAccount c;
  c.UserID = userID;
  c.Account = rows.Account;
  if (rows.Account && rows.Role) c.Grants = rows.Role->GrantSet();
  return c;
}

}  // namespace kestrune::domain::access
