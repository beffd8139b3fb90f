/*
 * Turns typed language tags into their supported canonical form, and falls back from a site locale
 * to its base language when only that is supported.
 */
#include "internal/domain/language/language.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/compiler/warnings.h"
#include "platform/text/text.h"

namespace kestrune::domain::language {

namespace errors = platform::errors;
namespace text = platform::text;

const errors::Error ErrInvalidLanguageTag = errors::New("invalid language tag");
const errors::Error ErrUnsupportedLanguage = errors::New("unsupported language");

namespace {

const RE2& TagPattern() {
  // Compiled once on first use. Without a region the second group is empty, which Normalize relies
  // on.
  static const RE2 re("^([A-Za-z]{2,3})(?:-([A-Za-z]{2}))?$");
  return re;
}

}  // namespace

bool IsSupported(std::string_view tag) {
  return std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), tag) != kSupportedLanguages.end();
}

std::string Normalize(std::string_view tag) {
  const std::string_view trimmed = text::TrimSpace(tag);
  std::string lang, region;
  if (!RE2::FullMatch(trimmed, TagPattern(), &lang, &region)) throw ErrInvalidLanguageTag;
  // The pattern admits ASCII letters only, so byte-wise case mapping is exact.
  std::string out = text::ToLower(lang);
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  if (!region.empty()) out += "-" + text::ToUpper(region);
  KESTRUNE_GCC12_STRING_RESTRICT_END
  if (!IsSupported(out)) throw ErrUnsupportedLanguage;
  return out;
}

Suggestion Suggest(const std::optional<std::string>& locale) {
  if (!locale) return {};
  try {
    return {Normalize(*locale), true, false};
  } catch (const errors::Error& err) {
    // Only a well-formed but unsupported tag goes on to the base language; a malformed one ends
    // here.
    if (!errors::Is(err, ErrUnsupportedLanguage)) return {};
  }
  const std::string_view trimmed = text::TrimSpace(*locale);
  // For es-MX this gives es. Without a hyphen find returns npos and the whole tag is tried again,
  // so it fails again and nothing is suggested.
  const std::string_view base = trimmed.substr(0, trimmed.find('-'));
  try {
    return {Normalize(base), true, true};
  } catch (const errors::Error&) {
    return {};
  }
}

}  // namespace kestrune::domain::language
