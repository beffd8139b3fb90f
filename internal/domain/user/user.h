#pragma once
// The account record, its time rules and the account store. Passwords and
// codes are held only as hashes; the record has no JSON form of its own, so
// answers go through explicit public views and no hash can leave the server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::user {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

struct User {
  uint32_t ID = 0;
  std::string Username;
  // Password hash.
  std::string Password;
  // Hash of a pending reset code; empty when none.
  std::string PasswordResetCode;
  std::string Email;
  std::string DisplayName;
  bool IsVerified = false;
  // 0 when none.
  uint32_t RoleID = 0;
  // Who gave the role; 0 when none.
  uint32_t RoleAssignedByID = 0;
  // Hash of the sign-up code; empty when none.
  std::string VerificationCode;
  // Zero times mean "not set".
  timeutil::Time VerificationExpiration;
  timeutil::Time PasswordResetExpiration;
  std::string PendingEmail;
  std::string EmailChangeCode;
  timeutil::Time EmailChangeExpiration;
  // Raised to invalidate issued tokens.
  uint32_t TokenVersion = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;

  // An unverified account left alone for more than 7 days past its
  // verification expiry (or its creation when it has none).
  bool IsStaleUnverifiedAt(timeutil::Time now) const;
  // The display name trimmed, or the username when that is empty.
  std::string NameOrUsername() const;
};

// 3 to 20 ASCII letters, digits, dots, underscores or hyphens.
inline constexpr std::string_view UsernamePattern = "^[A-Za-z0-9._-]{3,20}$";
bool IsValidUsername(std::string_view username);

extern const errors::Error ErrUserNotFound;
extern const errors::Error ErrInvalidCredentials;
extern const errors::Error ErrRegistrationClosed;
extern const errors::Error ErrInvalidVerificationCode;
extern const errors::Error ErrVerificationCodeExpired;
extern const errors::Error ErrAlreadyVerified;
extern const errors::Error ErrInvalidResetCode;
extern const errors::Error ErrResetCodeExpired;
extern const errors::Error ErrInvalidDisplayName;
extern const errors::Error ErrUsernameTaken;
extern const errors::Error ErrInvalidUserLookup;
extern const errors::Error ErrVerificationEmailNotSent;
extern const errors::Error ErrPasswordTooLong;
extern const errors::Error ErrUserRoleChanged;
extern const errors::Error ErrInvalidOwnershipTransfer;
extern const errors::Error ErrConfirmationEmailMismatch;
extern const errors::Error ErrWrongPassword;
extern const errors::Error ErrSameEmail;
extern const errors::Error ErrNoPendingEmailChange;
extern const errors::Error ErrInvalidEmailChangeCode;
extern const errors::Error ErrEmailUnavailable;
extern const errors::Error ErrAmbiguousEmail;
extern const errors::Error ErrUsernameInvalid;
extern const errors::Error ErrLastOwner;
extern const errors::Error ErrLastAdministrator;
extern const errors::Error ErrAccountNotDeletable;

// Refuses removing the last holder of a role: "last owner" for the Owner
// role, "last administrator" otherwise. Always matches ErrLastAdministrator,
// and ErrLastOwner only for the Owner role.
class LastAdminError : public errors::Node {
 public:
  explicit LastAdminError(std::string role) : Role(std::move(role)) {}
  std::string Message() const override;
  bool Matches(const errors::Error& target) const override;
  std::string Role;
};

// What to erase when an account is deleted.
struct Erasure {
  uint32_t UserID = 0;
  // Roles of which another verified holder must remain.
  std::vector<uint32_t> GuardRoleIDs;
  std::optional<uint32_t> AvatarImageID;
};

// The account store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual User ClearPendingEmailChange(const context::Context& ctx, uint32_t userID) = 0;
  // Marks the user verified; refuses a second verified holder of the
  // built-in Owner role with ErrInvalidVerificationCode.
  virtual User ClearVerificationCode(const context::Context& ctx, uint32_t userID) = 0;
  // ErrInvalidEmailChangeCode when nothing matches; ErrEmailUnavailable when
  // another account took the address meanwhile (the pending change is cleared).
  virtual User ConfirmEmailChange(const context::Context& ctx, uint32_t userID, std::string_view newEmail,
                                  std::string_view codeDigest, timeutil::Time now) = 0;
  virtual User Create(const context::Context& ctx, const User& user) = 0;
  virtual void Delete(const context::Context& ctx, uint32_t userID) = 0;
  // Deletes the user only while it still holds roleID: ErrUserRoleChanged,
  // ErrUserNotFound.
  virtual void DeleteIfRole(const context::Context& ctx, uint32_t userID, uint32_t roleID) = 0;
  virtual std::vector<User> FindByIDs(const context::Context& ctx, const std::vector<uint32_t>& ids) = 0;
  virtual User Get(const context::Context& ctx, uint32_t userID) = 0;
  virtual std::vector<User> GetAll(const context::Context& ctx) = 0;
  virtual User GetByEmail(const context::Context& ctx, std::string_view email) = 0;
  // Without regard to case: ErrAmbiguousEmail, ErrUserNotFound.
  virtual User GetByEmailInsensitive(const context::Context& ctx, std::string_view email) = 0;
  virtual User GetByUsername(const context::Context& ctx, std::string_view username) = 0;
  virtual bool IsEmailInUse(const context::Context& ctx, std::string_view email, uint32_t ignoreUserID) = 0;
  // Sets the hash, clears the reset code and raises TokenVersion.
  virtual User ResetPassword(const context::Context& ctx, uint32_t userID, std::string_view passwordHash) = 0;
  virtual User SetPendingEmailChange(const context::Context& ctx, uint32_t userID, std::string_view email,
                                     std::string_view codeDigest, timeutil::Time expiry) = 0;
  virtual void TransferOwnership(const context::Context& ctx, uint32_t currentOwnerID, uint32_t newOwnerID,
                                 uint32_t ownerRoleID, uint32_t formerOwnerRoleID) = 0;
  virtual User UpdateDisplayName(const context::Context& ctx, uint32_t userID, std::string_view name) = 0;
  virtual User UpdatePassword(const context::Context& ctx, uint32_t userID, std::string_view passwordHash) = 0;
  virtual User UpdatePasswordResetCode(const context::Context& ctx, uint32_t userID, std::string_view codeDigest,
                                       timeutil::Time expiry) = 0;
  // Compare-and-set on the current role (0 for none): ErrUserNotFound,
  // ErrUserRoleChanged, ErrRoleNotFound.
  virtual User UpdateRole(const context::Context& ctx, uint32_t userID, uint32_t expectedRoleID, uint32_t newRoleID,
                          uint32_t assignedByID) = 0;
  virtual User UpdateVerificationStatus(const context::Context& ctx, uint32_t userID, bool verified) = 0;
};

// Deletes an account and what belongs to it in one transaction.
class Eraser {
 public:
  virtual ~Eraser() = default;
  // ErrAccountNotDeletable when a guarded role would lose its last other
  // verified holder, or its rows cannot be locked in time.
  virtual void Erase(const context::Context& ctx, const Erasure& erasure) = 0;
};

}  // namespace kestrune::domain::user
