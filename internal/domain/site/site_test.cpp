/*
 * Tests the validation and address-building rules of sites, mostly as tables of inputs and
 * expected results. Accepted inputs are compared with the normalized value; refused ones run
 * through Caught, which turns a thrown error into a value that can be compared with the expected
 * one. The address and JSON tests fill Site objects directly, so the values in them have not
 * passed through the normalizers.
 */
#include "internal/domain/site/site.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace kestrune::domain::site {
namespace {

namespace errors = platform::errors;

// Runs f and reports the error it threw (nil when none).
template <typename F>
errors::Error Caught(F&& f) {
  // Only errors::Error is handled; an exception of another type leaves the helper and fails the
  // test.
  try {
    f();
  } catch (const errors::Error& err) {
    return err;
  }
  // The default-constructed error stands for no error and tests as false, which is what Describe
  // relies on.
  return {};
}

// Gives a readable failure message even when nothing was thrown.
std::string Describe(const errors::Error& err) { return err ? err.Text() : "<no error>"; }

TEST(SiteIsValidKey, Table) {
  struct Case {
    std::string key;
    // The keys of 32 and 33 letters sit on either side of the upper length limit, as "ab" and "a"
    // do for the lower one.
    bool want;
  } cases[] = {
      {"a", false},
      {"main-site", true},
      {"ab", true},
      {std::string(32, 'k'), true},
      {std::string(33, 'k'), false},
      {"Main", false},
      {"-main", false},
      {"main--site", false},
      {"main-", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidKey(c.key), c.want) << c.key;
}

// Accepted rows show that case and outer spaces are normalized and ports kept. In the refused rows
// the address is otherwise acceptable where possible, so that one rule at a time is tested: plain
// http on a public host, a path, a query, a bare "?", a fragment, user data, the scheme, the host
// and the length.
TEST(SiteNormalizeBaseURL, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: ErrInvalidSiteURL
  } cases[] = {
      {"https://Example.COM/", "https://example.com"},
      {"  HTTPS://example.com  ", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://example.com", ""},
      {"https://example.com/blog", ""},
      {"https://example.com/?", ""},
      {"https://example.com/?a=1", ""},
      {"https://example.com/#top", ""},
      {"https://user:pw@example.com", ""},
      {"ftp://example.com", ""},
      {"https://:443", ""},
      {"example.com", ""},
      {"", ""},
      {"https://" + std::string(300, 'a') + ".com", ""},
  };
  for (const auto& c : cases) {
    // An accepted address is never empty, so an empty want can mark the refused rows.
    if (c.want.empty()) {
      EXPECT_TRUE(Caught([&] { NormalizeBaseURL(c.in); }) == ErrInvalidSiteURL) << c.in;
    } else {
      EXPECT_EQ(NormalizeBaseURL(c.in), c.want) << c.in;
    }
  }
}

// Several inputs that NormalizeBaseURL refuses are accepted here: the path, query and fragment
// disappear and http on a public host turns into https. Loopback hosts keep http, and the port is
// kept in each case.
TEST(SiteSeedBaseURL, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: ErrInvalidSiteURL
  } cases[] = {
      {"http://Example.com/blog/?x=1#f", "https://example.com"},
      {"http://127.0.0.1:8080/admin", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {" https://cms.example.org:8443/path ", "https://cms.example.org:8443"},
      {"ftp://example.com", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      // A text that does not parse and one without a usable scheme or host must give the same
      // error.
      EXPECT_TRUE(Caught([&] { SeedBaseURL(c.in); }) == ErrInvalidSiteURL) << c.in;
    } else {
      EXPECT_EQ(SeedBaseURL(c.in), c.want) << c.in;
    }
  }
}

// The refused names cover separate stages: absent or empty input, the reserved "Local", the
// upper-case start of each part, and the database lookup. The last row is 107 bytes long, above
// the limit of 100.
TEST(SiteNormalizeTimeZone, Table) {
  struct Case {
    std::optional<std::string> in;
    bool ok;
  } cases[] = {
      {"Europe/Paris", true},
      {"UTC", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Asia/Kolkata", true},
      {std::nullopt, false},
      {"", false},
      {"Local", false},
      {"utc", false},
      {"/Europe/Paris", false},
      {"Europe//Paris", false},
      {"Europe/paris", false},
      {"Europe/Nowhere", false},
      {"Europe/../../etc/passwd", false},
      {"Etc/../Europe/Paris", false},
      {"localtime", false},
      {"Europe/" + std::string(100, 'P'), false},
  };
  for (const auto& c : cases) {
    // An absent value needs a label of its own, because the optional cannot be dereferenced for
    // the message.
    const std::string label = c.in.value_or("<absent>");
    if (c.ok) {
      // A valid name comes back unchanged, without any change of case.
      EXPECT_EQ(NormalizeTimeZone(c.in), *c.in);
    } else {
      EXPECT_TRUE(Caught([&] { NormalizeTimeZone(c.in); }) == ErrInvalidTimeZone) << label;
    }
  }
}

// The ok flag is needed because an empty want is ambiguous: an absent or empty locale is accepted
// and yields nothing, while "FR" yields nothing because it throws.
TEST(SiteNormalizeLocale, Table) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
    bool ok;
  } cases[] = {
      {"fr-CA", "fr-CA", true},    {"pt-BR", "pt-BR", true},       {"de-Latn-AT", "de-Latn-AT", true},
      {"ast", "ast", true},        {"", std::nullopt, true},       {std::nullopt, std::nullopt, true},
      {"FR", std::nullopt, false}, {"fr_CA", std::nullopt, false}, {"fr-C", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.in.value_or("<absent>");
    if (c.ok) {
      EXPECT_EQ(NormalizeLocale(c.in), c.want) << label;
    } else {
      EXPECT_TRUE(Caught([&] { NormalizeLocale(c.in); }) == ErrInvalidLocale) << label;
    }
  }
  // 35 characters is the limit.
  const std::string atLimit = "fr-abcdefgh-abcdefgh-abcdefgh-abcde";
  // Guards the literal itself: 3 characters for "fr-", 27 for three subtags of eight with their
  // hyphens, and 5 for the last make 35.
  ASSERT_EQ(atLimit.size(), 35u);
  EXPECT_EQ(NormalizeLocale(atLimit), atLimit);
  // The extra letter makes the last subtag six characters long, which the pattern still allows, so
  // only the length rule can refuse it.
  EXPECT_TRUE(Caught([&] { NormalizeLocale(atLimit + "f"); }) == ErrInvalidLocale);
}

TEST(SiteNormalizePublicURLPattern, Table) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
    // Points at the expected error object; null marks a pattern that must be accepted. Each
    // refused row names its own error, so a pattern stopped by the wrong rule fails the test.
    const errors::Error* err;
  } cases[] = {
      {"https://example.com/{lang}/{slug}", "https://example.com/{lang}/{slug}", nullptr},
      {"  https://example.com/blog/{slug}  ", "https://example.com/blog/{slug}", nullptr},
      {"HTTP://example.com/{slug}", "HTTP://example.com/{slug}", nullptr},
      {"https://example.com/a%2Fb/{slug}", "https://example.com/a%2Fb/{slug}", nullptr},
      {"https://{slug}", "https://{slug}", nullptr},  // the filled host is x
      {"https://{lang}.example.com/{slug}?ref=feed#top", "https://{lang}.example.com/{slug}?ref=feed#top", nullptr},
      {std::nullopt, std::nullopt, nullptr},
      {"   ", std::nullopt, nullptr},
      {"https://example.com/" + std::string(500, 'a') + "/{slug}", std::nullopt, &ErrInvalidPublicURLPattern},
      {"ftp://example.com/{slug}", std::nullopt, &ErrPatternScheme},
      {"example.com/{slug}", std::nullopt, &ErrPatternScheme},
      {"https://example.com/{id}/{slug}", std::nullopt, &ErrPatternPlaceholder},
      {"https://example.com/}{slug}", std::nullopt, &ErrPatternPlaceholder},
      {"https://example.com/{slug", std::nullopt, &ErrPatternPlaceholder},
      {"https://example.com/my blog/{slug}", std::nullopt, &ErrPatternEncoding},
      {"https://example.com/caf\xC3\xA9/{slug}", std::nullopt, &ErrPatternEncoding},
      {"https://example.com/{slug}/%2", std::nullopt, &ErrPatternEncoding},
      {"https://example.com/{slug}%zz", std::nullopt, &ErrPatternEncoding},
      {"https://example.com/{lang}", std::nullopt, &ErrPatternMissingSlug},
      {"https://example.com/post", std::nullopt, &ErrPatternMissingSlug},
      {"https:///{slug}", std::nullopt, &ErrPatternHost},
      {"https://:80/{slug}", std::nullopt, &ErrPatternHost},
  };
  for (const auto& c : cases) {
    const std::string label = c.in.value_or("<absent>");
    if (c.err == nullptr) {
      // The expected value is the trimmed input with its placeholders and letter case intact, even
      // though some checks run on a filled copy.
      EXPECT_EQ(NormalizePublicURLPattern(c.in), c.want) << label;
    } else {
      // The error is kept so that the message can show which rule answered instead.
      const errors::Error got = Caught([&] { NormalizePublicURLPattern(c.in); });
      EXPECT_TRUE(got == *c.err) << label << ": " << Describe(got);
    }
  }
  // 512 characters pass the length rule.
  std::string long512 = "https://example.com/{slug}/";
  // The start is 27 characters long, so 485 letters bring the pattern to exactly 512.
  long512 += std::string(512 - long512.size(), 'a');
  EXPECT_EQ(NormalizePublicURLPattern(long512), long512);
}

TEST(SitePublicURL, Table) {
  Site withPattern;
  withPattern.BaseURL = "https://example.com";
  // {lang} appears twice to show that every occurrence is filled, not just the first.
  withPattern.PublicURLPattern = "https://example.com/{lang}/{slug}/{lang}";
  // The three sites share one base URL and differ only in their pattern, so differences in the
  // results come from the pattern.
  Site slugOnly = withPattern;
  slugOnly.PublicURLPattern = "https://example.com/posts/{slug}";
  Site none = withPattern;
  none.PublicURLPattern.reset();

  struct Case {
    // Points into the local sites above, which outlive the table.
    const Site* site;
    std::string lang, slug;
    std::optional<std::string> publicURL;
    std::string articleURL;
    bool isPublic;
  } cases[] = {
      {&withPattern, "fr", "bonjour", "https://example.com/fr/bonjour/fr", "https://example.com/fr/bonjour/fr", true},
      // A filled-in value is not read as a placeholder again.
      {&withPattern, "en", "{lang}", "https://example.com/en/{lang}/en", "https://example.com/en/{lang}/en", true},
      {&slugOnly, "en", "hello", "https://example.com/posts/hello", "https://example.com/posts/hello", true},
      // Without a language there is no public URL, even when the pattern has no {lang}.
      {&slugOnly, "", "hello", std::nullopt, "https://example.com/hello", false},
      {&none, "en", "hello", std::nullopt, "https://example.com/hello", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.site->PublicURL(c.lang, c.slug), c.publicURL) << c.lang << " " << c.slug;
    // ArticleURL must agree with PublicURL when there is a public address, and otherwise fall back
    // to the base URL and slug with the flag false.
    const auto [address, isPublic] = c.site->ArticleURL(c.lang, c.slug);
    EXPECT_EQ(address, c.articleURL);
    EXPECT_EQ(isPublic, c.isPublic);
  }
}

TEST(SiteJSON, WritesEveryKeyInOrder) {
  // The optional fields and the description stay unset here, so the first comparison also covers
  // null and the empty string.
  Site s;
  s.ID = 3;
  s.Name = "Main";
  s.Key = "main";
  s.BaseURL = "https://example.com";
  s.DefaultRobots = "index";
  s.IsDefault = true;
  s.ArticleCount = 12;
  s.SiteName = "Example & Co";
  s.TitleTemplate = "%title% | %site%";
  s.TimeZone = "UTC";
  // Compares the complete text, so a renamed, added or reordered key fails. The ampersand in the
  // site name is expected in its escaped form.
  EXPECT_EQ(platform::json::Marshal(s),
            R"({"id":3,"name":"Main","key":"main","base_url":"https://example.com","default_social_image_id":null,)"
            R"("default_robots":"index","locale":null,"is_default":true,"article_count":12,)"
            R"("site_name":"Example \u0026 Co","title_template":"%title% | %site%","default_description":"",)"
            R"("public_url_pattern":null,"time_zone":"UTC"})");
  // Now the three optional fields hold values; searching for each pair is enough, as the order was
  // checked above.
  s.DefaultSocialImageID = 9;
  s.Locale = "fr-CA";
  s.PublicURLPattern = "https://example.com/{slug}";
  const std::string out = platform::json::Marshal(s);
  EXPECT_NE(out.find(R"("default_social_image_id":9)"), std::string::npos);
  EXPECT_NE(out.find(R"("locale":"fr-CA")"), std::string::npos);
  EXPECT_NE(out.find(R"("public_url_pattern":"https://example.com/{slug}")"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::domain::site
