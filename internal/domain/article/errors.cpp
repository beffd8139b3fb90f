/*
 * Defines the sentinel errors of article operations and ties each typed error to one of them. A
 * typed error takes its text from its sentinel and answers a match test by comparing the target
 * with that sentinel, so callers can test for the sentinel and then read the data through the
 * type. The message and the match of one type must name the same sentinel, or its text and its
 * identity would disagree.
 */
#include "internal/domain/article/errors.h"

namespace kestrune::domain::article {

namespace errors = platform::errors;

// The header's extern declarations give these constants external linkage; without them, a const at
// namespace scope would be private to this file. Callers compare against these objects, so a
// second error made with the same text is no substitute.
const errors::Error ErrTitleLength = errors::New("article's title length should be between 3 and 200 caracters");
const errors::Error ErrArticleNotFound = errors::New("article not found");
const errors::Error ErrInvalidArticleSlug = errors::New("invalid slug");
const errors::Error ErrSlugTaken = errors::New("another article on this site in that language already uses that slug");
const errors::Error ErrInvalidCanonicalURL = errors::New("invalid canonical url");
const errors::Error ErrArticleChanged = errors::New("the article changed since it was opened");
const errors::Error ErrStoryHoldsLanguage = errors::New("the story already holds a version in that language");
const errors::Error ErrLanguageCannotBeUsed = errors::New("the language cannot be used for this story");
const errors::Error ErrReadableVersionExists = errors::New("a readable version in that language already exists");
const errors::Error ErrLanguageNotEnabled = errors::New("the language is not enabled on the site");
const errors::Error ErrLanguageDisabled = errors::New("the language is disabled on the site");
const errors::Error ErrSourceVersionCannotBeUsed = errors::New("the source version cannot be used");
const errors::Error ErrSourceVersionOtherStory = errors::New("the source version belongs to another story");
const errors::Error ErrInvalidTranslationRequest = errors::New("the translation request is not valid");
const errors::Error ErrStoryMustMoveWhole = errors::New("the story must be moved as a whole");
const errors::Error ErrAddressExists = errors::New("an address already exists on the destination site");
const errors::Error ErrTargetSiteDeleted =
    errors::New("the target site was deleted while the article was being created");
const errors::Error ErrNoPublishedVersion = errors::New("no published version in that language");
const errors::Error ErrPublishTimeNotInFuture = errors::New("the publication time is not in the future");
const errors::Error ErrInvalidPublishTime = errors::New("the publication time is not valid");
const errors::Error ErrAlreadyPublished = errors::New("the version is already published");
const errors::Error ErrSchedulerAlreadyPublished = errors::New("the scheduler already published the version");
const errors::Error ErrNoFailedSchedule = errors::New("the version has no failed schedule");
const errors::Error ErrScheduleChanged = errors::New("the schedule changed since it was read");
const errors::Error ErrUnsupportedBodyFormat = errors::New("unsupported body format");

// The suggested slug is not part of the text; it is read from the typed error.
std::string SlugTakenError::Message() const { return ErrSlugTaken.Text(); }
bool SlugTakenError::Matches(const errors::Error& target) const { return target == ErrSlugTaken; }

std::string RevisionConflictError::Message() const { return ErrArticleChanged.Text(); }
// Compares only with the sentinel, so the revision held plays no part in the match.
bool RevisionConflictError::Matches(const errors::Error& target) const { return target == ErrArticleChanged; }

// Tied to the readable version sentinel, not to the similar one about a story that already holds
// the language.
std::string LanguageExistsError::Message() const { return ErrReadableVersionExists.Text(); }
bool LanguageExistsError::Matches(const errors::Error& target) const { return target == ErrReadableVersionExists; }

std::string LanguageNotEnabledError::Message() const { return ErrLanguageNotEnabled.Text(); }
bool LanguageNotEnabledError::Matches(const errors::Error& target) const { return target == ErrLanguageNotEnabled; }

// The text is the same whether the list of colliding articles is empty or not.
std::string SlugConflictError::Message() const { return ErrAddressExists.Text(); }
bool SlugConflictError::Matches(const errors::Error& target) const { return target == ErrAddressExists; }

std::string ScheduleChangedError::Message() const { return ErrScheduleChanged.Text(); }
// Matches even when no current schedule is held.
bool ScheduleChangedError::Matches(const errors::Error& target) const { return target == ErrScheduleChanged; }

}  // namespace kestrune::domain::article
