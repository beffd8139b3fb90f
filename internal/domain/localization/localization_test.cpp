/*
 * Checks the language rules of a site against fixed examples: the revision hash, social locales,
 * planning of new rows, tag ordering, and the views with their JSON. Most tests loop over a local
 * table of cases and print the case's name or inputs on failure. Rows are built by one positional
 * helper, and errors thrown by the code are turned into values by another, so failures can sit in
 * tables too. The functions are tested without a repository, since they work on plain rows and
 * counts. Digests, option lists and JSON are spelled out literally, so a change of format or of
 * the supported languages shows up here.
 */
#include "internal/domain/localization/localization.h"

#include <gtest/gtest.h>

#include "internal/domain/language/language.h"
#include "platform/json/json.h"

namespace kestrune::domain::localization {
namespace {

namespace errors = platform::errors;

// Turns a throw into a value: the error that f throws is returned, and a normal return gives a
// default-constructed error, which Describe prints as no error. Exceptions of other types are not
// caught here and reach the test framework as a failure.
template <typename F>
errors::Error Caught(F&& f) {
  try {
    f();
  } catch (const errors::Error& err) {
    return err;
  }
  return {};
}

std::string Describe(const errors::Error& err) { return err ? err.Text() : "<no error>"; }

// The three flags are positional in the order default, enabled, confirmed, as in Row, and the
// compiler cannot notice a swap.
Row R(std::string tag, bool isDefault, bool enabled, bool confirmed, std::optional<std::string> social = std::nullopt) {
  return Row{std::move(tag), isDefault, enabled, confirmed, std::move(social)};
}

TEST(LocalizationRevision, DependsOnTheStoredLanguagesOnly) {
  const std::vector<Row> base = {R("en", true, true, true), R("fr", false, true, false)};
  const std::string rev = Revision(base);
  EXPECT_EQ(rev.size(), 64u);
  EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos);

  // One line per row sorted by tag: tag|default|enabled|social locale.
  EXPECT_EQ(rev, "4db5698b55f7399eaf9d5f7b9e2e19eeb5d227ef761ba11ab0ee17f8717c34b4");

  // Each variant differs from base in one respect, so a wrong result points to the field that was
  // hashed or left out by mistake.
  struct Case {
    std::string name;
    std::vector<Row> rows;
    bool same;
  } cases[] = {
      {"other order", {R("fr", false, true, false), R("en", true, true, true)}, true},
      {"confirmed flags differ", {R("en", true, true, false), R("fr", false, true, true)}, true},
      {"social locale set", {R("en", true, true, true), R("fr", false, true, false, "fr_FR")}, false},
      {"enabled flag differs", {R("en", true, true, true), R("fr", false, false, false)}, false},
      {"default moved", {R("en", false, true, true), R("fr", true, true, false)}, false},
      {"row removed", {R("en", true, true, true)}, false},
  };
  for (const auto& c : cases) {
    // Both functions must give the same verdict. If SameRows began to look at Confirmed or at the
    // order while Revision did not, the first two cases would fail on the second check only.
    EXPECT_EQ(Revision(c.rows) == rev, c.same) << c.name;
    EXPECT_EQ(SameRows(c.rows, base), c.same) << c.name;
  }
}

// The comparisons above only show which inputs hash alike; fixed digests also pin the hashed text
// itself. A change of separator, flag spelling or hash would alter them and make revisions already
// handed out look like concurrent edits.
TEST(LocalizationRevision, KnownDigests) {
  // The digest of no input.
  EXPECT_EQ(Revision({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Revision({R("en", true, true, false)}), "bc96c24aa51bbecf663c548edd70232b7bf5c83cfef5ca290b0b6a667aab43cb");
}

// Unlike the revision, row equality does count Confirmed: the second pair differs in nothing else.
TEST(LocalizationRowEqual, ComparesSocialLocalesByText) {
  EXPECT_TRUE(R("en", true, true, true).Equal(R("en", true, true, true)));
  EXPECT_FALSE(R("en", true, true, true).Equal(R("en", true, true, false)));
  EXPECT_FALSE(R("en", true, true, true).Equal(R("en", true, true, true, "en_GB")));
  EXPECT_TRUE(R("en", true, true, true, "en_GB").Equal(R("en", true, true, true, "en_GB")));
}

// Case is repaired but shape is not: PT_br becomes pt_BR, while a hyphen or a three-letter region
// is refused. An empty string is a present value and therefore an error, unlike an absent one. The
// region need not belong to a supported tag, as en_AU for en shows.
TEST(LocalizationNormalizeSocialLocale, Table) {
  struct Case {
    std::string tag;
    std::optional<std::string> value;
    std::optional<std::string> want;
    bool ok;
  } cases[] = {
      {"pt-BR", "pt_BR", "pt_BR", true},        {"pt-BR", "PT_br", "pt_BR", true},     {"en", "en_AU", "en_AU", true},
      {"fr", std::nullopt, std::nullopt, true}, {"fr", "en_GB", std::nullopt, false},  {"fr", "", std::nullopt, false},
      {"fr", "fr-FR", std::nullopt, false},     {"fr", "fr_FRA", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.tag + " " + c.value.value_or("<absent>");
    if (c.ok) {
      EXPECT_EQ(NormalizeSocialLocale(c.tag, c.value), c.want) << label;
    } else {
      EXPECT_TRUE(Caught([&] { NormalizeSocialLocale(c.tag, c.value); }) == ErrInvalidSocialLocale) << label;
    }
  }
}

// The cases follow the order of precedence: own value, regional tag, site locale. Borrowing
// ignores case when matching the language and normalises the result, so de with DE-at gives de_AT;
// a site locale without a region gives nothing.
TEST(LocalizationEffectiveSocialLocale, Table) {
  struct Case {
    Row row;
    std::optional<std::string> siteLocale;
    std::optional<std::string> want;
  } cases[] = {
      {R("fr", false, true, true, "fr_BE"), "fr-CA", "fr_BE"},  // own value first
      {R("en-GB", false, true, true), std::nullopt, "en_GB"},
      {R("en-GB", false, true, true), "en-US", "en_GB"},  // a regional tag wins over the site locale
      {R("fr", false, true, true), "fr-CA", "fr_CA"},
      {R("de", false, true, true), "DE-at", "de_AT"},
      {R("de", false, true, true), "de-Latn-AT", std::nullopt},  // second part is not a region
      {R("de", false, true, true), "fr-CA", std::nullopt},       // another language
      {R("de", false, true, true), "de", std::nullopt},
      {R("de", false, true, true), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveSocialLocale(c.row, c.siteLocale), c.want) << c.row.Tag << " " << c.siteLocale.value_or("-");
    // The overload that takes the tag apart must agree when it is given the row's own tag.
    EXPECT_EQ(EffectiveSocialLocale(c.row.Tag, c.row, c.siteLocale), c.want);
  }
}

// Plan throws for the first rule that fails, so a case has to satisfy the rules checked before the
// one it aims at. That order is itself tested: with nothing enabled, an invalid default still
// yields ErrNoEnabledLanguage.
TEST(LocalizationPlan, Failures) {
  const std::vector<Row> current = {R("en", true, true, true), R("fr", false, true, false),
                                    R("de", false, false, false)};
  // Both languages are held by versions, but in different ways: fr has a total of 0 and 2 deleted,
  // en has 4 not deleted. A language missing from the map, such as de, has no versions.
  CountsByTag counts = {{"fr", {0, 0, 2}}, {"en", {4, 1, 0}}};
  struct Case {
    std::string name;
    std::string def;
    std::vector<Entry> entries;
    // A pointer lets the table refer to the shared error objects of two namespaces without copying
    // them.
    const errors::Error* err;
  } cases[] = {
      {"bad tag", "en", {{"en", true, {}}, {"xx-yyy", true, {}}}, &language::ErrInvalidLanguageTag},
      {"unsupported tag", "en", {{"en", true, {}}, {"it", true, {}}}, &language::ErrUnsupportedLanguage},
      {"duplicate after normalising", "en", {{"en", true, {}}, {" EN ", false, {}}}, &ErrDuplicateLanguage},
      {"social locale of another language", "en", {{"en", true, "fr_FR"}}, &ErrInvalidSocialLocale},
      {"nothing enabled, default not looked at",
       "zz-invalid",
       {{"en", false, {}}, {"fr", false, {}}},
       &ErrNoEnabledLanguage},
      {"default does not normalise", "english", {{"en", true, {}}, {"fr", true, {}}}, &ErrDefaultNotEnabled},
      {"default not listed", "de", {{"en", true, {}}, {"fr", true, {}}}, &ErrDefaultNotEnabled},
      {"default disabled", "fr", {{"en", true, {}}, {"fr", false, {}}}, &ErrDefaultNotEnabled},
      // fr has only deleted versions left; they still hold the language.
      {"removing a language used by deleted versions", "en", {{"en", true, {}}, {"de", false, {}}}, &ErrLanguageInUse},
      {"removing a language with live versions", "fr", {{"fr", true, {}}, {"de", false, {}}}, &ErrLanguageInUse},
  };
  for (const auto& c : cases) {
    const errors::Error err = Caught([&] { Plan(current, counts, c.def, c.entries); });
    EXPECT_TRUE(err == *c.err) << c.name << ": " << Describe(err);
  }
}

// The result follows the order of the entries, not that of the current rows. Default and entry
// tags are normalised before they are matched, so the padded ES selects the es entry, and en loses
// the default flag but stays confirmed. A count entry of only zeros, as for de, does not block
// removal.
TEST(LocalizationPlan, BuildsRowsInEntryOrder) {
  const std::vector<Row> current = {R("en", true, true, true), R("fr", false, true, true), R("de", false, true, false)};
  const CountsByTag counts = {{"en", {3, 1, 0}}, {"de", {0, 0, 0}}};
  // de is removed (no versions); es is new and becomes the default.
  const std::vector<Row> got =
      Plan(current, counts, " ES ", {{"fr", false, "FR_be"}, {"es", true, std::nullopt}, {"EN", true, {}}});
  const std::vector<Row> want = {
      R("fr", false, false, true, "fr_BE"),  // keeps its confirmation
      R("es", true, true, true),             // a new default row is always confirmed
      R("en", false, true, true),
  };
  EXPECT_EQ(got, want);
  // A new non-default tag starts unconfirmed.
  const std::vector<Row> added = Plan(current, counts, "en", {{"en", true, {}}, {"fr", true, {}}, {"pt-br", true, {}}});
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[2], R("pt-BR", false, true, false));
}

TEST(LocalizationMissingTags, Table) {
  const std::vector<Row> rows = {R("en", true, true, true), R("fr", false, false, true)};
  // Here fr has a row but it is disabled, so it counts as missing just like de, which has no row.
  // The empty tag is dropped, the repeated fr appears once, and the result is sorted.
  EXPECT_EQ(MissingTags(rows, {"fr", "", "de", "fr"}), (std::vector<std::string>{"de", "fr"}));
  EXPECT_EQ(MissingTags(rows, {"en"}), std::vector<std::string>{});
  EXPECT_EQ(MissingTags({}, {"pt", "ar"}), (std::vector<std::string>{"ar", "pt"}));
}

// A row has to be both default and confirmed: en fails in the first case for not being the
// default, and in the second for not being confirmed.
TEST(LocalizationConfirmedDefaultTag, Table) {
  EXPECT_EQ(ConfirmedDefaultTag({R("en", false, true, true), R("fr", true, true, true)}), "fr");
  EXPECT_EQ(ConfirmedDefaultTag({R("en", true, true, false)}), "");
  EXPECT_EQ(ConfirmedDefaultTag({}), "");
}

// With fr as default, fr sorts before de although its bytes are greater; two other tags fall back
// to byte order.
TEST(LocalizationCompareTags, SortsTheDefaultFirst) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"fr", "fr", 0}, {"fr", "de", -1}, {"de", "fr", 1}, {"de", "en", -1}, {"pt", "en", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareTags("fr", c.a, c.b), c.want) << c.a << " " << c.b;
}

// The full list is spelled out, so supporting another language means updating it, the indexes
// below and the count of 17 in the view test.
TEST(LocalizationAvailable, SeventeenOptionsByTag) {
  const std::vector<Option> got = Available();
  std::vector<std::string> langs;
  for (const auto& o : got) langs.push_back(o.Lang);
  EXPECT_EQ(langs, (std::vector<std::string>{"ar", "de", "de-AT", "de-DE", "en", "en-GB", "en-US", "es", "es-ES",
                                             "es-MX", "fr", "fr-BE", "fr-CA", "fr-FR", "pt", "pt-BR", "pt-PT"}));
  EXPECT_EQ(got[2], (Option{"de-AT", "de"}));
  // A supported regional tag stands for itself and has no substitute, whereas de-AT is replaced by
  // de.
  EXPECT_EQ(got[5], (Option{"en-GB", std::nullopt}));
  EXPECT_EQ(got[16], (Option{"pt-PT", "pt"}));
}

// A supported locale is suggested as it is, es-MX falls back to es and is marked as substituted,
// and fr_BE with an underscore gets no suggestion. The site's locale is passed on unchanged in
// each case.
TEST(LocalizationNewPendingSite, Table) {
  site::Site s;
  s.Key = "main";
  s.Name = "Main";
  s.ArticleCount = 7;
  struct Case {
    std::optional<std::string> locale;
    std::optional<SetupSuggestion> want;
  } cases[] = {
      {"fr-CA", SetupSuggestion{"fr-CA", false}},
      {"es-MX", SetupSuggestion{"es", true}},
      {"fr_BE", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    s.Locale = c.locale;
    const PendingSite p = NewPendingSite(s);
    EXPECT_EQ(p, (PendingSite{"main", "Main", c.locale, 7, c.want})) << c.locale.value_or("-");
  }
}

// An unconfirmed default row hides the languages even though rows exist, but the revision is still
// computed from those rows and the options are still offered.
TEST(LocalizationBuildView, NeedsSetupWithoutAConfirmedDefault) {
  const View v = BuildView({R("en", true, true, false)}, {{"en", {2, 1, 0}}}, std::nullopt);
  EXPECT_TRUE(v.NeedsSetup);
  EXPECT_FALSE(v.Default.has_value());
  EXPECT_TRUE(v.Languages.empty());
  EXPECT_EQ(v.Available.size(), 17u);
  EXPECT_EQ(v.Revision, Revision({R("en", true, true, false)}));
  const std::string out = platform::json::Marshal(v);
  const std::string head =
      R"({"revision":")" + v.Revision +
      R"(","default":null,"needs_setup":true,"languages":[],"available":[{"lang":"ar","substitute":null},)";
  EXPECT_EQ(out.substr(0, head.size()), head);
}

// The rows come in unsorted and must leave with the default first and the rest by tag. Languages
// without a count show zeros, and deleted versions are not shown: de with 5, 3 and 1 gives 5 and
// 3. A derived locale changes only the state; the value stays absent, because only stored values
// are exposed.
TEST(LocalizationBuildView, OrdersRowsAndDerivesSocialLocaleStates) {
  const std::vector<Row> rows = {
      R("pt", false, false, true), R("fr", false, true, true),          R("en-GB", false, true, true),
      R("de", true, true, true),   R("es", false, true, true, "es_AR"),
  };
  const CountsByTag counts = {{"de", {5, 3, 1}}, {"fr", {2, 0, 0}}};
  const View v = BuildView(rows, counts, std::string("fr-CA"));
  EXPECT_FALSE(v.NeedsSetup);
  EXPECT_EQ(v.Default, "de");
  const std::vector<LanguageView> want = {
      {"de", true, true, 5, 3, std::nullopt, "not_set"},
      {"en-GB", true, false, 0, 0, std::nullopt, "derived"},
      {"es", true, false, 0, 0, "es_AR", "set"},
      {"fr", true, false, 2, 0, std::nullopt, "derived"},  // borrowed from the site locale
      {"pt", false, false, 0, 0, std::nullopt, "not_set"},
  };
  EXPECT_EQ(v.Languages, want);
  EXPECT_EQ(platform::json::Marshal(v.Languages[2]),
            R"({"lang":"es","enabled":true,"is_default":false,"version_count":0,"published_count":0,)"
            R"("social_locale":"es_AR","social_locale_state":"set"})");
}

// Absent optionals are written as null and empty lists as [], so the keys are present in either
// case.
TEST(LocalizationSetupJSON, Records) {
  SetupView sv;
  sv.Sites = {PendingSite{"main", "Main", std::nullopt, 3, SetupSuggestion{"fr", true}},
              PendingSite{"blog", "Blog", "it-IT", 0, std::nullopt}};
  sv.Available = Available();
  const std::string out = platform::json::Marshal(sv);
  const std::string head =
      R"({"sites":[{"key":"main","name":"Main","locale":null,"article_count":3,)"
      R"("suggestion":{"lang":"fr","substituted":true}},{"key":"blog","name":"Blog","locale":"it-IT",)"
      R"("article_count":0,"suggestion":null}],"available":[{"lang":"ar","substitute":null},)";
  EXPECT_EQ(out.substr(0, head.size()), head);
  SetupResult r{4, {{"main", "fr", 4}}, {}};
  EXPECT_EQ(platform::json::Marshal(r),
            R"({"assigned":4,"sites":[{"key":"main","lang":"fr","assigned":4}],"skipped":[]})");
}

}  // namespace
}  // namespace kestrune::domain::localization
