#pragma once
// Free slugs for article versions: the base slug itself or the base with a
// numeric suffix, the first one no other version of the site and language
// uses.
#include <cstdint>
#include <string>

#include "internal/domain/article/repository.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

// The first untaken candidate from the suffix `from` to 100 (a suffix below 2
// is the base itself); ErrSlugTaken when all are taken.
std::string freeSlug(const platform::context::Context& ctx, domain::article::SlugChecker& checker, uint32_t siteID,
                     const std::string& lang, const std::string& base, uint32_t ignoreID, int64_t from);

// The error for a requested slug that is taken: a SlugTakenError offering
// the first free suffixed slug from 2, or the search's error (ErrSlugTaken
// when none is free).
platform::errors::Error slugConflict(const platform::context::Context& ctx, domain::article::SlugChecker& checker,
                                     uint32_t siteID, const std::string& lang, const std::string& slug,
                                     uint32_t ignoreID);

// Whether a title has 3 to 200 characters (code points; a stray byte counts
// as one).
bool titleLengthValid(const std::string& title);

}  // namespace kestrune::infrastructure::useCases
