#pragma once
// Sites: the publication targets articles belong to, each a front end on its
// own origin with its languages, SEO defaults and time zone; the rules that
// check what an editor enters for a site and the building of an article's
// public address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace kestrune::domain::site {

struct Site {
  uint32_t ID = 0;
  std::string Name;
  // Short stable identifier used in public routes; never changes.
  std::string Key;
  // Origin of the front end, scheme://host[:port] without a path.
  std::string BaseURL;
  std::optional<uint32_t> DefaultSocialImageID;
  std::string DefaultRobots;
  std::optional<std::string> Locale;
  bool IsDefault = false;
  // Number of article versions on the site, filled by the store.
  int64_t ArticleCount = 0;
  // Put into page titles for the %site% placeholder.
  std::string SiteName;
  std::string TitleTemplate;
  std::string DefaultDescription;
  // Address pattern of published articles with {lang} and {slug}.
  std::optional<std::string> PublicURLPattern;
  // IANA name in which wall-clock publication times are read.
  std::string TimeZone;

  // The pattern with {lang} and {slug} filled in; nothing when the site has
  // no pattern or the version has no language.
  std::optional<std::string> PublicURL(std::string_view lang, std::string_view slug) const;
  // The public URL and true when there is one; otherwise the legacy address
  // and false.
  std::pair<std::string, bool> ArticleURL(std::string_view lang, std::string_view slug) const;
  // The base URL, a slash and the slug.
  std::string LegacyURL(std::string_view slug) const;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Site&, const Site&) = default;
};

struct ListQuery {
  std::string Q;
  int64_t Page = 0;
  int64_t Size = 0;
};

struct Page {
  std::vector<Site> Items;
  int64_t Total = 0;
};

extern const platform::errors::Error ErrSiteNotFound;       // "site not found"
extern const platform::errors::Error ErrSiteKeyExists;      // "a site with that key already exists"
extern const platform::errors::Error ErrSiteHasArticles;    // "the site still has articles"
extern const platform::errors::Error ErrDeleteDefaultSite;  // "the default site cannot be deleted"
extern const platform::errors::Error ErrSiteKeyImmutable;   // "the key of a site cannot be changed"
extern const platform::errors::Error ErrInvalidSiteURL;     // "invalid site url"
extern const platform::errors::Error ErrInvalidLocale;      // "invalid locale"
extern const platform::errors::Error ErrDefaultFlagRoute;   // "the default flag is changed through the default route"
extern const platform::errors::Error ErrInvalidSiteReassignDestination;  // "invalid reassign destination"
extern const platform::errors::Error ErrInvalidTimeZone;                 // "invalid time zone"
extern const platform::errors::Error ErrTitleTemplateMissingTitle;       // "the title template must contain %title%"
extern const platform::errors::Error ErrInvalidPublicURLPattern;         // "invalid public url pattern"
extern const platform::errors::Error ErrPatternScheme;  // "the public url pattern must start with https:// or http://"
extern const platform::errors::Error ErrPatternHost;    // "the public url pattern must have a host"
extern const platform::errors::Error ErrPatternPlaceholder;  // "the public url pattern has an unknown placeholder"
extern const platform::errors::Error ErrPatternEncoding;  // "the public url pattern has characters that need encoding"
extern const platform::errors::Error ErrPatternMissingSlug;  // "the public url pattern must contain {slug}"

// 2 to 32 characters of lower-case letters and digits joined by single hyphens.
bool IsValidKey(std::string_view key);

// The checked IANA name, known to the time-zone database; ErrInvalidTimeZone
// for an absent or empty value, "Local", or a malformed or unknown name.
std::string NormalizeTimeZone(const std::optional<std::string>& name);

// Nothing for an absent or empty locale, else the locale as given when it is
// a language of 2 or 3 lower-case letters followed by subtags; ErrInvalidLocale.
std::optional<std::string> NormalizeLocale(const std::optional<std::string>& locale);

// The canonical origin of a front end (lower-cased scheme and host, port
// kept, no path); plain http only on loopback hosts. ErrInvalidSiteURL.
std::string NormalizeBaseURL(std::string_view raw);

// An origin derived from a configured address, which may carry a path; http
// becomes https except on loopback hosts. ErrInvalidSiteURL.
std::string SeedBaseURL(std::string_view raw);

// The trimmed pattern, or nothing for an absent or blank one; throws one of
// the pattern errors.
std::optional<std::string> NormalizePublicURLPattern(const std::optional<std::string>& pattern);

// The site store, implemented by the data-access layer.
class Repository {
 public:
  virtual ~Repository() = default;

  // Gives the image back to those of the sites that have no default social
  // image now (one another change gave a different image keeps it);
  // answers the sites changed, ascending.
  virtual std::vector<uint32_t> AssignImage(const platform::context::Context& ctx, const std::vector<uint32_t>& siteIDs,
                                            uint32_t imageID) = 0;
  // Removes the image wherever it is a default social image; answers those sites.
  virtual std::vector<uint32_t> ClearImage(const platform::context::Context& ctx, uint32_t imageID) = 0;
  // ErrSiteKeyExists for a key in use.
  virtual Site Create(const platform::context::Context& ctx, const Site& site) = 0;
  // In one transaction under the site's lock: ErrDeleteDefaultSite,
  // ErrSiteHasArticles without a destination, articles moved to the
  // destination when given, then the site deleted (ErrSiteNotFound when gone).
  virtual void DeleteMovingArticles(const platform::context::Context& ctx, uint32_t siteID,
                                    std::optional<uint32_t> destinationID) = 0;
  // Sites whose name, key or base URL contains Q, folded for accents and
  // case; a size of 0 or less returns every match.
  virtual Page Find(const platform::context::Context& ctx, const ListQuery& query) = 0;
  // ErrSiteNotFound.
  virtual Site Get(const platform::context::Context& ctx, uint32_t siteID) = 0;
  virtual Site GetByKey(const platform::context::Context& ctx, const std::string& key) = 0;
  // GetByKey without ArticleCount (left 0), for reads that never show it:
  // counting walks every live version of the site.
  virtual Site GetByKeyUncounted(const platform::context::Context& ctx, const std::string& key) {
    return GetByKey(ctx, key);
  }
  virtual Site GetDefault(const platform::context::Context& ctx) = 0;
  // The default first, then by name ignoring case, then by id.
  virtual std::vector<Site> List(const platform::context::Context& ctx) = 0;
  // Locks the site's row for the current transaction.
  virtual void LockSite(const platform::context::Context& ctx, uint32_t siteID) = 0;
  // Answers how many sites changed.
  virtual int64_t RepointImage(const platform::context::Context& ctx, const std::vector<uint32_t>& oldImageIDs,
                               uint32_t newImageID) = 0;
  // Makes the site the only default.
  virtual Site SetDefault(const platform::context::Context& ctx, uint32_t siteID) = 0;
  // Locks the rows in ascending id order without waiting; fails when another
  // transaction holds one.
  virtual void TryLockSites(const platform::context::Context& ctx, const std::vector<uint32_t>& siteIDs) = 0;
  // Writes everything but the key and the default flag.
  virtual Site Update(const platform::context::Context& ctx, const Site& site) = 0;
};

}  // namespace kestrune::domain::site
