/*
 * Decides whether a failed operation leaves an audit event and which sentence explains it.
 * recordFailure drives the rest: it first drops the errors that are never recorded, then separates
 * a client that left from a real failure, and only for the latter looks up a sentence, in the
 * caller's own rows before the shared ones. The order of these steps decides the outcome when one
 * error matches several of them. The two tables are built on first use and only read afterwards,
 * so they are the only state and calls can share them.
 */
#include "internal/infrastructure/useCases/auditFailures.h"

#include "internal/domain/article/errors.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/language/language.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/purge/purge.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/domain/update/update.h"
#include "internal/domain/user/user.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace author = domain::author;
namespace image = domain::image;
namespace invite = domain::invite;
namespace language = domain::language;
namespace localization = domain::localization;
namespace purge = domain::purge;
namespace site = domain::site;
namespace transaction = domain::transaction;
namespace update = domain::update;
namespace user = domain::user;

// The shared sentences, searched from top to bottom by reasonFor. The table is a local static, so
// it is built at the first call, once even if threads race for it, and the reference stays valid
// until the program ends. Building it on demand also keeps it from copying the error values of
// other source files during static initialization, whose order between files is not fixed.
const std::vector<failureReason>& failureReasons() {
  // Rows are matched with errors::Is, so a wrapped or joined error finds its row too. If an error
  // matches two rows the upper one wins; keep that in mind when adding a row for an error that can
  // be joined with another. The sentences are fixed text, so nothing from the error's own message
  // enters the event.
  static const std::vector<failureReason> rows = {
      // Articles.
      {article::ErrTitleLength, "The title must be between 3 and 200 characters."},
      {article::ErrSlugTaken, "That slug is already used by another article on this site."},
      {article::ErrArticleChanged, "The article was changed by someone else since it was opened."},
      {article::ErrLanguageCannotBeUsed, "That language cannot be used for this article."},
      {article::ErrReadableVersionExists, "A version in that language already exists."},
      {article::ErrLanguageNotEnabled, "A language of the article is not enabled on the site."},
      {article::ErrLanguageDisabled, "That language is disabled on the site."},
      {article::ErrSourceVersionCannotBeUsed, "The chosen source version cannot be used."},
      {article::ErrSourceVersionOtherStory, "The chosen source version belongs to another article."},
      {article::ErrStoryMustMoveWhole, "The article has other versions, so the whole story must be moved."},
      {article::ErrAddressExists, "An address of the article is already used on the destination site."},
      {article::ErrTargetSiteDeleted, "The site was deleted while the article was being created."},
      // Media.
      {image::ErrFileMustBeImage, "The file must be a PNG, JPEG, WEBP or SVG image."},
      {image::ErrFileExceedsMaxSize, "The file is too large to upload."},
      {image::ErrImageNotReadable, "The image could not be read."},
      {image::ErrInvalidFilename, "That file name is not valid."},
      {image::ErrInvalidMergeRequest, "The merge request is not valid."},
      {image::ErrMergedCopyGone, "One of the copies no longer exists."},
      {image::ErrMergedCopyDiffers, "The images are not identical copies."},
      {image::ErrSourceTooLarge, "The source image is too large to generate this variant."},
      {image::ErrNoVariantsForFormat, "Variants aren't generated for this format."},
      {image::ErrSourceNotReadable, "The source image can't be read, so this variant can't be generated."},
      {image::ErrVariantExists, "A variant with that name already exists."},
      {purge::ErrLibraryChanged, "The library changed since the preview. Review it again."},
      {purge::ErrPurgeRunning, "A purge is already running."},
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
      // Self-update.
      {update::ErrReleaseFeedUnavailable, "The release feed could not be reached."},
      {update::ErrNoReleaseFound, "No release was found."},
      {update::ErrCannotApplyUpdates, "This server cannot apply updates."},
      {update::ErrUpdateJobRunning, "An update is already being downloaded."},
      {update::ErrRestartPending, "A restart is already pending."},
      {update::ErrNothingToUpdate, "There is nothing to update."},
      {update::ErrUpdateCannotBeDownloaded, "The update cannot be downloaded."},
      {update::ErrRestartMismatch, "The requested restart does not match the server state."},
      // Sites.
      {site::ErrSiteNotFound, "That site does not exist."},
      {site::ErrSiteKeyExists, "A site with that key already exists."},
      {site::ErrSiteKeyImmutable, "The key of a site cannot be changed."},
      {site::ErrDeleteDefaultSite, "The default site cannot be deleted."},
      {site::ErrSiteHasArticles, "The site still has articles."},
      {site::ErrInvalidSiteURL, "The site address is not valid."},
      {site::ErrInvalidTimeZone, "The time zone is not valid."},
      {site::ErrInvalidLocale, "The locale is not valid."},
      {site::ErrTitleTemplateMissingTitle, "The title template must contain %title%."},
      {site::ErrDefaultFlagRoute, "Use the default site action to change the default."},
      {site::ErrInvalidSiteReassignDestination, "The destination site is not valid."},
      // Site languages, storage and authors.
      {localization::ErrNoConfirmedDefaultLanguage, "The site has no confirmed default language yet."},
      {localization::ErrLanguagesChanged, "The languages changed since they were read."},
      {localization::ErrLanguageInUse, "A language still used by a version cannot be removed."},
      {localization::ErrDefaultNotEnabled, "The default language must be an enabled language."},
      {localization::ErrNoEnabledLanguage, "At least one language must stay enabled."},
      {localization::ErrDuplicateLanguage, "The same language is listed twice."},
      {localization::ErrInvalidSocialLocale, "The social locale is not valid."},
      {localization::ErrPendingSiteNeedsLanguage, "Every site that needs a language must be listed."},
      {localization::ErrDuplicateSite, "The same site is listed twice."},
      {language::ErrInvalidLanguageTag, "The language tag is not valid."},
      {language::ErrUnsupportedLanguage, "That language is not supported."},
      // The transaction runner joins this with the driver's error on lock
      // contention, so the joined error matches here too.
      {transaction::ErrLockTimeout, "Another change is running on this site. Please try again."},
      {author::ErrAuthorSlugExists, "That slug is already used by another author."},
      {author::ErrUserHasAuthor, "That user already has an author."},
      {author::ErrAuthorLinked, "That author is already linked to a user."},
      {author::ErrOnlyOwnerOrAdmin, "Only an owner or admin can change this author."},
      {author::ErrAuthorStillCredited, "The author is still credited on articles."},
      {author::ErrInvalidAuthorReassignDestination, "The destination author is not valid."},
  };
  return rows;
}

// Errors that leave no event, whatever the caller's extra rows say: lookups that found nothing and
// a few refused author fields. Their order has no effect, since one match is enough.
// site::ErrSiteNotFound also has a row in failureReasons, but recordFailure checks this list
// first, so that sentence is only given to callers that use reasonFor directly.
const std::vector<errors::Error>& quietFailures() {
  static const std::vector<errors::Error> quiet = {
      article::ErrArticleNotFound,   image::ErrImageNotFound,      image::ErrVariantNotFound,
      invite::ErrInviteNotFound,     user::ErrUserNotFound,        site::ErrSiteNotFound,
      author::ErrAuthorNotFound,     author::ErrBioTooLong,        author::ErrInvalidAuthorURL,
      author::ErrTooManySocialLinks, author::ErrInvalidAuthorSlug,
  };
  return quiet;
}

// Gives a sentence for every error, by first match. It knows nothing of quiet or abandoned
// failures; recordFailure has sorted those out before it calls.
std::string reasonFor(const errors::Error& err, const std::vector<failureReason>& extra) {
  // The caller's rows go first so that one operation can word a shared error differently: an extra
  // row for article::ErrSlugTaken replaces the general slug sentence for that call and leaves the
  // table as it is.
  for (const auto& row : extra) {
    if (errors::Is(err, row.cause)) return row.reason;
  }
  for (const auto& row : failureReasons()) {
    if (errors::Is(err, row.cause)) return row.reason;
  }
  // An error without a row, such as a plain database error, gets the general sentence, and its own
  // text is not passed on. A new domain error therefore reads as this fallback until it has a row.
  return std::string(kFallbackFailureReason);
}

// Only a cancelled context counts as the client leaving; any other error goes on to the lookup of
// a reason.
bool abandonedByClient(const errors::Error& err) { return errors::Is(err, context::ErrCanceled); }

// For errors raised before an operation has changed anything. recordFailure asks for
// transaction::ErrNotBegun only once it knows the client left, so the mark alone does not silence
// other failures.
errors::Error beforeChange(const errors::Error& err) { return transaction::NotBegun(err); }

// Records at most one event per call. The caller fills in the action and the target; the event is
// taken by value, and Outcome and FailureReason are set here, replacing whatever they held.
void recordFailure(const context::Context& ctx, audit::Recorder& recorder, const errors::Error& err,
                   const std::vector<failureReason>& extra, audit::Event event) {
  // This comes before the check for cancellation, so an error that matches both is dropped and not
  // recorded as abandoned.
  for (const auto& quiet : quietFailures()) {
    if (errors::Is(err, quiet)) return;
  }
  event.Outcome = audit::OutcomeFailed;
  // Checked before the lookup, so no row, shared or extra, can give a cancelled operation another
  // reason.
  if (abandonedByClient(err)) {
    // Nothing was changed, so there is nothing to report. A creation cancelled before its
    // transaction starts ends here; one cancelled inside the transaction goes on and is recorded
    // as abandoned.
    if (errors::Is(err, transaction::ErrNotBegun)) return;
    event.FailureReason = std::string(kAbandonedFailureReason);
  } else {
    event.FailureReason = reasonFor(err, extra);
  }
  // ctx is handed on as it came, and for an abandoned operation it can be the very context that
  // was cancelled.
  recorder.Record(ctx, std::move(event));
}

}  // namespace kestrune::infrastructure::useCases
