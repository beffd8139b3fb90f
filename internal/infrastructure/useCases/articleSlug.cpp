/*
 * Looks for a free slug by asking the checker about one candidate after another, and turns a taken
 * slug into an error value with a proposal. slugConflict runs freeSlug from suffix 2, since the
 * bare slug is known to be taken.
 */
#include "internal/infrastructure/useCases/articleSlug.h"

#include "internal/domain/article/errors.h"
#include "internal/domain/slug/slug.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace errors = platform::errors;

namespace {
constexpr int64_t kLastSuffix = 100;
}

std::string freeSlug(const platform::context::Context& ctx, article::SlugChecker& checker, uint32_t siteID,
                     const std::string& lang, const std::string& base, uint32_t ignoreID, int64_t from) {
  for (int64_t n = from; n <= kLastSuffix; ++n) {
    std::string candidate = domain::slug::WithSuffix(base, n);
    if (!checker.SlugTaken(ctx, siteID, lang, candidate, ignoreID)) return candidate;
  }
  // Reached at once, without asking the checker, when `from` is above 100.
  throw article::ErrSlugTaken;
}

errors::Error slugConflict(const platform::context::Context& ctx, article::SlugChecker& checker, uint32_t siteID,
                           const std::string& lang, const std::string& slug, uint32_t ignoreID) {
  try {
    return errors::Make<article::SlugTakenError>(freeSlug(ctx, checker, siteID, lang, slug, ignoreID, 2));
  } catch (const std::exception& e) {
    // Whatever the search throws is returned as a value, so the caller handles one kind of result.
    return errors::From(e);
  }
}

bool titleLengthValid(const std::string& title) {
  size_t n = platform::text::RuneCount(title);
  return n >= 3 && n <= 200;
}

}  // namespace kestrune::infrastructure::useCases
