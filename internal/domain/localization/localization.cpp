/*
 * Works out a site's languages from rows, entries and counts passed in, storing nothing itself.
 * Plan checks the requested entries against the current rows and the version counts, then returns
 * the complete new set of rows or throws. Revision condenses rows into a digest by which two
 * readings can be compared. BuildView orders the rows and joins them with counts and social
 * locales, but shows no languages until a default is confirmed. The WriteJSON methods render these
 * views, each writing one complete object.
 */
#include "internal/domain/localization/localization.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/domain/language/language.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kestrune::domain::localization {

namespace errors = platform::errors;
namespace json = platform::json;
namespace text = platform::text;

const errors::Error ErrNoConfirmedDefaultLanguage = errors::New("the site has no confirmed default language");
const errors::Error ErrLanguagesChanged = errors::New("the languages changed since they were read");
const errors::Error ErrLanguageInUse = errors::New("a language still used by a version cannot be removed");
const errors::Error ErrDefaultNotEnabled = errors::New("the default language must be one of the enabled languages");
const errors::Error ErrNoEnabledLanguage = errors::New("at least one language must stay enabled");
const errors::Error ErrDuplicateLanguage = errors::New("the same language is listed twice");
const errors::Error ErrInvalidSocialLocale = errors::New("invalid social locale");
const errors::Error ErrSetupInProgress = errors::New("another language setup is running");
const errors::Error ErrPendingSiteNeedsLanguage = errors::New("every pending site needs a language");
const errors::Error ErrDuplicateSite = errors::New("the same site is listed twice");
const errors::Error ErrOneDefaultLanguage = errors::New("a site has exactly one default language");

namespace {

const RE2& SocialLocalePattern() {
  static const RE2 re("^([A-Za-z]{2,3})_([A-Za-z]{2})$");
  return re;
}

const RE2& RegionPattern() {
  static const RE2 re("^[A-Za-z]{2}$");
  return re;
}

// Without a hyphen find returns npos, so the whole tag is returned.
std::string_view LanguagePart(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// The site locale's language and region as a social locale, when the locale
// is of the tag's language and its second subtag is a region.
std::optional<std::string> BorrowedSocialLocale(std::string_view tag, const std::optional<std::string>& siteLocale) {
  if (!siteLocale) return std::nullopt;
  const std::vector<std::string> parts = text::Split(*siteLocale, "-");
  // The size test comes first because parts[1] is read after it. For tag fr, fr-BE gives fr_BE,
  // while fr-Latn-CA gives nothing, as its second part is not two letters.
  if (parts.size() < 2 || !text::EqualFold(parts[0], tag) || !RE2::FullMatch(parts[1], RegionPattern())) {
    return std::nullopt;
  }
  return text::ToLower(parts[0]) + "_" + text::ToUpper(parts[1]);
}

struct NormalizedEntry {
  std::string tag;
  bool enabled;
  std::optional<std::string> socialLocale;
};

std::vector<NormalizedEntry> NormalizeEntries(const std::vector<Entry>& entries) {
  std::vector<NormalizedEntry> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    std::string tag = language::Normalize(e.Tag);
    // Compared after normalising, so EN-gb and en-GB count as the same language.
    if (!seen.insert(tag).second) throw ErrDuplicateLanguage;
    // Must run before the tag is moved into the list below.
    std::optional<std::string> social = NormalizeSocialLocale(tag, e.SocialLocale);
    out.push_back({std::move(tag), e.Enabled, std::move(social)});
  }
  return out;
}

// The default row first, then enabled rows before disabled ones, each group
// by tag.
bool RowBefore(const Row& a, const Row& b) {
  if (a.IsDefault != b.IsDefault) return a.IsDefault;
  if (a.Enabled != b.Enabled) return a.Enabled;
  return a.Tag < b.Tag;
}

bool HasConfirmedDefault(const std::vector<Row>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.IsDefault && r.Confirmed; });
}

void WriteOptions(json::Writer& w, std::string_view key, const std::vector<Option>& options) {
  w.Key(key);
  w.BeginArray();
  for (const auto& o : options) o.WriteJSON(w);
  w.EndArray();
}

}  // namespace

bool Row::Equal(const Row& other) const { return *this == other; }

std::string Revision(const std::vector<Row>& rows) {
  // Sorted on a copy, so the order in which rows were read does not change the digest. Confirmed
  // is not part of the text, and an absent social locale reads the same as an empty one.
  std::vector<Row> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return a.Tag < b.Tag; });
  std::string input;
  for (const auto& r : sorted) {
    input += r.Tag;
    input += '|';
    input += r.IsDefault ? "true" : "false";
    input += '|';
    input += r.Enabled ? "true" : "false";
    input += '|';
    input += r.SocialLocale.value_or("");
    input += '\n';
  }
  return platform::crypto::Sha256Hex(input);
}

// Equal here means equal in tag, default, enabled and social locale, in whatever order the rows
// come.
bool SameRows(const std::vector<Row>& a, const std::vector<Row>& b) { return Revision(a) == Revision(b); }

std::optional<std::string> NormalizeSocialLocale(std::string_view tag, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string lang, region;
  // Only the language has to agree with the tag, not the region: pt_PT is accepted for pt-BR, but
  // es_ES is not.
  if (!RE2::FullMatch(*value, SocialLocalePattern(), &lang, &region) || !text::EqualFold(lang, LanguagePart(tag))) {
    throw ErrInvalidSocialLocale;
  }
  return text::ToLower(lang) + "_" + text::ToUpper(region);
}

std::optional<std::string> EffectiveSocialLocale(std::string_view tag, const Row& row,
                                                 const std::optional<std::string>& siteLocale) {
  // A stored value wins, then the tag's own region, and only a tag without a region borrows one
  // from the site locale.
  if (row.SocialLocale) return row.SocialLocale;
  // The second test makes sure something follows the hyphen, so en-GB becomes en_GB but a bare
  // trailing hyphen does not become an underscore.
  if (const size_t hyphen = tag.find('-'); hyphen != std::string_view::npos && hyphen + 1 < tag.size()) {
    std::string out(tag);
    out[hyphen] = '_';
    return out;
  }
  return BorrowedSocialLocale(tag, siteLocale);
}

std::optional<std::string> EffectiveSocialLocale(const Row& row, const std::optional<std::string>& siteLocale) {
  return EffectiveSocialLocale(row.Tag, row, siteLocale);
}

// Checks run in a fixed order: the entries themselves, at least one enabled, the default among the
// enabled, then removals. The first that fails throws, and current is never changed.
std::vector<Row> Plan(const std::vector<Row>& current, const CountsByTag& counts, std::string_view defaultTag,
                      const std::vector<Entry>& entries) {
  const std::vector<NormalizedEntry> normalized = NormalizeEntries(entries);
  if (std::none_of(normalized.begin(), normalized.end(), [](const NormalizedEntry& e) { return e.enabled; })) {
    throw ErrNoEnabledLanguage;
  }
  std::string def;
  try {
    def = language::Normalize(defaultTag);
  } catch (const errors::Error&) {
    // A default that is malformed or unsupported cannot be among the enabled entries, so it gets
    // the same error as one that is merely not listed.
    throw ErrDefaultNotEnabled;
  }
  if (std::none_of(normalized.begin(), normalized.end(),
                   [&](const NormalizedEntry& e) { return e.enabled && e.tag == def; })) {
    throw ErrDefaultNotEnabled;
  }
  std::map<std::string, bool, std::less<>> confirmed;
  for (const auto& row : current) {
    // Remembers the earlier confirmation for the rows built below.
    confirmed[row.Tag] = row.Confirmed;
    const bool kept =
        std::any_of(normalized.begin(), normalized.end(), [&](const NormalizedEntry& e) { return e.tag == row.Tag; });
    if (kept) continue;
    // Trashed versions count as use, so a language with 0 live and 1 trashed version cannot be
    // removed. Disabling it is still allowed, since its entry remains listed.
    if (auto it = counts.find(row.Tag); it != counts.end() && it->second.Total + it->second.Trashed > 0) {
      throw ErrLanguageInUse;
    }
  }
  std::vector<Row> rows;
  rows.reserve(normalized.size());
  for (const auto& e : normalized) {
    const bool isDefault = e.tag == def;
    const auto it = confirmed.find(e.tag);
    // Being chosen as default confirms a language. The others keep their earlier confirmation, and
    // a newly added one starts unconfirmed.
    rows.push_back(
        Row{e.tag, isDefault, e.enabled, isDefault || (it != confirmed.end() && it->second), e.socialLocale});
  }
  return rows;
}

std::vector<std::string> MissingTags(const std::vector<Row>& rows, const std::vector<std::string>& tags) {
  // The set drops repeats and returns the tags sorted.
  std::set<std::string> missing;
  for (const auto& tag : tags) {
    if (tag.empty()) continue;
    // A tag whose row exists but is disabled counts as missing too.
    const bool enabled = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.Tag == tag && r.Enabled; });
    if (!enabled) missing.insert(tag);
  }
  return {missing.begin(), missing.end()};
}

std::string ConfirmedDefaultTag(const std::vector<Row>& rows) {
  // A default that nobody has confirmed is treated as no default.
  if (!HasConfirmedDefault(rows)) return "";
  for (const auto& r : rows) {
    if (r.IsDefault) return r.Tag;
  }
  return "";
}

// Puts the default first and the rest in byte order: with default fr, fr comes before ar and ar
// before de. The equality test comes first so that comparing the default with itself gives 0.
int CompareTags(std::string_view defaultTag, std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a == defaultTag) return -1;
  if (b == defaultTag) return 1;
  return a < b ? -1 : 1;
}

PendingSite NewPendingSite(const site::Site& s) {
  PendingSite p{s.Key, s.Name, s.Locale, s.ArticleCount, std::nullopt};
  // With no usable locale the suggestion stays absent, and WriteJSON then writes null.
  if (const language::Suggestion sug = language::Suggest(s.Locale); sug.found) {
    p.Suggestion = SetupSuggestion{sug.tag, sug.substituted};
  }
  return p;
}

std::vector<Option> Available() {
  std::vector<Option> out;
  for (const auto tag : language::kSupportedLanguages) out.push_back({std::string(tag), std::nullopt});
  for (const auto tag : language::kSubstituteTags) {
    // A substitute carries the base language that stands in for it, such as de for de-AT;
    // supported tags carry none.
    out.push_back({std::string(tag), std::string(LanguagePart(tag))});
  }
  std::sort(out.begin(), out.end(), [](const Option& a, const Option& b) { return a.Lang < b.Lang; });
  return out;
}

View BuildView(const std::vector<Row>& rows, const CountsByTag& counts, const std::optional<std::string>& siteLocale) {
  View v;
  v.Revision = Revision(rows);
  v.NeedsSetup = !HasConfirmedDefault(rows);
  v.Available = Available();
  // Before a default is confirmed the view holds only the revision, the setup flag and the
  // available options.
  if (v.NeedsSetup) return v;
  std::vector<Row> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(), RowBefore);
  for (const auto& r : sorted) {
    LanguageView lv;
    lv.Lang = r.Tag;
    lv.Enabled = r.Enabled;
    lv.IsDefault = r.IsDefault;
    // A language without an entry in counts keeps the initial values of both counts.
    if (auto it = counts.find(r.Tag); it != counts.end()) {
      lv.VersionCount = it->second.Total;
      lv.PublishedCount = it->second.Published;
    }
    // Only the stored value is shown. A derived one is reported through the state alone.
    lv.SocialLocale = r.SocialLocale;
    if (r.SocialLocale) {
      lv.SocialLocaleState = kSocialLocaleSet;
    } else if (EffectiveSocialLocale(r, siteLocale)) {
      lv.SocialLocaleState = kSocialLocaleDerived;
    } else {
      lv.SocialLocaleState = kSocialLocaleNotSet;
    }
    // The default row sorts first, and the first one found is kept.
    if (r.IsDefault && !v.Default) v.Default = r.Tag;
    v.Languages.push_back(std::move(lv));
  }
  return v;
}

void Option::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("lang", Lang);
  w.Field("substitute", Substitute);
  w.EndObject();
}

void LanguageView::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("lang", Lang);
  w.Field("enabled", Enabled);
  w.Field("is_default", IsDefault);
  w.Field("version_count", VersionCount);
  w.Field("published_count", PublishedCount);
  w.Field("social_locale", SocialLocale);
  w.Field("social_locale_state", SocialLocaleState);
  w.EndObject();
}

void View::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("revision", Revision);
  w.Field("default", Default);
  w.Field("needs_setup", NeedsSetup);
  w.Key("languages");
  w.BeginArray();
  for (const auto& l : Languages) l.WriteJSON(w);
  w.EndArray();
  WriteOptions(w, "available", Available);
  w.EndObject();
}

void SetupSuggestion::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("lang", Lang);
  w.Field("substituted", Substituted);
  w.EndObject();
}

void PendingSite::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.Field("name", Name);
  w.Field("locale", Locale);
  w.Field("article_count", ArticleCount);
  w.Key("suggestion");
  // The key is already written, so a value has to follow in either case.
  if (Suggestion) {
    Suggestion->WriteJSON(w);
  } else {
    w.Null();
  }
  w.EndObject();
}

void SetupView::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("sites");
  w.BeginArray();
  for (const auto& s : Sites) s.WriteJSON(w);
  w.EndArray();
  WriteOptions(w, "available", Available);
  w.EndObject();
}

void SetupAssignment::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.Field("lang", Lang);
  w.Field("assigned", Assigned);
  w.EndObject();
}

void SetupResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("assigned", Assigned);
  w.Key("sites");
  w.BeginArray();
  for (const auto& s : Sites) s.WriteJSON(w);
  w.EndArray();
  w.StringList("skipped", Skipped);
  w.EndObject();
}

}  // namespace kestrune::domain::localization
