/*
 * Derives an invite's status and staleness from its stored times and a given now, and defines the
 * errors of the invite domain.
 */
#include "internal/domain/invite/invite.h"

namespace kestrune::domain::invite {

const errors::Error ErrEmailHasAccount = errors::New("email already has an account");
const errors::Error ErrPendingInviteExists = errors::New("pending invite already exists");
const errors::Error ErrInviteNotFound = errors::New("invite not found");
const errors::Error ErrInviteEmailNotSent = errors::New("invite email not sent");
const errors::Error ErrInviteInvalid = errors::New("invite invalid");
const errors::Error ErrInviteExpired = errors::New("invite expired");
const errors::Error ErrInviteAlreadyAccepted = errors::New("invite already accepted");

namespace {
// A fixed 720 hours, not a calendar month.
constexpr auto kStaleAfter = std::chrono::hours(24 * 30);
}

Status Invite::StatusAt(timeutil::Time now) const {
  // Tested before expiry, so an accepted invite stays accepted once its expiry has passed.
  if (AcceptedAt) return Status(StatusAccepted);
  if (ExpiresAt.After(now)) return Status(StatusPending);
  return Status(StatusExpired);
}

bool Invite::IsStaleAt(timeutil::Time now) const {
  // Strictly after, so exactly 30 days is not yet stale.
  if (AcceptedAt) return now.After(AcceptedAt->Add(kStaleAfter));
  if (ExpiresAt.After(now)) return false;
  return now.After(ExpiresAt.Add(kStaleAfter));
}

}  // namespace kestrune::domain::invite
