#include "internal/infrastructure/useCases/auditFailures.h"

#include "internal/domain/article/errors.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/site/site.h"
#include "internal/domain/user/user.h"

namespace kestrune::infrastructure::useCases {

namespace user = domain::user;
namespace invite = domain::invite;

const std::vector<failureReason>& failureReasons() {
  static const std::vector<failureReason> rows = {
      // Accounts and invitations.
      {user::ErrRegistrationClosed, "Registration is closed on this site."},
      {user::ErrVerificationEmailNotSent, "The verification email could not be sent."},
      {user::ErrInvalidVerificationCode, "The verification code is not valid."},
      {user::ErrVerificationCodeExpired, "The verification code has expired."},
      {user::ErrInvalidDisplayName, "That display name is too long."},
      {user::ErrUsernameTaken, "That username is already taken."},
      {user::ErrWrongPassword, "Wrong password."},
      {user::ErrLastOwner, "Last Owner."},
      {user::ErrLastAdministrator, "Last administrator."},
      {user::ErrAccountNotDeletable, "The account can't be deleted right now."},
      {user::ErrSameEmail, "The new address is already the account's email address."},
      {user::ErrNoPendingEmailChange, "No email change is pending."},
      {user::ErrInvalidEmailChangeCode, "The email change link is not valid."},
      {user::ErrEmailUnavailable, "The new address can't be used for this account."},
      {user::ErrUsernameInvalid, "That username contains characters that aren't allowed."},
      {user::ErrPasswordTooLong, "The password is longer than 72 bytes."},
      {invite::ErrEmailHasAccount, "That email already has an account."},
      {invite::ErrPendingInviteExists, "An invitation is already pending for that email."},
      {invite::ErrInviteEmailNotSent, "The invitation email could not be sent."},
      {invite::ErrInviteAlreadyAccepted, "That invitation was already accepted."},
      {invite::ErrInviteInvalid, "That invitation is not valid."},
      {invite::ErrInviteExpired, "That invitation has expired."},
  };
  return rows;
}

const std::vector<errors::Error>& quietFailures() {
  static const std::vector<errors::Error> quiet = {
      domain::article::ErrArticleNotFound,
      domain::image::ErrImageNotFound,
      domain::image::ErrVariantNotFound,
      invite::ErrInviteNotFound,
      user::ErrUserNotFound,
      domain::site::ErrSiteNotFound,
      domain::author::ErrAuthorNotFound,
      domain::author::ErrBioTooLong,
      domain::author::ErrInvalidAuthorURL,
      domain::author::ErrTooManySocialLinks,
      domain::author::ErrInvalidAuthorSlug,
  };
  return quiet;
}

std::string reasonFor(const errors::Error& err, const std::vector<failureReason>& extra) {
  for (const auto& row : extra) {
    if (errors::Is(err, row.cause)) return row.reason;
  }
  for (const auto& row : failureReasons()) {
    if (errors::Is(err, row.cause)) return row.reason;
  }
  return std::string(kFallbackFailureReason);
}

void recordFailure(const context::Context& ctx, audit::Recorder& recorder, const errors::Error& err,
                   const std::vector<failureReason>& extra, audit::Event event) {
  for (const auto& quiet : quietFailures()) {
    if (errors::Is(err, quiet)) return;
  }
  event.Outcome = audit::OutcomeFailed;
  event.FailureReason = reasonFor(err, extra);
  recorder.Record(ctx, std::move(event));
}

}  // namespace kestrune::infrastructure::useCases
