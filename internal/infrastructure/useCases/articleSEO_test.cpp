// The SEO rules on their own: what the body measurement reads of stored
// markup, the description chain, each rule's threshold on both sides, and
// the status the left-over suggestions give.
#include "internal/infrastructure/useCases/articleSEO.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrune::infrastructure::useCases {
namespace {

namespace article = domain::article;

// Repeats whole strings rather than bytes, so n counts characters even for a multi-byte s:
// repeat("é", 60) is 60 characters in 120 bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Length and PlainText are checked apart because they treat blanks differently. "<p>a</p><p>b</p>"
// reads "a b" but has length 2, since the space at the block edge is not text of the body. "<p>  a
// b  </p>" also reads "a b" but has length 4: the outer blanks are trimmed and the two inner ones
// still count.
TEST(SEOBody, MeasuresTextSubheadingsAndImagesOfTheFragment) {
  struct Case {
    std::string name, body;
    std::string plain;
    int64_t length;
    bool subheading;
    int64_t withoutAlt;
  };
  const std::vector<Case> cases = {
      // Block edges separate words in the plain text but not in the length.
      {"two paragraphs", "<p>a</p><p>b</p>", "a b", 2, false, 0},
      {"inline marks join", "<p>a<b>b</b><i>c</i></p>", "abc", 3, false, 0},
      {"line break separates", "one<br>two", "one two", 6, false, 0},
      {"references decoded", "<p>a &amp; b&lt;c</p>", "a & b<c", 7, false, 0},
      {"script and style skipped", "<p>x</p><script>var a=1;</script><style>p{}</style><p>y</p>", "x y", 2, false, 0},
      {"length trimmed, inner blanks kept", "<p>  a  b  </p>", "a b", 4, false, 0},
      {"four-byte emoji counts once", "<p>\U0001F600</p>", "\U0001F600", 1, false, 0},
      {"empty h2 is a subheading", "<h2></h2><p>t</p>", "t", 1, true, 0},
      {"h1 is no subheading", "<h1>T</h1>", "T", 1, false, 0},
      {"h6 is a subheading", "<h6>T</h6>", "T", 1, true, 0},
      {"images: blank alt, no alt, good alt", R"(<img src=a alt="  "><img src=b><img src=c alt="c">)", "", 0, false, 2},
      {"first alt decides", R"(<img alt="" alt="x">)", "", 0, false, 1},
      {"comments ignored", "<p>a<!-- hidden --></p>", "a", 1, false, 0},
      {"empty body", "", "", 0, false, 0},
  };
  // The case name goes with each expectation, since a failure in the loop would otherwise not say
  // which fragment was read wrongly.
  for (const auto& c : cases) {
    bodyAnalysis a = analyzeBody(c.body);
    EXPECT_EQ(a.PlainText, c.plain) << c.name;
    EXPECT_EQ(a.Length, c.length) << c.name;
    EXPECT_EQ(a.HasSubheading, c.subheading) << c.name;
    EXPECT_EQ(a.ImagesWithoutAlt, c.withoutAlt) << c.name;
  }
}

// A walk that called itself once per level would need 20000 nested calls here. The expected length
// of 1 also shows that the text at the innermost level is still reached, not cut off at some
// depth.
TEST(SEOBody, DeepMarkupDoesNotExhaustTheStack) {
  std::string body = repeat("<div>", 20000) + "x" + repeat("</div>", 20000);
  EXPECT_EQ(analyzeBody(body).Length, 1);
}

// A mark inside a word or number must not end the sentence: the dot in "1.2" is followed by a
// digit, and the last dot of "Dots...and" by a letter, so both texts come back whole.
TEST(SEODescription, FirstSentenceEndsAtAMarkFollowedByASpaceOrTheEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"One. Two.", "One."},
      {"Why? Because.", "Why?"},
      {"Stop!", "Stop!"},
      {"Version 1.2 is out", "Version 1.2 is out"},
      {"No mark at all", "No mark at all"},
      {"Dots...and more", "Dots...and more"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(firstSentence(in), want) << in;
}

// Each row empties the sources before the one it expects, so the source that wins is the first one
// with text. The last row leaves only the site's text and forbids it, which gives an empty
// description with the source "none".
TEST(SEODescription, ChainTakesTheFirstNonEmptySource) {
  domain::site::Site site;
  site.DefaultDescription = "Site text.";
  struct Case {
    std::string name, seo, excerpt, body;
    bool useSiteText;
    std::string text, source;
  };
  const std::vector<Case> cases = {
      {"own description", "Own", "Ex", "<p>B.</p>", true, "Own", "seo_description"},
      {"excerpt", "", "Ex", "<p>B.</p>", true, "Ex", "excerpt"},
      {"first sentence of the body", "", "", "<p>First one.</p><p>Second</p>", true, "First one.", "body"},
      {"site text", "", "", "", true, "Site text.", "site"},
      {"site text not for another language", "", "", "", false, "", "none"},
  };
  for (const auto& c : cases) {
    article::Article v;
    v.SEODescription = c.seo;
    v.Excerpt = c.excerpt;
    auto d = resolveDescription(analyzeBody(c.body), c.useSiteText, v, site);
    EXPECT_EQ(d.Text, c.text) << c.name;
    EXPECT_EQ(d.Source, c.source) << c.name;
  }
  // A version without a language may use the site's text under the default tag "en". One in "fr"
  // may not, and an empty default tag does not match it either; only the change to "en" lets it
  // through.
  article::Article none, french;
  french.Lang = "fr";
  EXPECT_TRUE(useSiteTextFor(none, "en"));
  EXPECT_FALSE(useSiteTextFor(french, "en"));
  EXPECT_FALSE(useSiteTextFor(french, ""));
  french.Lang = "en";
  EXPECT_TRUE(useSiteTextFor(french, "en"));
}

// A version that passes every rule; each case changes one thing.
article::Article ready() {
  article::Article v;
  v.Title = "A title of fair length";
  v.Slug = "a-title";
  // 100 characters lie between the description limits of 70 and 160.
  v.SEODescription = repeat("d", 100);
  v.CoverImageID = 7;
  v.CoverImageAlt = "A cover";
  v.Authors.push_back({});
  // 400 characters are enough to avoid "short" (below 300) and too few for "no_h" (from 1000 on),
  // so the body needs no subheading.
  v.Body = "<p>" + repeat("w", 400) + "</p>";
  return v;
}

// Keeps order and repeats, so comparing the codes also checks the rule order and that no
// suggestion comes twice.
std::vector<std::string> codes(const std::vector<article::SEOSuggestion>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.Code);
  return out;
}

// Whole suggestions are compared, so the field and the params must match as well as the code. An
// exact list also proves that a change sets off no second rule.
TEST(SEORules, ThresholdsOnBothSides) {
  domain::site::Site site;
  struct Case {
    std::string name;
    std::function<void(article::Article&)> change;
    std::vector<article::SEOSuggestion> want;
  };
  // Some rows rest on details of the baseline. It has no meta title, so a long Title is reported
  // under "seo_title", while a meta title of blanks counts as given and empty. In the h3 row the
  // heading's "S" and 999 letters make 1000 characters, so the subheading alone keeps "no_h" away.
  // The image row appends to the 400 letters, so the length rules stay quiet.
  const std::vector<Case> cases = {
      {"ready", [](article::Article&) {}, {}},
      {"title of 60", [](article::Article& v) { v.Title = repeat("t", 60); }, {}},
      {"title of 61",
       [](article::Article& v) { v.Title = repeat("t", 61); },
       {{"title_long", "seo_title", {{"max", 60}, {"length", 61}}}}},
      {"meta title counted in characters", [](article::Article& v) { v.SEOTitle = repeat("é", 60); }, {}},
      {"blank meta title", [](article::Article& v) { v.SEOTitle = "   "; }, {{"title_empty", "seo_title", {}}}},
      {"description of 70", [](article::Article& v) { v.SEODescription = repeat("d", 70); }, {}},
      {"description of 69",
       [](article::Article& v) { v.SEODescription = repeat("d", 69); },
       {{"desc_short", "seo_description", {{"min", 70}, {"length", 69}}}}},
      {"description of 160", [](article::Article& v) { v.SEODescription = repeat("d", 160); }, {}},
      {"description of 161",
       [](article::Article& v) { v.SEODescription = repeat("d", 161); },
       {{"desc_long", "seo_description", {{"max", 160}, {"length", 161}}}}},
      {"cover without alt", [](article::Article& v) { v.CoverImageAlt = " "; }, {{"cover_alt", "cover_image_alt", {}}}},
      {"no cover",
       [](article::Article& v) {
         // Both cover fields are cleared, and only "cover_none" may follow: a missing cover must
         // not also ask for its alt text.
         v.CoverImageID.reset();
         v.CoverImageAlt.clear();
       },
       {{"cover_none", "cover_image_id", {}}}},
      {"slug of 75", [](article::Article& v) { v.Slug = repeat("s", 75); }, {}},
      {"slug of 76",
       [](article::Article& v) { v.Slug = repeat("s", 76); },
       {{"slug_long", "slug", {{"max", 75}, {"length", 76}}}}},
      {"no author", [](article::Article& v) { v.Authors.clear(); }, {{"no_au", "author_ids", {}}}},
      {"999 characters without subheading",
       [](article::Article& v) { v.Body = "<p>" + repeat("w", 999) + "</p>"; },
       {}},
      {"1000 characters without subheading",
       [](article::Article& v) { v.Body = "<p>" + repeat("w", 1000) + "</p>"; },
       {{"no_h", "body", {}}}},
      {"1000 characters with an h3",
       [](article::Article& v) { v.Body = "<h3>S</h3><p>" + repeat("w", 999) + "</p>"; },
       {}},
      {"images without alt",
       [](article::Article& v) { v.Body += "<img src=a><img src=b alt=''>"; },
       {{"body_alt", "body", {{"count", 2}}}}},
      {"300 characters", [](article::Article& v) { v.Body = "<p>" + repeat("w", 300) + "</p>"; }, {}},
      {"299 characters",
       [](article::Article& v) { v.Body = "<p>" + repeat("w", 299) + "</p>"; },
       {{"short", "body", {{"min", 300}, {"length", 299}}}}},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each case keeps one case's change from reaching the next.
    article::Article v = ready();
    c.change(v);
    EXPECT_EQ(rawSuggestions(analyzeBody(v.Body), true, v, site), c.want) << c.name;
  }
}

// An empty description has no code of its own: it is reported as "desc_short" with length 0. An
// empty slug and an empty cover alt add nothing to the list.
TEST(SEORules, EmptyTitleAndDescriptionGiveTheirOwnCodesInRuleOrder) {
  domain::site::Site site;
  site.DefaultDescription = repeat("s", 100);
  article::Article v;
  v.Lang = "fr";
  // The flag is passed by hand here instead of coming from useSiteTextFor, so it has to agree with
  // the language set on the version.
  auto got = rawSuggestions(analyzeBody(""), false, v, site);
  EXPECT_EQ(codes(got), (std::vector<std::string>{"title_empty", "desc_short", "cover_none", "no_au", "short"}));
  EXPECT_EQ(got[1].Params, (std::map<std::string, int64_t>{{"min", 70}, {"length", 0}}));
  // Without a language the site's text is the description.
  v.Lang.clear();
  // The site's text has 100 characters, within 70 to 160, so "desc_short" goes and the other four
  // codes stay in order.
  EXPECT_EQ(codes(rawSuggestions(analyzeBody(""), true, v, site)),
            (std::vector<std::string>{"title_empty", "cover_none", "no_au", "short"}));
}

// The status follows from what is left after dismissals, except that noindex overrides it. The
// version passes through assessSEO whole, which measures the body itself.
TEST(SEOAssessment, DismissalsAndNoindexDecideTheStatus) {
  domain::site::Site site;
  struct Case {
    std::string name;
    std::function<void(article::Article&)> change;
    std::string status;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"ready", [](article::Article&) {}, "ready", {}},
      {"suggestions",
       [](article::Article& v) {
         // Without an author and with a body of 5 characters, exactly two rules fire; the
         // following cases build on the same pair.
         v.Authors.clear();
         v.Body = "<p>short</p>";
       },
       "suggestions",
       {"no_au", "short"}},
      {"dismissing short removes only short",
       [](article::Article& v) {
         v.Authors.clear();
         v.Body = "<p>short</p>";
         // A code dismissed twice, or one that no rule raised, such as "title_long" here, has no
         // further effect.
         v.SEODismissed = {"short", "short", "title_long"};
       },
       "suggestions",
       {"no_au"}},
      {"everything dismissed",
       [](article::Article& v) {
         // With its single suggestion dismissed, the version counts as "ready", the same as one
         // that never had any.
         v.Body = "<p>short</p>";
         v.SEODismissed = {"short"};
       },
       "ready",
       {}},
      {"noindex keeps its count",
       [](article::Article& v) {
         // The status turns to "hidden", yet the three suggestions must still be returned.
         v.Noindex = true;
         v.Authors.clear();
         // The cover's alt text stays set; the missing id alone is enough for "cover_none".
         v.CoverImageID.reset();
         v.Body = "<p>short</p>";
       },
       "hidden",
       {"cover_none", "no_au", "short"}},
  };
  for (const auto& c : cases) {
    article::Article v = ready();
    c.change(v);
    seoAssessment a = assessSEO(true, v, site);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_EQ(codes(a.Suggestions), c.left) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
