/*
 * Holds the shared error values of the account domain and the small rules that need no store: when
 * an unverified account is stale, which name to show, which usernames are valid. The error for
 * losing a role's last holder borrows its text from two of the shared values and also matches
 * them, so callers can compare against a plain value without knowing the class.
 */
#include "internal/domain/user/user.h"

#include <re2/re2.h>

#include "platform/text/text.h"

namespace kestrune::domain::user {

// A const at namespace scope would normally be private to its source file; the extern declarations
// in the header make these the single objects that other files compare against.
const errors::Error ErrUserNotFound = errors::New("user not found");
const errors::Error ErrInvalidCredentials = errors::New("invalid credentials");
const errors::Error ErrRegistrationClosed = errors::New("registration closed");
const errors::Error ErrInvalidVerificationCode = errors::New("invalid verification code");
const errors::Error ErrVerificationCodeExpired = errors::New("verification code expired");
const errors::Error ErrAlreadyVerified = errors::New("user already verified");
const errors::Error ErrInvalidResetCode = errors::New("invalid password reset code");
const errors::Error ErrResetCodeExpired = errors::New("password reset code expired");
const errors::Error ErrInvalidDisplayName = errors::New("invalid display name");
const errors::Error ErrUsernameTaken = errors::New("username taken");
const errors::Error ErrInvalidUserLookup = errors::New("invalid user lookup");
const errors::Error ErrVerificationEmailNotSent = errors::New("verification email not sent");
const errors::Error ErrPasswordTooLong = errors::New("password too long");
const errors::Error ErrUserRoleChanged = errors::New("user role changed concurrently");
const errors::Error ErrInvalidOwnershipTransfer = errors::New("invalid ownership transfer");
const errors::Error ErrConfirmationEmailMismatch = errors::New("confirmation email does not match");
const errors::Error ErrWrongPassword = errors::New("wrong password");
const errors::Error ErrSameEmail = errors::New("new email is the current email");
const errors::Error ErrNoPendingEmailChange = errors::New("no pending email change");
const errors::Error ErrInvalidEmailChangeCode = errors::New("invalid email change code");
const errors::Error ErrEmailUnavailable = errors::New("email unavailable");
const errors::Error ErrAmbiguousEmail = errors::New("email matches more than one account");
const errors::Error ErrUsernameInvalid = errors::New("username invalid");
const errors::Error ErrLastOwner = errors::New("last owner");
const errors::Error ErrLastAdministrator = errors::New("last administrator");
const errors::Error ErrAccountNotDeletable = errors::New("account not deletable");

namespace {
constexpr auto kStaleAfter = std::chrono::hours(24 * 7);
// Compared exactly, case included: a role called "owner" gets the administrator wording.
constexpr std::string_view kOwnerRole = "Owner";
}  // namespace

// The verification expiry takes precedence over the creation time, so an account created 30 days
// ago whose code expired 6 days ago is not stale yet.
bool User::IsStaleUnverifiedAt(timeutil::Time now) const {
  if (IsVerified) return false;
  timeutil::Time since = VerificationExpiration.IsZero() ? CreatedAt : VerificationExpiration;
  // With neither time set there is nothing to measure from, so the account is kept out of the
  // stale ones.
  if (since.IsZero()) return false;
  // Strictly after: at exactly seven days the account is not stale, one second later it is.
  return now.After(since.Add(kStaleAfter));
}

std::string User::NameOrUsername() const {
  std::string_view name = platform::text::TrimSpace(DisplayName);
  return name.empty() ? Username : std::string(name);
}

bool IsValidUsername(std::string_view username) {
  // Built on the first call and reused, so the pattern is not compiled for every name.
  static const re2::RE2 pattern{std::string(UsernamePattern)};
  return re2::RE2::FullMatch(username, pattern);
}

std::string LastAdminError::Message() const {
  return Role == kOwnerRole ? ErrLastOwner.Text() : ErrLastAdministrator.Text();
}

// An Owner error matches both values, so a caller that tells the two apart must test for
// ErrLastOwner first.
bool LastAdminError::Matches(const errors::Error& target) const {
  return target == ErrLastAdministrator || (Role == kOwnerRole && target == ErrLastOwner);
}

}  // namespace kestrune::domain::user
