/*
 * Checks Normalize and Suggest against tables of typed tags and site locales, covering canonical
 * case, trimming, the two kinds of rejection and the fallback to a base language.
 */
#include "internal/domain/language/language.h"

#include <gtest/gtest.h>

namespace kestrune::domain::language {
namespace {

namespace errors = platform::errors;

TEST(LanguageNormalize, Table) {
  struct Case {
    std::string in;
    std::string want;
    // Null means the tag is accepted; otherwise it points to the exact error expected, so a
    // malformed tag cannot pass as an unsupported one.
    const errors::Error* err;
  } cases[] = {
      {" EN-gb \t", "en-GB", nullptr},
      {"fr", "fr", nullptr},
      {"PT-br", "pt-BR", nullptr},
      {"AR", "ar", nullptr},
      {"eng", "", &ErrUnsupportedLanguage},    // well formed, not supported
      {"pt-PT", "", &ErrUnsupportedLanguage},  // only a substitute
      {"de-AT", "", &ErrUnsupportedLanguage},
      {"en-gbr", "", &ErrInvalidLanguageTag},
      {"e", "", &ErrInvalidLanguageTag},
      {"", "", &ErrInvalidLanguageTag},
      {"en_GB", "", &ErrInvalidLanguageTag},
      {"en-", "", &ErrInvalidLanguageTag},
      {"en-GB\n", "en-GB", nullptr},
  };
  for (const auto& c : cases) {
    if (c.err == nullptr) {
      EXPECT_EQ(Normalize(c.in), c.want) << c.in;
      continue;
    }
    try {
      Normalize(c.in);
      ADD_FAILURE() << c.in << ": no error";
    } catch (const errors::Error& err) {
      // Compared by value with the expected sentinel, and the text is printed to show which error
      // came instead.
      EXPECT_TRUE(err == *c.err) << c.in << ": " << err.Text();
    }
  }
}

TEST(LanguageSuggest, Table) {
  struct Case {
    std::optional<std::string> locale;
    // In order: tag, found, substituted. A supported locale such as en-US is found without
    // substitution, while es-MX is found as es with it.
    Suggestion want;
  } cases[] = {
      {std::nullopt, {"", false, false}}, {"es-MX", {"es", true, true}}, {"en-US", {"en-US", true, false}},
      {"ar-EG", {"ar", true, true}},      {"fr-BE", {"fr", true, true}}, {" fr-BE ", {"fr", true, true}},
      {"fr_BE", {"", false, false}},    // malformed: nothing
      {"it-IT", {"", false, false}},    // base language unsupported too
      {"fr-Latn", {"", false, false}},  // malformed as a tag
      {"", {"", false, false}},
  };
  for (const auto& c : cases) {
    const Suggestion got = Suggest(c.locale);
    // An absent locale is printed as a word, to tell it from the empty string, which is a case
    // too.
    EXPECT_EQ(got.tag, c.want.tag) << c.locale.value_or("<absent>");
    EXPECT_EQ(got.found, c.want.found) << c.locale.value_or("<absent>");
    EXPECT_EQ(got.substituted, c.want.substituted) << c.locale.value_or("<absent>");
  }
}

}  // namespace
}  // namespace kestrune::domain::language
