#pragma once
// What a caller may do with one article version and which versions of a
// story it may see, decided on its grants for the "article" content type.
// A version the caller may not read is reported as missing, never as
// forbidden, so these rules also decide what "not found" means.
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/localization/localization.h"

namespace kestrune::infrastructure::useCases {

// The content type key of articles in grant sets.
inline constexpr std::string_view kArticleTypeKey = "article";

// The capability names in their fixed order: read, edit, publish, schedule,
// delete, create_translation.
std::vector<std::string> capabilitiesFor(const domain::access::ContentCaller& caller,
                                         const domain::article::Article& version);

// Whether the caller may read the version: online, or "content.read"
// permits it.
bool canRead(const domain::access::ContentCaller& caller, const domain::article::Article& version);
// Whether "key" on articles permits the caller to act on the version.
bool permitsOn(const domain::access::ContentCaller& caller, std::string_view key,
               const domain::article::Article& version);

// The versions the caller may read, in the given order.
std::vector<domain::article::Article> readableVersions(const domain::access::ContentCaller& caller,
                                                       const std::vector<domain::article::Article>& versions);

// A copy ordered by creation time, equal instants by id.
std::vector<domain::article::Article> sortByCreation(const std::vector<domain::article::Article>& versions);

// A copy ordered by language: the site's default language first, then the
// tags by their bytes; equal tags by id.
std::vector<domain::article::Article> sortByLanguage(const std::vector<domain::article::Article>& versions,
                                                     const std::vector<domain::localization::Row>& rows);

}  // namespace kestrune::infrastructure::useCases
