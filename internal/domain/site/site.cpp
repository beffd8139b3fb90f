/*
 * Validates and normalizes the values of a site and builds article addresses from them. The
 * Normalize functions return the value to store or throw one of the errors defined here. Base URLs
 * pass through ParseOrigin, which both NormalizeBaseURL and SeedBaseURL use before applying their
 * own rules. Public URL patterns go through a chain of checks, partly on a copy with its
 * placeholders filled in; the same filling later produces the real address in Site::PublicURL.
 */
#include "internal/domain/site/site.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/domain/site/location.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::domain::site {

namespace errors = platform::errors;
namespace json = platform::json;
namespace text = platform::text;
namespace url = platform::url;

const errors::Error ErrSiteNotFound = errors::New("site not found");
const errors::Error ErrSiteKeyExists = errors::New("a site with that key already exists");
const errors::Error ErrSiteHasArticles = errors::New("the site still has articles");
const errors::Error ErrDeleteDefaultSite = errors::New("the default site cannot be deleted");
const errors::Error ErrSiteKeyImmutable = errors::New("the key of a site cannot be changed");
const errors::Error ErrInvalidSiteURL = errors::New("invalid site url");
const errors::Error ErrInvalidLocale = errors::New("invalid locale");
const errors::Error ErrDefaultFlagRoute = errors::New("the default flag is changed through the default route");
const errors::Error ErrInvalidSiteReassignDestination = errors::New("invalid reassign destination");
const errors::Error ErrInvalidTimeZone = errors::New("invalid time zone");
const errors::Error ErrTitleTemplateMissingTitle = errors::New("the title template must contain %title%");
const errors::Error ErrInvalidPublicURLPattern = errors::New("invalid public url pattern");
const errors::Error ErrPatternScheme = errors::New("the public url pattern must start with https:// or http://");
const errors::Error ErrPatternHost = errors::New("the public url pattern must have a host");
const errors::Error ErrPatternPlaceholder = errors::New("the public url pattern has an unknown placeholder");
const errors::Error ErrPatternEncoding = errors::New("the public url pattern has characters that need encoding");
const errors::Error ErrPatternMissingSlug = errors::New("the public url pattern must contain {slug}");

namespace {

// The IPv6 address has no brackets because it is compared with a hostname, not with the host part
// of a URL.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "::1"};
constexpr size_t kMaxTimeZoneBytes = 100;
constexpr size_t kMaxLocaleChars = 35;
constexpr size_t kMaxBaseURLChars = 256;  // exclusive
constexpr size_t kMaxPatternChars = 512;
constexpr std::string_view kLangPlaceholder = "{lang}";
constexpr std::string_view kSlugPlaceholder = "{slug}";

// Compiled once, on first use. A hyphen must stand between two non-empty runs, so "-main", "main-"
// and "main--site" all fail.
const RE2& KeyPattern() {
  static const RE2 re("^[a-z0-9]+(-[a-z0-9]+)*$");
  return re;
}

// Subtags need two to eight characters and a hyphen before them, so "fr-CA" matches while "fr-C"
// and "fr_CA" do not. The length of the whole is checked by NormalizeLocale.
const RE2& LocalePattern() {
  static const RE2 re("^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$");
  return re;
}

bool IsLoopbackHost(std::string_view hostname) {
  return std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), hostname) != kLoopbackHosts.end();
}

struct Origin {
  std::string scheme;    // lower case
  std::string host;      // lower case, with its port
  std::string hostname;  // lower case, without the port
  url::URL parsed;
};

// Trims the input and reports a parse failure as ErrInvalidSiteURL, so callers see one error for
// any bad address. Path, query and user are left in parsed for the caller to judge.
Origin ParseOrigin(std::string_view raw) {
  url::URL u;
  try {
    u = url::Parse(text::TrimSpace(raw));
  } catch (const errors::Error&) {
    throw ErrInvalidSiteURL;
  }
  if (u.Host.empty() || u.Hostname().empty()) throw ErrInvalidSiteURL;
  Origin o;
  o.scheme = text::ToLower(u.Scheme);
  if (o.scheme != "http" && o.scheme != "https") throw ErrInvalidSiteURL;
  o.host = text::ToLower(u.Host);
  o.hostname = text::ToLower(u.Hostname());
  // Moved last, since the lines above still read from u.
  o.parsed = std::move(u);
  return o;
}

void CheckPublicURLScheme(std::string_view pattern) {
  const std::string lower = text::ToLower(pattern);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) throw ErrPatternScheme;
}

// Braces may only open {lang} or {slug}.
void CheckPlaceholders(std::string_view pattern) {
  size_t i = 0;
  while (true) {
    const size_t at = pattern.find_first_of("{}", i);
    if (at == std::string_view::npos) return;
    if (pattern[at] == '}') throw ErrPatternPlaceholder;
    const std::string_view rest = pattern.substr(at);
    // An opening brace must begin a complete placeholder: "{id}" and the unclosed "{slug" both
    // fail here.
    if (!rest.starts_with(kLangPlaceholder) && !rest.starts_with(kSlugPlaceholder)) throw ErrPatternPlaceholder;
    // Skips the closing brace too, which would otherwise be refused as a stray one. One length
    // serves both placeholders because each is six bytes long; a placeholder of another length
    // would need its own step.
    i = at + kLangPlaceholder.size();
  }
}

// Every {lang} and {slug} replaced in one pass, so that a filled-in value is
// never read as a placeholder itself.
std::string FillPlaceholders(std::string_view pattern, std::string_view lang, std::string_view slug) {
  std::string out;
  out.reserve(pattern.size() + lang.size() + slug.size());
  size_t i = 0;
  while (i < pattern.size()) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with(kLangPlaceholder)) {
      out.append(lang);
      i += kLangPlaceholder.size();
    } else if (rest.starts_with(kSlugPlaceholder)) {
      out.append(slug);
      i += kSlugPlaceholder.size();
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

// Braces, spaces and non-ASCII bytes are not in the set, so a pattern has to be filled before its
// bytes are checked.
bool IsAllowedURLByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void CheckEncoding(std::string_view filled) {
  for (size_t i = 0; i < filled.size(); i++) {
    const auto c = static_cast<unsigned char>(filled[i]);
    if (!IsAllowedURLByte(c)) throw ErrPatternEncoding;
    // A percent sign needs two hex digits after it. The length test comes first so that a pattern
    // ending in "%2" is refused without reading past the end.
    if (c == '%' && (i + 2 >= filled.size() || !IsHex(filled[i + 1]) || !IsHex(filled[i + 2]))) {
      throw ErrPatternEncoding;
    }
  }
}

void CheckPublicURLHost(std::string_view filled) {
  try {
    if (url::Parse(filled).Hostname().empty()) throw ErrPatternHost;
  } catch (const errors::Error& err) {
    // The throw inside the try block lands in this handler as well and is passed on; a parse
    // failure is turned into the same error.
    if (err == ErrPatternHost) throw;
    throw ErrPatternHost;
  }
}

bool StartsWithUpperASCII(std::string_view part) { return !part.empty() && part[0] >= 'A' && part[0] <= 'Z'; }

}  // namespace

bool IsValidKey(std::string_view key) {
  const size_t n = text::RuneCount(key);
  // The pattern admits only ASCII, so for a matching key the character count equals the byte
  // count.
  return n >= 2 && n <= 32 && RE2::FullMatch(key, KeyPattern());
}

std::string NormalizeTimeZone(const std::optional<std::string>& name) {
  if (!name || name->empty() || *name == "Local" || name->size() > kMaxTimeZoneBytes) throw ErrInvalidTimeZone;
  // The upper-case rule also refuses empty parts and "..", so "/Europe/Paris", "Europe//Paris" and
  // "Etc/../Europe/Paris" stop before the database is asked.
  for (const auto& part : text::Split(*name, "/")) {
    if (!StartsWithUpperASCII(part)) throw ErrInvalidTimeZone;
  }
  // Well-formed names can still be unknown: "Europe/paris" passes the rule above and fails here.
  if (!LoadLocation(*name)) throw ErrInvalidTimeZone;
  return *name;
}

std::optional<std::string> NormalizeLocale(const std::optional<std::string>& locale) {
  if (!locale || locale->empty()) return std::nullopt;
  if (text::RuneCount(*locale) <= kMaxLocaleChars && RE2::FullMatch(*locale, LocalePattern())) return locale;
  throw ErrInvalidLocale;
}

std::string NormalizeBaseURL(std::string_view raw) {
  const Origin o = ParseOrigin(raw);
  const url::URL& u = o.parsed;
  // A bare "?" leaves RawQuery empty and is seen only through ForceQuery.
  if (u.User || !u.RawQuery.empty() || u.ForceQuery || !u.Fragment.empty()) throw ErrInvalidSiteURL;
  if (!u.Path.empty() && u.Path != "/") throw ErrInvalidSiteURL;
  if (o.scheme == "http" && !IsLoopbackHost(o.hostname)) throw ErrInvalidSiteURL;
  std::string out = o.scheme + "://" + o.host;
  if (text::RuneCount(out) >= kMaxBaseURLChars) throw ErrInvalidSiteURL;
  return out;
}

std::string SeedBaseURL(std::string_view raw) {
  const Origin o = ParseOrigin(raw);
  const std::string scheme = o.scheme == "http" && !IsLoopbackHost(o.hostname) ? "https" : o.scheme;
  return scheme + "://" + o.host;
}

std::optional<std::string> NormalizePublicURLPattern(const std::optional<std::string>& pattern) {
  if (!pattern) return std::nullopt;
  const std::string trimmed(text::TrimSpace(*pattern));
  if (trimmed.empty()) return std::nullopt;
  if (text::RuneCount(trimmed) > kMaxPatternChars) throw ErrInvalidPublicURLPattern;
  CheckPublicURLScheme(trimmed);
  CheckPlaceholders(trimmed);
  const std::string filled = FillPlaceholders(trimmed, "x", "x");
  CheckEncoding(filled);
  if (trimmed.find(kSlugPlaceholder) == std::string::npos) throw ErrPatternMissingSlug;
  CheckPublicURLHost(filled);
  return trimmed;
}

std::optional<std::string> Site::PublicURL(std::string_view lang, std::string_view slug) const {
  // The language is required even if the pattern has no {lang}.
  if (!PublicURLPattern || lang.empty()) return std::nullopt;
  return FillPlaceholders(*PublicURLPattern, lang, slug);
}

std::pair<std::string, bool> Site::ArticleURL(std::string_view lang, std::string_view slug) const {
  if (auto u = PublicURL(lang, slug)) return {std::move(*u), true};
  return {LegacyURL(slug), false};
}

std::string Site::LegacyURL(std::string_view slug) const {
  // A normalized base URL has no trailing slash, so exactly one separates it from the slug.
  std::string out = BaseURL;
  out += '/';
  out.append(slug);
  return out;
}

// The site's JSON test compares the complete text, so key names and their order are fixed. Absent
// optional values are written as null.
void Site::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("key", Key);
  w.Field("base_url", BaseURL);
  w.Field("default_social_image_id", DefaultSocialImageID);
  w.Field("default_robots", DefaultRobots);
  w.Field("locale", Locale);
  w.Field("is_default", IsDefault);
  w.Field("article_count", ArticleCount);
  w.Field("site_name", SiteName);
  w.Field("title_template", TitleTemplate);
  w.Field("default_description", DefaultDescription);
  w.Field("public_url_pattern", PublicURLPattern);
  w.Field("time_zone", TimeZone);
  w.EndObject();
}

}  // namespace kestrune::domain::site
