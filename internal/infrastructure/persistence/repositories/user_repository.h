#pragma once
// The account store on the users table. Changes that two requests can race on
// are compare-and-set updates whose conditions restate what the caller saw;
// every other change writes only the columns it changes, so concurrent changes
// of different columns of one account never undo each other.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/user/user.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;
namespace user = domain::user;

class UserRepository final : public user::Repository {
 public:
  explicit UserRepository(sql::DB db) : db_(std::move(db)) {}

  user::User ClearPendingEmailChange(const platform::context::Context& ctx, uint32_t userID) override;
  user::User ClearVerificationCode(const platform::context::Context& ctx, uint32_t userID) override;
  user::User ConfirmEmailChange(const platform::context::Context& ctx, uint32_t userID, std::string_view newEmail,
                                std::string_view codeDigest, platform::timeutil::Time now) override;
  user::User Create(const platform::context::Context& ctx, const user::User& u) override;
  void Delete(const platform::context::Context& ctx, uint32_t userID) override;
  void DeleteIfRole(const platform::context::Context& ctx, uint32_t userID, uint32_t roleID) override;
  std::vector<user::User> FindByIDs(const platform::context::Context& ctx, const std::vector<uint32_t>& ids) override;
  user::User Get(const platform::context::Context& ctx, uint32_t userID) override;
  std::vector<user::User> GetAll(const platform::context::Context& ctx) override;
  user::User GetByEmail(const platform::context::Context& ctx, std::string_view email) override;
  user::User GetByEmailInsensitive(const platform::context::Context& ctx, std::string_view email) override;
  user::User GetByUsername(const platform::context::Context& ctx, std::string_view username) override;
  bool IsEmailInUse(const platform::context::Context& ctx, std::string_view email, uint32_t ignoreUserID) override;
  user::User ResetPassword(const platform::context::Context& ctx, uint32_t userID,
                           std::string_view passwordHash) override;
  user::User SetPendingEmailChange(const platform::context::Context& ctx, uint32_t userID, std::string_view email,
                                   std::string_view codeDigest, platform::timeutil::Time expiry) override;
  void TransferOwnership(const platform::context::Context& ctx, uint32_t currentOwnerID, uint32_t newOwnerID,
                         uint32_t ownerRoleID, uint32_t formerOwnerRoleID) override;
  user::User UpdateDisplayName(const platform::context::Context& ctx, uint32_t userID, std::string_view name) override;
  user::User UpdatePassword(const platform::context::Context& ctx, uint32_t userID,
                            std::string_view passwordHash) override;
  user::User UpdatePasswordResetCode(const platform::context::Context& ctx, uint32_t userID,
                                     std::string_view codeDigest, platform::timeutil::Time expiry) override;
  user::User UpdateRole(const platform::context::Context& ctx, uint32_t userID, uint32_t expectedRoleID,
                        uint32_t newRoleID, uint32_t assignedByID) override;
  user::User UpdateVerificationStatus(const platform::context::Context& ctx, uint32_t userID, bool verified) override;

 private:
  sql::DB db_;
};

std::unique_ptr<UserRepository> NewUserRepository(const sql::DB& db);

// A users row read with every column in table order.
user::User scanUser(const std::vector<sql::Value>& values);
// Inserts the whole record (its id aside) and returns it with the new id.
user::User insertUser(const sql::DB& db, const user::User& u);
// Removes a user's passkeys and pending passkey ceremonies on the given
// handle (the transaction of the deletion that calls it).
void deletePasskeysOf(const sql::DB& tx, uint32_t userID);

}  // namespace kestrune::infrastructure::persistence::repositories
