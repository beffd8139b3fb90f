/*
 * Carries an invitation from its creation to the account it leads to. Creating and renewing draw a
 * fresh random code whose plain text goes only into the mail, while the repository gets its hash
 * and its digest; looking up and accepting start from the code the invitee presents. Both mailing
 * operations store first and send second, and undo the stored change when the send fails.
 * Operations that change something build one audit event up front, fill it in as facts become
 * known and hand it to the recorder.
 */
#include "internal/infrastructure/useCases/inviteUseCases.h"

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/registrationUseCases.h"
#include "internal/infrastructure/useCases/userUseCases.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

namespace {

// Refusals by the role rules, answered but not recorded.
bool quietInviteFailure(const errors::Error& err) {
  // Create and renew alone ask this; cancelling and accepting pass their failures on to
  // recordingFailure without it.
  return errors::Is(err, role::ErrUnknownRole) || errors::Is(err, role::ErrRoleLocked) ||
         errors::Is(err, role::ErrGrantsExceedCaller);
}

// Carries the address beside the id, so that an entry still tells whom it concerned once the
// invite is deleted.
audit::Target inviteTarget(const invite::Invite& inv) {
  return audit::NewTarget("invite", std::to_string(inv.ID), inv.Email);
}

// One code in three forms: Code is for the mail alone, Hash and Digest are what is stored. Whoever
// holds Code can accept the invite, so it must not reach the repository or the audit log.
struct inviteCode {
  std::string Code;
  std::string Hash;
  std::string Digest;
};

// Gives the same result for the same code every time, unlike a salted bcrypt hash, which is what
// lets findUsableInvite look a code up by equality.
std::string codeDigest(std::string_view code) { return platform::crypto::Sha256Hex(code); }

inviteCode newInviteCode(const context::Context& ctx, domain::hash::Hasher& hasher) {
  // A version 4 UUID is 36 characters long, within the 72 bytes bcrypt reads, so the hash covers
  // the whole code.
  std::string code = platform::random::UUIDv4();
  // The bcrypt hash is kept beside the digest so that an older build, which
  // checks only the hash, still accepts the invite.
  std::string hash = hasher.Hash(ctx, code);
  // Must come before the return below, which moves code away.
  std::string digest = codeDigest(code);
  return {std::move(code), std::move(hash), std::move(digest)};
}

// The open invitation whose code matches: ErrInviteInvalid, ErrInviteExpired.
// One indexed lookup of the code's digest decides, so that a guess costs
// the same however many invites are pending.
invite::Invite findUsableInvite(const context::Context& ctx, invite::Repository& invites, domain::hash::Hasher& hasher,
                                std::string_view code, timeutil::Time now) {
  if (code.empty()) throw invite::ErrInviteInvalid;
  const std::string digest = codeDigest(code);
  // The comparison does not trust the database's: a collation may fold case.
  if (auto inv = invites.FindPendingByCodeDigest(ctx, digest);
      inv && platform::crypto::ConstantTimeEqual(inv->CodeDigest, digest)) {
    // Tested only once the code has matched: the holder of a real code learns that it is too late,
    // anyone else gets ErrInviteInvalid.
    if (inv->StatusAt(now) == invite::StatusExpired) throw invite::ErrInviteExpired;
    return *inv;
  }
  // Invites stored before digests were kept are checked the old way while
  // they are pending: none are made any more, so this costs nothing once the
  // last of them has expired (the invite lifetime after the upgrade).
  for (const auto& inv : invites.ListUndigestedUnexpired(ctx, now)) {
    // Compare reports a mismatch by throwing, so getting past it means that this invite's hash
    // accepts the code.
    try {
      hasher.Compare(ctx, inv.HashedCode, code);
    } catch (const std::exception&) {
      // Another invitation's code: the next one may match.
      continue;
    }
    return inv;
  }
  throw invite::ErrInviteInvalid;
}

// An invitation that may be renewed or cancelled.
invite::Invite findManageableInvite(const context::Context& ctx, invite::Repository& invites, uint32_t id) {
  for (const auto& inv : invites.GetAll(ctx)) {
    if (inv.ID != id) continue;
    // Expiry is not tested here: an expired invite may still be renewed or cancelled, and only
    // acceptance closes it to both.
    if (inv.AcceptedAt) throw invite::ErrInviteAlreadyAccepted;
    return inv;
  }
  throw invite::ErrInviteNotFound;
}

}  // namespace

// Each CR and LF becomes one space, since a line break would end the mail's subject header early:
// "Ann\nLee" gives "Ann Lee invited you to Kestrune".
std::string MailInviteData::Subject() const {
  std::string oneLine = platform::text::ReplaceAll(platform::text::ReplaceAll(InvitedBy, "\r", " "), "\n", " ");
  return oneLine + " invited you to Kestrune";
}

// InvitedBy goes out as entered; Subject alone is reduced to one line.
json::Object MailInviteData::Object() const {
  return {{"Host", Host},
          {"VerificationCode", VerificationCode},
          {"Email", Email},
          {"InvitedBy", InvitedBy},
          {"Subject", Subject()}};
}

void inviteMailer::send(const context::Context& ctx, std::string_view address, std::string_view code,
                        const user::User& sender) const {
  MailInviteData data{publicURL_, std::string(code), std::string(address), sender.NameOrUsername()};
  try {
    mailRepository_->Send(ctx, address, domain::mail::TemplateInvitation, data.Object());
  } catch (const std::exception& e) {
    errors::Error cause = errors::From(e);
    // With the cause "connection refused" the text ends in ": connection refused". The sentinel is
    // passed along as well, so that errors::Is still matches it whatever the cause was.
    throw errors::WithText(invite::ErrInviteEmailNotSent.Text() + ": " + cause.Text(), invite::ErrInviteEmailNotSent,
                           cause);
  }
}

// Expects email in lower case already, because the comparison with stored invites is exact;
// CreateInvite does the folding. The role is settled before the address, so a refused role is
// answered without checking whether the address is in use.
std::pair<invite::Invite, role::Role> CreateInviteUseCase::create(const context::Context& ctx,
                                                                  const ContentCaller& caller, const std::string& email,
                                                                  uint32_t inviterID, uint32_t roleID) {
  // Read once, so that older invites are judged at the same instant from which the new one's
  // lifetime is counted.
  timeutil::Time now = now_();
  user::User inviter = userRepository_->Get(ctx, inviterID);
  role::Role r = roleID == 0 ? builtInRole(ctx, *roles_, "Writer") : assignableRole(ctx, *roles_, roleID);
  // Applies to the default Writer role too: leaving the role id at 0 is no way around the caller's
  // own limits.
  ensureCovered(ctx, caller, *contentTypes_, r);
  if (userRepository_->IsEmailInUse(ctx, email, 0)) throw invite::ErrEmailHasAccount;
  // Accepted invites to this address are skipped, an expired one is deleted to make room, and one
  // still pending stops the creation.
  for (const auto& inv : inviteRepository_->GetAll(ctx)) {
    if (inv.Email != email || inv.AcceptedAt) continue;
    if (inv.StatusAt(now) == invite::StatusExpired) {
      inviteRepository_->Delete(ctx, inv.ID);
    } else {
      throw invite::ErrPendingInviteExists;
    }
  }
  inviteCode code = newInviteCode(ctx, *hasher_);
  invite::Invite inv;
  inv.Email = email;
  inv.HashedCode = code.Hash;
  inv.CodeDigest = code.Digest;
  inv.ExpiresAt = now.Add(kInviteLifetime);
  inv.InvitedBy = inviterID;
  inv.RoleID = r.ID;
  inv.CreatedAt = now;
  // Replaces the local value by the stored one, whose ID the removal below and the audit target
  // depend on.
  inv = inviteRepository_->Create(ctx, inv);
  // The invitation is stored: its mail, or its removal when the mail fails,
  // must happen even when the client has gone.
  const context::Context after = domain::transaction::AfterCommit(ctx);
  onFailure([&] { mailer_.send(after, inv.Email, code.Code, inviter); },
            [&](errors::Error& err) {
              try {
                inviteRepository_->Delete(after, inv.ID);
              } catch (const std::exception& e) {
                // err is changed in place so that a failed removal is reported together with the
                // mail failure instead of hiding it.
                err = errors::Join({err, errors::From(e)});
              }
            });
  return {inv, r};
}

std::pair<invite::Invite, RoleRef> CreateInviteUseCase::CreateInvite(const context::Context& ctx,
                                                                     const ContentCaller& caller,
                                                                     std::string_view email, uint32_t inviterID,
                                                                     uint32_t roleID) {
  // Declared outside both lambdas, which share it by reference: the first completes and records it
  // on success, the second records it on failure.
  audit::Event e = audit::NewEvent("invite.create", audit::CategoryUsers);
  return onFailure(
      [&]() -> std::pair<invite::Invite, RoleRef> {
        auto [inv, r] = create(ctx, caller, platform::text::ToLower(email), inviterID, roleID);
        e.Target = inviteTarget(inv);
        e.Params["role_id"] = json::Value(static_cast<int64_t>(r.ID));
        e.Params["role"] = json::Value(r.Name);
        recorder_->Record(ctx, std::move(e));
        return {inv, NewRoleRef(r)};
      },
      [&](const errors::Error& err) {
        if (!quietInviteFailure(err)) recordFailure(ctx, *recorder_, err, {}, std::move(e));
      });
}

std::pair<invite::Invite, RoleRef> RenewInviteUseCase::RenewInvite(const context::Context& ctx,
                                                                   const ContentCaller& caller, uint32_t inviteID,
                                                                   uint32_t renewerID) {
  audit::Event e = audit::NewEvent("invite.renew", audit::CategoryUsers);
  auto renew = [&]() -> std::pair<invite::Invite, RoleRef> {
    timeutil::Time now = now_();
    user::User renewer = userRepository_->Get(ctx, renewerID);
    invite::Invite old = findManageableInvite(ctx, *inviteRepository_, inviteID);
    // Checked afresh against the present caller, who need not be the one who sent the invitation
    // and may hold fewer grants.
    role::Role r = coveredAssignableRole(ctx, caller, *roles_, *contentTypes_, old.RoleID);
    inviteCode code = newInviteCode(ctx, *hasher_);
    // The lifetime restarts from now and is not added to what was left: an invite with 10 hours to
    // go gets 72, not 82.
    invite::Invite renewed =
        inviteRepository_->Renew(ctx, old.ID, code.Hash, code.Digest, now.Add(kInviteLifetime), now);
    // The old code no longer works: the new one must reach the invitee, or
    // the old one come back, whether or not the client is still there.
    const context::Context after = domain::transaction::AfterCommit(ctx);
    onFailure([&] { mailer_.send(after, renewed.Email, code.Code, renewer); },
              [&](errors::Error& err) {
                // The previous code keeps working: nobody received the new one.
                try {
                  // old was read before the update and so still holds the values to put back,
                  // expiry included: an invite that had already expired comes back expired.
                  inviteRepository_->Renew(after, old.ID, old.HashedCode, old.CodeDigest, old.ExpiresAt, old.CreatedAt);
                } catch (const std::exception& ex) {
                  err = errors::Join({err, errors::From(ex)});
                }
              });
    e.Target = inviteTarget(renewed);
    recorder_->Record(ctx, std::move(e));
    return {renewed, NewRoleRef(r)};
  };
  return onFailure(renew, [&](const errors::Error& err) {
    if (!quietInviteFailure(err)) recordFailure(ctx, *recorder_, err, {}, std::move(e));
  });
}

void CancelInviteUseCase::CancelInvite(const context::Context& ctx, uint32_t inviteID) {
  audit::Event e = audit::NewEvent("invite.cancel", audit::CategoryUsers);
  recordingFailure(ctx, *recorder_, e, [&] {
    invite::Invite inv = findManageableInvite(ctx, *inviteRepository_, inviteID);
    e.Target = inviteTarget(inv);
    inviteRepository_->Delete(ctx, inv.ID);
  });
  // A failure leaves the function as an exception above, so this records successful cancellations
  // only.
  recorder_->Record(ctx, std::move(e));
}

// Changes nothing and records nothing, so a code can be looked up repeatedly before it is
// accepted.
invite::Invite GetInviteUseCase::GetInvite(const context::Context& ctx, std::string_view code) {
  return findUsableInvite(ctx, *inviteRepository_, *hasher_, code, now_());
}

user::User AcceptInviteUseCase::AcceptInvite(const context::Context& ctx, std::string_view code,
                                             std::string_view username, std::string_view password) {
  audit::Event e = audit::NewEvent("invite.accept", audit::CategoryUsers);
  // The invitee has no account yet, so an attempt is filed as anonymous under the username asked
  // for; success replaces this with the new account.
  e.Actor = audit::Actor{std::string(audit::ActorAnonymous), std::nullopt, std::string(username)};
  return recordingFailure(ctx, *recorder_, e, [&] {
    timeutil::Time now = now_();
    invite::Invite inv = findUsableInvite(ctx, *inviteRepository_, *hasher_, code, now);
    e.Target = inviteTarget(inv);
    role::Role r;
    try {
      r = assignableRole(ctx, *roles_, inv.RoleID);
    } catch (const errors::Error& err) {
      // The role may have been deleted or locked since the invitation went out. The invitee cannot
      // choose another, so the code itself is answered as invalid.
      if (errors::Is(err, role::ErrUnknownRole) || errors::Is(err, role::ErrRoleLocked)) {
        throw invite::ErrInviteInvalid;
      }
      throw;
    }
    // Two requests with one code can both pass the first lookup. The slower then finds the address
    // in use, and looking the code up again gives it ErrInviteInvalid; an account made in another
    // way still yields ErrEmailHasAccount.
    if (userRepository_->IsEmailInUse(ctx, inv.Email, 0)) {
      // Someone may have accepted it meanwhile; then that is the answer.
      findUsableInvite(ctx, *inviteRepository_, *hasher_, code, now);
      throw invite::ErrEmailHasAccount;
    }
    if (!user::IsValidUsername(username)) throw user::ErrUsernameInvalid;
    // A free name shows itself by ErrUserNotFound. ErrUsernameTaken, thrown inside this same try
    // block, also lands in the handler and is passed on because it is a different error.
    try {
      userRepository_->GetByUsername(ctx, username);
      throw user::ErrUsernameTaken;
    } catch (const errors::Error& err) {
      if (!errors::Is(err, user::ErrUserNotFound)) throw;
    }
    // Counts bytes, not characters: 40 letters of two bytes each in UTF-8 count as 80. Testing
    // first also spares the slow hash for a password that is refused.
    if (password.size() > kMaxPasswordBytes) throw user::ErrPasswordTooLong;
    std::string hashed = hasher_->Hash(ctx, password);
    std::optional<RoleAssigner> inviter = resolveRoleAssigner(ctx, *userRepository_, inv.InvitedBy);
    user::User u;
    u.Username = username;
    u.Password = hashed;
    u.Email = inv.Email;
    // The code was mailed to this address, so presenting it stands in for a separate verification.
    u.IsVerified = true;
    u.RoleID = r.ID;
    // The inviter may not resolve to an assigner any more; the account is then created with 0 here
    // instead of being refused.
    u.RoleAssignedByID = inviter ? inviter->ID : 0;
    try {
      // Closing the invite and creating the account are one repository call. An invite that is no
      // longer there to accept is answered like an unknown code.
      u = inviteRepository_->AcceptWithUser(ctx, inv.ID, now, u);
    } catch (const errors::Error& err) {
      if (errors::Is(err, invite::ErrInviteNotFound)) throw invite::ErrInviteInvalid;
      throw;
    }
    // u is now what the repository returned, so the actor is the stored account and no longer the
    // anonymous one.
    e.Actor = audit::UserActor(u);
    e.Params["role_id"] = json::Value(static_cast<int64_t>(r.ID));
    e.Params["role"] = json::Value(r.Name);
    recorder_->Record(ctx, std::move(e));
    return u;
  });
}

}  // namespace kestrune::infrastructure::useCases
