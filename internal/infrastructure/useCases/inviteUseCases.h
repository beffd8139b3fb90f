#pragma once
// Invitations: a user holding users.invite invites an address to a role;
// the invited person follows the mailed one-time link and accepts it with a
// username and a password, which creates a verified account holding the
// role. An open invitation can be renewed (new code, new lifetime, new mail)
// or cancelled. The mail goes out inside the request so that a failed send
// never leaves behind a code nobody received.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/hash/hash.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/mail/mail.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/useCases/roleRules.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace invite = domain::invite;

// How long an invitation is valid after its creation or renewal.
inline constexpr timeutil::Duration kInviteLifetime = std::chrono::hours(72);

// The data of the "invitation" mail.
struct MailInviteData {
  std::string Host;
  std::string VerificationCode;
  std::string Email;
  std::string InvitedBy;
  // The inviter's name on one line, then " invited you to Kestrune".
  std::string Subject() const;
  json::Object Object() const;
};

// Sends the invitation mail synchronously; a failure becomes
// ErrInviteEmailNotSent wrapped around the cause.
class inviteMailer {
 public:
  inviteMailer(std::shared_ptr<domain::mail::Repository> mail, std::string publicURL)
      : mailRepository_(std::move(mail)), publicURL_(std::move(publicURL)) {}
  void send(const context::Context& ctx, std::string_view address, std::string_view code,
            const user::User& sender) const;

 private:
  std::shared_ptr<domain::mail::Repository> mailRepository_;
  std::string publicURL_;
};

using Clock = std::function<timeutil::Time()>;

class CreateInviteUseCase {
 public:
  CreateInviteUseCase(
      std::shared_ptr<user::Repository> users, std::shared_ptr<invite::Repository> invites,
      std::shared_ptr<role::Repository> roles, std::shared_ptr<contenttype::Repository> contentTypes,
      std::shared_ptr<domain::hash::Hasher> hasher, inviteMailer mailer, std::shared_ptr<audit::Recorder> recorder,
      Clock now = [] { return timeutil::Now(); })
      : userRepository_(std::move(users)),
        inviteRepository_(std::move(invites)),
        roles_(std::move(roles)),
        contentTypes_(std::move(contentTypes)),
        hasher_(std::move(hasher)),
        mailer_(std::move(mailer)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}
  // Role id 0 invites to the built-in Writer role.
  std::pair<invite::Invite, RoleRef> CreateInvite(const context::Context& ctx, const ContentCaller& caller,
                                                  std::string_view email, uint32_t inviterID, uint32_t roleID);

 private:
  std::pair<invite::Invite, role::Role> create(const context::Context& ctx, const ContentCaller& caller,
                                               const std::string& email, uint32_t inviterID, uint32_t roleID);

  std::shared_ptr<user::Repository> userRepository_;
  std::shared_ptr<invite::Repository> inviteRepository_;
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  inviteMailer mailer_;
  std::shared_ptr<audit::Recorder> recorder_;
  Clock now_;
};

class RenewInviteUseCase {
 public:
  RenewInviteUseCase(
      std::shared_ptr<user::Repository> users, std::shared_ptr<invite::Repository> invites,
      std::shared_ptr<role::Repository> roles, std::shared_ptr<contenttype::Repository> contentTypes,
      std::shared_ptr<domain::hash::Hasher> hasher, inviteMailer mailer, std::shared_ptr<audit::Recorder> recorder,
      Clock now = [] { return timeutil::Now(); })
      : userRepository_(std::move(users)),
        inviteRepository_(std::move(invites)),
        roles_(std::move(roles)),
        contentTypes_(std::move(contentTypes)),
        hasher_(std::move(hasher)),
        mailer_(std::move(mailer)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}
  std::pair<invite::Invite, RoleRef> RenewInvite(const context::Context& ctx, const ContentCaller& caller,
                                                 uint32_t inviteID, uint32_t renewerID);

 private:
  std::shared_ptr<user::Repository> userRepository_;
  std::shared_ptr<invite::Repository> inviteRepository_;
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  inviteMailer mailer_;
  std::shared_ptr<audit::Recorder> recorder_;
  Clock now_;
};

class CancelInviteUseCase {
 public:
  CancelInviteUseCase(std::shared_ptr<invite::Repository> invites, std::shared_ptr<audit::Recorder> recorder)
      : inviteRepository_(std::move(invites)), recorder_(std::move(recorder)) {}
  void CancelInvite(const context::Context& ctx, uint32_t inviteID);

 private:
  std::shared_ptr<invite::Repository> inviteRepository_;
  std::shared_ptr<audit::Recorder> recorder_;
};

class GetInviteUseCase {
 public:
  GetInviteUseCase(
      std::shared_ptr<invite::Repository> invites, std::shared_ptr<domain::hash::Hasher> hasher,
      Clock now = [] { return timeutil::Now(); })
      : inviteRepository_(std::move(invites)), hasher_(std::move(hasher)), now_(std::move(now)) {}
  // ErrInviteInvalid, ErrInviteExpired.
  invite::Invite GetInvite(const context::Context& ctx, std::string_view code);

 private:
  std::shared_ptr<invite::Repository> inviteRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  Clock now_;
};

class AcceptInviteUseCase {
 public:
  AcceptInviteUseCase(
      std::shared_ptr<user::Repository> users, std::shared_ptr<invite::Repository> invites,
      std::shared_ptr<role::Repository> roles, std::shared_ptr<domain::hash::Hasher> hasher,
      std::shared_ptr<audit::Recorder> recorder, Clock now = [] { return timeutil::Now(); })
      : userRepository_(std::move(users)),
        inviteRepository_(std::move(invites)),
        roles_(std::move(roles)),
        hasher_(std::move(hasher)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}
  // The new, verified account.
  user::User AcceptInvite(const context::Context& ctx, std::string_view code, std::string_view username,
                          std::string_view password);

 private:
  std::shared_ptr<user::Repository> userRepository_;
  std::shared_ptr<invite::Repository> inviteRepository_;
  std::shared_ptr<role::Repository> roles_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<audit::Recorder> recorder_;
  Clock now_;
};

}  // namespace kestrune::infrastructure::useCases
