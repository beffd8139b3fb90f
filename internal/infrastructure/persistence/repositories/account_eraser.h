#pragma once
// Removes an account that its holder deletes, with everything that belongs
// to it alone, in one transaction. What the account leaves behind stays,
// made anonymous: an author profile credited on articles stays as "Deleted
// user", and the activity log keeps its events under that name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/user/user.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class AccountEraser final : public domain::user::Eraser {
 public:
  explicit AccountEraser(sql::DB db) : db_(std::move(db)) {}

  // ErrAccountNotDeletable when guard roles are given and no other verified
  // holder of one of them remains under lock, or the locks cannot be taken
  // in time; ErrUserNotFound when the account is gone. Nothing changes then.
  void Erase(const platform::context::Context& ctx, const domain::user::Erasure& erasure) override;

 private:
  sql::DB db_;
};

std::unique_ptr<AccountEraser> NewAccountEraser(const sql::DB& db);

// The name given to everything a deleted account leaves behind.
inline constexpr const char* kDeletedUserName = "Deleted user";

// The first slug of the form "deleted-user-<id>[-n]" that no other author
// holds.
std::string freeDeletedSlug(const sql::DB& tx, uint32_t authorID);

}  // namespace kestrune::infrastructure::persistence::repositories
