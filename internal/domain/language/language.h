#pragma once
// Language tags of article versions and sites: the ten supported tags, the
// normalisation of what users type, and the tag suggested for a site locale.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace kestrune::domain::language {

// The supported tags, in this order.
inline constexpr std::array<std::string_view, 10> kSupportedLanguages = {
    "en", "en-GB", "en-US", "fr", "fr-CA", "pt", "pt-BR", "es", "de", "ar",
};

// Regional variants offered in choice lists and stood in for by their base
// language, in this order.
inline constexpr std::array<std::string_view, 7> kSubstituteTags = {
    "de-AT", "de-DE", "es-ES", "es-MX", "fr-BE", "fr-FR", "pt-PT",
};

extern const platform::errors::Error ErrInvalidLanguageTag;   // "invalid language tag"
extern const platform::errors::Error ErrUnsupportedLanguage;  // "unsupported language"

bool IsSupported(std::string_view tag);

// The canonical form of a tag (language lower case, region upper case, blanks
// trimmed). Throws ErrInvalidLanguageTag for a malformed tag and
// ErrUnsupportedLanguage for a well-formed tag that is not supported.
std::string Normalize(std::string_view tag);

struct Suggestion {
  std::string tag;
  bool found = false;
  // The locale itself is not supported and its base language is offered.
  bool substituted = false;
};

// The supported tag closest to a site locale: the locale itself when it is
// supported, else its language part; nothing for an absent or malformed
// locale.
Suggestion Suggest(const std::optional<std::string>& locale);

}  // namespace kestrune::domain::language
