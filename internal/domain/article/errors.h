#pragma once
// The errors of article operations. Each typed error carries data for the
// client and compares equal to one sentinel: its text is the sentinel's and
// an error test against that sentinel succeeds, so callers may test either.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/article/article.h"
#include "platform/errors/errors.h"

namespace kestrune::domain::article {

extern const platform::errors::Error ErrTitleLength;  // "article's title length should be between 3 and 200 caracters"
extern const platform::errors::Error ErrArticleNotFound;     // "article not found"
extern const platform::errors::Error ErrInvalidArticleSlug;  // "invalid slug"
extern const platform::errors::Error
    ErrSlugTaken;  // "another article on this site in that language already uses that slug"
extern const platform::errors::Error ErrInvalidCanonicalURL;    // "invalid canonical url"
extern const platform::errors::Error ErrArticleChanged;         // "the article changed since it was opened"
extern const platform::errors::Error ErrStoryHoldsLanguage;     // "the story already holds a version in that language"
extern const platform::errors::Error ErrLanguageCannotBeUsed;   // "the language cannot be used for this story"
extern const platform::errors::Error ErrReadableVersionExists;  // "a readable version in that language already exists"
extern const platform::errors::Error ErrLanguageNotEnabled;     // "the language is not enabled on the site"
extern const platform::errors::Error ErrLanguageDisabled;       // "the language is disabled on the site"
extern const platform::errors::Error ErrSourceVersionCannotBeUsed;  // "the source version cannot be used"
extern const platform::errors::Error ErrSourceVersionOtherStory;    // "the source version belongs to another story"
extern const platform::errors::Error ErrInvalidTranslationRequest;  // "the translation request is not valid"
extern const platform::errors::Error ErrStoryMustMoveWhole;         // "the story must be moved as a whole"
extern const platform::errors::Error ErrAddressExists;  // "an address already exists on the destination site"
extern const platform::errors::Error
    ErrTargetSiteDeleted;  // "the target site was deleted while the article was being created"
extern const platform::errors::Error ErrNoPublishedVersion;         // "no published version in that language"
extern const platform::errors::Error ErrPublishTimeNotInFuture;     // "the publication time is not in the future"
extern const platform::errors::Error ErrInvalidPublishTime;         // "the publication time is not valid"
extern const platform::errors::Error ErrAlreadyPublished;           // "the version is already published"
extern const platform::errors::Error ErrSchedulerAlreadyPublished;  // "the scheduler already published the version"
extern const platform::errors::Error ErrNoFailedSchedule;           // "the version has no failed schedule"
extern const platform::errors::Error ErrScheduleChanged;            // "the schedule changed since it was read"
extern const platform::errors::Error ErrUnsupportedBodyFormat;      // "unsupported body format"

// ErrSlugTaken with a free slug to offer (empty when there is none).
class SlugTakenError : public platform::errors::Node {
 public:
  explicit SlugTakenError(std::string suggestion) : Suggestion(std::move(suggestion)) {}
  std::string Message() const override;
  bool Matches(const platform::errors::Error& target) const override;

  std::string Suggestion;
};

// ErrArticleChanged with the stored EditRevision.
class RevisionConflictError : public platform::errors::Node {
 public:
  explicit RevisionConflictError(uint32_t current) : Current(current) {}
  std::string Message() const override;
  bool Matches(const platform::errors::Error& target) const override;

  uint32_t Current;
};

// ErrReadableVersionExists with the existing version.
class LanguageExistsError : public platform::errors::Node {
 public:
  explicit LanguageExistsError(uint32_t articleID) : ArticleID(articleID) {}
  std::string Message() const override;
  bool Matches(const platform::errors::Error& target) const override;

  uint32_t ArticleID;
};

// ErrLanguageNotEnabled with the tags not enabled on the site.
class LanguageNotEnabledError : public platform::errors::Node {
 public:
  explicit LanguageNotEnabledError(std::vector<std::string> missing) : Missing(std::move(missing)) {}
  std::string Message() const override;
  bool Matches(const platform::errors::Error& target) const override;

  std::vector<std::string> Missing;
};

// ErrAddressExists with the versions whose addresses collide on the
// destination site (possibly none).
class SlugConflictError : public platform::errors::Node {
 public:
  explicit SlugConflictError(std::vector<uint32_t> articleIDs) : ArticleIDs(std::move(articleIDs)) {}
  std::string Message() const override;
  bool Matches(const platform::errors::Error& target) const override;

  std::vector<uint32_t> ArticleIDs;
};

// ErrScheduleChanged with the schedule as it now stands (possibly none).
class ScheduleChangedError : public platform::errors::Node {
 public:
  explicit ScheduleChangedError(std::optional<article::Schedule> current) : Current(std::move(current)) {}
  std::string Message() const override;
  bool Matches(const platform::errors::Error& target) const override;

  std::optional<article::Schedule> Current;
};

}  // namespace kestrune::domain::article
