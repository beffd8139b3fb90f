/*
 * Turns an error of an article or story use case into an HTTP answer. Write tries the typed errors
 * first, since their fields fill a response header, and hands the rest to writeSentinel, which
 * walks two tables of causes. One error can match several entries, so order decides: the first
 * match is answered and the search stops. An unknown error leaves the response untouched for the
 * caller to answer.
 */
#include "api/pkg/articleerr/articleerr.h"

#include <string_view>

#include "api/pkg/response/response.h"
#include "internal/domain/article/errors.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/language/language.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"

namespace kestrune::api::pkg::articleerr {

namespace http = platform::http;
namespace errors = platform::errors;
namespace article = domain::article;

namespace {

// message is only a view, so a row must point at text that outlives the table, such as a literal.
struct sentinelResponse {
  errors::Error cause;
  std::string_view message;
  int status;
};

const std::vector<sentinelResponse>& articleErrorStatuses() {
  // Built on the first call and kept, so the rows do not depend on the order in which globals of
  // different source files are initialised.
  static const std::vector<sentinelResponse> rows = {
      {article::ErrTitleLength, "Article title must be between 3 and 200 characters.", 400},
      {article::ErrArticleNotFound, "Article not found", 404},
      {domain::site::ErrSiteNotFound, "site_not_found", 404},
      {domain::author::ErrAuthorNotFound, "author_not_found", 404},
      {article::ErrInvalidArticleSlug, "invalid_slug", 400},
      {article::ErrInvalidCanonicalURL, "invalid_url", 422},
      {domain::image::ErrImageNotFound, "image_not_found", 400},
  };
  return rows;
}

const std::vector<sentinelResponse>& storyErrorStatuses() {
  static const std::vector<sentinelResponse> rows = {
      {article::ErrLanguageCannotBeUsed, "language_unavailable", 409},
      {article::ErrStoryHoldsLanguage, "language_unavailable", 409},
      {article::ErrLanguageDisabled, "language_disabled", 422},
      {article::ErrPublishTimeNotInFuture, "schedule_in_past", 422},
      {article::ErrInvalidPublishTime, response::BadBody, 400},
      {article::ErrAlreadyPublished, "already_published", 409},
      {article::ErrSchedulerAlreadyPublished, "schedule_fired", 409},
      {article::ErrNoFailedSchedule, "schedule_not_failed", 409},
      {article::ErrSourceVersionCannotBeUsed, "source_unavailable", 404},
      {article::ErrSourceVersionOtherStory, "source_other_story", 422},
      {article::ErrInvalidTranslationRequest, response::BadBody, 400},
      {article::ErrStoryMustMoveWhole, "story_move_required", 409},
      {domain::localization::ErrNoConfirmedDefaultLanguage, "setup_required", 409},
      {domain::language::ErrInvalidLanguageTag, "invalid_language", 422},
      {domain::language::ErrUnsupportedLanguage, "unsupported_language", 422},
      {domain::transaction::ErrLockTimeout, "story_busy", 409},
      {article::ErrTargetSiteDeleted, "target_site_deleted", 409},
  };
  return rows;
}

bool writeSentinel(http::ResponseWriter& w, const errors::Error& err) {
  // The article table is searched first: ErrArticleNotFound joined with ErrLockTimeout gives 404,
  // not 409.
  for (const auto* table : {&articleErrorStatuses(), &storyErrorStatuses()}) {
    for (const auto& row : *table) {
      if (errors::Is(err, row.cause)) {
        http::Error(w, row.message, row.status);
        return true;
      }
    }
  }
  return false;
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

}  // namespace

std::string joinIDs(const std::vector<uint32_t>& ids) {
  std::string out;
  for (uint32_t id : ids) {
    // out is empty only before the first id, as a number has at least one digit. {12, 7, 30}
    // becomes 12,7,30 in the given order, and no ids give an empty text.
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

bool Write(http::ResponseWriter& w, const errors::Error& err) {
  // Must come before the tables: a conflict joined with ErrArticleNotFound has to answer 409 with
  // the revision, not that sentinel's 404. The header is set before http::Error writes the
  // response.
  if (const auto* e = errors::As<article::RevisionConflictError>(err)) {
    w.Header().Set("X-Current-Revision", std::to_string(e->Current));
    http::Error(w, "revision_conflict", 409);
    return true;
  }
  if (const auto* e = errors::As<article::LanguageExistsError>(err)) {
    w.Header().Set("X-Existing-Article-Id", std::to_string(e->ArticleID));
    http::Error(w, "language_exists", 409);
    return true;
  }
  if (const auto* e = errors::As<article::LanguageNotEnabledError>(err)) {
    // An empty list sends no header at all, so a client that finds the header has at least one tag
    // to read.
    if (!e->Missing.empty()) w.Header().Set("X-Missing-Languages", joinTags(e->Missing));
    http::Error(w, "language_not_enabled", 422);
    return true;
  }
  if (const auto* e = errors::As<article::SlugConflictError>(err)) {
    if (!e->ArticleIDs.empty()) w.Header().Set("X-Conflicting-Articles", joinIDs(e->ArticleIDs));
    http::Error(w, "slug_conflict", 409);
    return true;
  }
  // Is matches both the bare sentinel and a SlugTakenError, so e can be null here; the 409 is the
  // same and only the suggestion is missing.
  if (errors::Is(err, article::ErrSlugTaken)) {
    const auto* e = errors::As<article::SlugTakenError>(err);
    if (e && !e->Suggestion.empty()) w.Header().Set("X-Slug-Suggestion", e->Suggestion);
    http::Error(w, "slug_taken", 409);
    return true;
  }
  return writeSentinel(w, err);
}

}  // namespace kestrune::api::pkg::articleerr
