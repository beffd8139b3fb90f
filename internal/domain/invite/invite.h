#pragma once
// Invitations to a role. The invitation code is held only as a digest, so the
// record has no JSON form of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::invite {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

// "accepted", "pending" or "expired".
using Status = std::string;
inline constexpr std::string_view StatusAccepted = "accepted";
inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusExpired = "expired";

struct Invite {
  uint32_t ID = 0;
  std::string Email;
  // Digest of the invitation code (bcrypt), as older builds check it.
  std::string HashedCode;
  timeutil::Time ExpiresAt;
  uint32_t InvitedBy = 0;
  uint32_t RoleID = 0;
  std::optional<timeutil::Time> AcceptedAt;
  timeutil::Time CreatedAt;
  // SHA-256 of the code in hex, found through an index: the code is random
  // enough that a fast digest is as safe as bcrypt, and a check then costs
  // one lookup however many invites are pending. Empty for invites stored
  // before it was kept.
  std::string CodeDigest;

  // An invite expires at its expiry instant.
  Status StatusAt(timeutil::Time now) const;
  // Expired or accepted more than 30 days ago; a pending invite never is.
  bool IsStaleAt(timeutil::Time now) const;
};

extern const errors::Error ErrEmailHasAccount;
extern const errors::Error ErrPendingInviteExists;
extern const errors::Error ErrInviteNotFound;
extern const errors::Error ErrInviteEmailNotSent;
extern const errors::Error ErrInviteInvalid;
extern const errors::Error ErrInviteExpired;
extern const errors::Error ErrInviteAlreadyAccepted;

// The invite store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  // Marks a not yet accepted invite accepted and creates the user in the same
  // transaction; ErrInviteNotFound when it is gone or accepted.
  virtual user::User AcceptWithUser(const context::Context& ctx, uint32_t inviteID, timeutil::Time now,
                                    const user::User& newUser) = 0;
  virtual Invite Create(const context::Context& ctx, const Invite& invite) = 0;
  virtual void Delete(const context::Context& ctx, uint32_t inviteID) = 0;
  virtual std::vector<Invite> GetAll(const context::Context& ctx) = 0;
  // The not yet accepted invite whose CodeDigest is digest, if any.
  virtual std::optional<Invite> FindPendingByCodeDigest(const context::Context& ctx, std::string_view digest) = 0;
  // The not yet accepted invites without a CodeDigest that expire after now.
  virtual std::vector<Invite> ListUndigestedUnexpired(const context::Context& ctx, timeutil::Time now) = 0;
  // Replaces code (hash and digest), expiry and creation time of a not yet
  // accepted invite; ErrInviteNotFound otherwise.
  virtual Invite Renew(const context::Context& ctx, uint32_t inviteID, std::string_view hashedCode,
                       std::string_view codeDigest, timeutil::Time expiry, timeutil::Time now) = 0;
};

}  // namespace kestrune::domain::invite
