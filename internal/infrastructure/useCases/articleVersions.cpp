/*
 * Decides what a caller may do with article versions and puts lists of them in order. Permissions
 * come from the caller's grants, weighed against the version's creator through permitsOn; canRead
 * adds that an online version is open to everyone. The filter and the sorts return copies and
 * leave their input as it was.
 */
#include "internal/infrastructure/useCases/articleVersions.h"

#include <algorithm>

#include "internal/domain/role/role.h"

namespace kestrune::infrastructure::useCases {

namespace access = domain::access;
namespace article = domain::article;
namespace role = domain::role;

bool permitsOn(const access::ContentCaller& caller, std::string_view key, const article::Article& version) {
  return caller.Grants.Permits(key, kArticleTypeKey, caller.UserID, version.CreatedBy);
}

std::vector<std::string> capabilitiesFor(const access::ContentCaller& caller, const article::Article& version) {
  // Read is granted here without a check, so pass only versions that canRead lets through.
  std::vector<std::string> caps{std::string(article::kCapabilityRead)};
  if (permitsOn(caller, "content.update", version)) caps.emplace_back(article::kCapabilityEdit);
  // One permission, "content.publish", gives both publishing and scheduling.
  if (permitsOn(caller, "content.publish", version)) {
    caps.emplace_back(article::kCapabilityPublish);
    caps.emplace_back(article::kCapabilitySchedule);
  }
  if (permitsOn(caller, "content.delete", version)) caps.emplace_back(article::kCapabilityDelete);
  // Translating needs no ownership of the source: "own" creates the caller's
  // own new version, whoever wrote the source.
  if (caller.Grants.ScopeFor("content.create", kArticleTypeKey) != role::ScopeNone) {
    caps.emplace_back(article::kCapabilityCreateTranslation);
  }
  return caps;
}

bool canRead(const access::ContentCaller& caller, const article::Article& version) {
  return version.IsOnline || permitsOn(caller, "content.read", version);
}

// Keeps the order of the input.
std::vector<article::Article> readableVersions(const access::ContentCaller& caller,
                                               const std::vector<article::Article>& versions) {
  std::vector<article::Article> out;
  for (const auto& v : versions) {
    if (canRead(caller, v)) out.push_back(v);
  }
  return out;
}

std::vector<article::Article> sortByCreation(const std::vector<article::Article>& versions) {
  std::vector<article::Article> out = versions;
  std::stable_sort(out.begin(), out.end(), [](const article::Article& a, const article::Article& b) {
    // Versions created at the same time fall back to the lower id, so the order does not depend on
    // the input.
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<article::Article> sortByLanguage(const std::vector<article::Article>& versions,
                                             const std::vector<domain::localization::Row>& rows) {
  // Stays empty when no row is the default; CompareTags is then called with an empty default tag.
  std::string defaultTag;
  for (const auto& r : rows) {
    if (r.IsDefault) {
      defaultTag = r.Tag;
      break;
    }
  }
  std::vector<article::Article> out = versions;
  std::stable_sort(out.begin(), out.end(), [&](const article::Article& a, const article::Article& b) {
    int c = domain::localization::CompareTags(defaultTag, a.Lang, b.Lang);
    if (c != 0) return c < 0;
    // Versions whose tags compare equal are ordered by id.
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace kestrune::infrastructure::useCases
