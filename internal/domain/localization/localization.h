#pragma once
// The languages of a site: its language rows, the revision hash that detects
// concurrent edits of them, the plan that turns a requested language list
// into new rows, the view the administration shows, and the language setup of
// sites that have no confirmed default language yet.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/site/site.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace kestrune::domain::localization {

// One language of a site as stored.
struct Row {
  std::string Tag;
  bool IsDefault = false;
  // Versions in a disabled language cannot be published.
  bool Enabled = false;
  // The language setup creates its row confirmed and a plan confirms the
  // default row; a site whose default row is not confirmed needs the setup.
  bool Confirmed = false;
  std::optional<std::string> SocialLocale;

  // Every field equal (two absent social locales are equal).
  bool Equal(const Row& other) const;
  friend bool operator==(const Row&, const Row&) = default;
};

// One requested language in an edit of a site's languages.
struct Entry {
  std::string Tag;
  bool Enabled = false;
  std::optional<std::string> SocialLocale;
};

// Per language of a site.
struct VersionCount {
  int64_t Total = 0;      // versions not deleted
  int64_t Published = 0;  // of those, online
  int64_t Trashed = 0;    // deleted versions still kept
  friend bool operator==(const VersionCount&, const VersionCount&) = default;
};

// Version counts by language tag.
using CountsByTag = std::map<std::string, VersionCount, std::less<>>;

struct Option {
  std::string Lang;
  // For a substitute tag, the supported base language used in its place.
  std::optional<std::string> Substitute;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Option&, const Option&) = default;
};

struct LanguageView {
  std::string Lang;
  bool Enabled = false;
  bool IsDefault = false;
  int64_t VersionCount = 0;
  int64_t PublishedCount = 0;
  // The stored value only.
  std::optional<std::string> SocialLocale;
  // "set", "derived" or "not_set".
  std::string SocialLocaleState;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const LanguageView&, const LanguageView&) = default;
};

// The languages of one site as the administration shows them.
struct View {
  std::string Revision;
  // Absent while the setup is needed.
  std::optional<std::string> Default;
  bool NeedsSetup = false;
  // Empty while the setup is needed.
  std::vector<LanguageView> Languages;
  std::vector<Option> Available;

  void WriteJSON(platform::json::Writer& w) const;
};

struct SetupSuggestion {
  std::string Lang;
  // The site's locale is not supported and its base language is offered.
  bool Substituted = false;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SetupSuggestion&, const SetupSuggestion&) = default;
};

struct PendingSite {
  std::string Key;
  std::string Name;
  std::optional<std::string> Locale;
  int64_t ArticleCount = 0;
  std::optional<SetupSuggestion> Suggestion;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const PendingSite&, const PendingSite&) = default;
};

struct SetupView {
  std::vector<PendingSite> Sites;
  std::vector<Option> Available;

  void WriteJSON(platform::json::Writer& w) const;
};

struct SetupChoice {
  std::string Key;  // site key
  std::string Lang;
};

struct SetupAssignment {
  std::string Key;
  std::string Lang;
  // Versions without a language that received it.
  int64_t Assigned = 0;

  void WriteJSON(platform::json::Writer& w) const;
};

struct SetupResult {
  int64_t Assigned = 0;
  std::vector<SetupAssignment> Sites;
  // Site keys left out.
  std::vector<std::string> Skipped;

  void WriteJSON(platform::json::Writer& w) const;
};

inline constexpr std::string_view kSocialLocaleSet = "set";
inline constexpr std::string_view kSocialLocaleDerived = "derived";
inline constexpr std::string_view kSocialLocaleNotSet = "not_set";

extern const platform::errors::Error ErrNoConfirmedDefaultLanguage;  // "the site has no confirmed default language"
extern const platform::errors::Error ErrLanguagesChanged;            // "the languages changed since they were read"
extern const platform::errors::Error ErrLanguageInUse;  // "a language still used by a version cannot be removed"
extern const platform::errors::Error
    ErrDefaultNotEnabled;  // "the default language must be one of the enabled languages"
extern const platform::errors::Error ErrNoEnabledLanguage;         // "at least one language must stay enabled"
extern const platform::errors::Error ErrDuplicateLanguage;         // "the same language is listed twice"
extern const platform::errors::Error ErrInvalidSocialLocale;       // "invalid social locale"
extern const platform::errors::Error ErrSetupInProgress;           // "another language setup is running"
extern const platform::errors::Error ErrPendingSiteNeedsLanguage;  // "every pending site needs a language"
extern const platform::errors::Error ErrDuplicateSite;             // "the same site is listed twice"
extern const platform::errors::Error ErrOneDefaultLanguage;        // "a site has exactly one default language"

// 64 lower-case hexadecimal digits over the rows' tags, default and enabled
// flags and social locales, whatever their order; Confirmed is not part of it.
std::string Revision(const std::vector<Row>& rows);
bool SameRows(const std::vector<Row>& a, const std::vector<Row>& b);

// Nothing for an absent value; otherwise language_REGION whose language is
// the tag's (ignoring case), normalised in case; ErrInvalidSocialLocale.
std::optional<std::string> NormalizeSocialLocale(std::string_view tag, const std::optional<std::string>& value);

// The social locale that applies to a row: its own, else one derived from a
// regional tag, else one borrowed from the site's locale of the same language.
std::optional<std::string> EffectiveSocialLocale(const Row& row, const std::optional<std::string>& siteLocale);
// The same for the row's tag given apart.
std::optional<std::string> EffectiveSocialLocale(std::string_view tag, const Row& row,
                                                 const std::optional<std::string>& siteLocale);

// The new rows of a site for a requested default and language list; throws
// the first failing rule's error.
std::vector<Row> Plan(const std::vector<Row>& current, const CountsByTag& counts, std::string_view defaultTag,
                      const std::vector<Entry>& entries);

// The tags, without empty ones and repeats, that have no enabled row; sorted.
std::vector<std::string> MissingTags(const std::vector<Row>& rows, const std::vector<std::string>& tags);

// The tag of the first default row when some row is both default and
// confirmed; empty otherwise.
std::string ConfirmedDefaultTag(const std::vector<Row>& rows);

// Orders the default tag first and the others by bytes: -1, 0 or 1.
int CompareTags(std::string_view defaultTag, std::string_view a, std::string_view b);

PendingSite NewPendingSite(const site::Site& site);

// The tags that may be chosen: the supported ones and the substitutes, by tag.
std::vector<Option> Available();

View BuildView(const std::vector<Row>& rows, const CountsByTag& counts, const std::optional<std::string>& siteLocale);

// The store of site languages, implemented by the data-access layer.
class Repository {
 public:
  virtual ~Repository() = default;

  // Removes the site's unconfirmed rows and adds the tag as a row that is
  // default, enabled and confirmed, without a social locale.
  virtual void ConfirmSetup(const platform::context::Context& ctx, uint32_t siteID, const std::string& tag) = 0;
  // The sites that have a confirmed default row.
  virtual std::map<uint32_t, bool> ConfirmedSites(const platform::context::Context& ctx) = 0;
  // Makes the given rows the site's rows.
  virtual void Replace(const platform::context::Context& ctx, uint32_t siteID, const std::vector<Row>& rows) = 0;
  // The site's rows ordered by tag.
  virtual std::vector<Row> Rows(const platform::context::Context& ctx, uint32_t siteID) = 0;
  // Per tag: versions not deleted, of those online, and deleted ones.
  virtual CountsByTag VersionCounts(const platform::context::Context& ctx, uint32_t siteID) = 0;
};

}  // namespace kestrune::domain::localization
