/*
 * Checks image variants from their settings through to the request: defaulting and rejecting
 * settings, fingerprinting them, choosing output size and format, then ETags, request errors and
 * date cutoffs. Most inputs come from the settings helper, whose blanks stand for what a caller
 * left out, so the expected values show which defaults were filled in. Invalid input is reported
 * by a thrown errors::Error, so rejecting cases add a failure straight after the call and compare
 * the error in the handler. Times are fixed and passed in as arguments.
 */
#include "internal/domain/image/variant.h"

#include <gtest/gtest.h>

namespace kestrune::domain::image {
namespace {

using timeutil::Time;
using Dim = std::optional<int64_t>;

// Fills in nothing itself: settings(800, {}) carries an open height, a blank fit and format and no
// quality, and it is Normalized that turns these into cover, original and 82.
VariantSettings settings(Dim w, Dim h, std::string fit = "", std::string format = "", Dim q = std::nullopt) {
  return VariantSettings{w, h, std::move(fit), std::move(format), q};
}

TEST(ImageVariantSettings, Normalized) {
  struct Case {
    std::string name;
    VariantSettings in;
    std::optional<VariantSettings> out;  // nothing: ErrInvalidVariant
  };
  // One side may be left open but not both. The limits are tried from both sides: width 1 and 8000
  // pass while 0 and 8001 fail, and quality 1 and 100 pass while 0 and 101 fail. For png the
  // quality is dropped instead of checked, so 0 passes there. Names are matched by exact case,
  // which is why Cover is refused.
  const std::vector<Case> cases = {
      {"defaults", settings(800, {}), settings(800, {}, "cover", "original", 82)},
      {"height only", settings({}, 600, "inside", "webp"), settings({}, 600, "inside", "webp", 82)},
      {"largest", settings(8000, 8000, "contain", "jpeg", 100), settings(8000, 8000, "contain", "jpeg", 100)},
      {"smallest", settings(1, 1, "", "jpeg", 1), settings(1, 1, "cover", "jpeg", 1)},
      {"png drops quality", settings(10, {}, "", "png", 50), settings(10, {}, "cover", "png", {})},
      {"png drops a bad quality", settings(10, {}, "", "png", 0), settings(10, {}, "cover", "png", {})},
      {"original keeps quality", settings(10, {}, "", "original", 40), settings(10, {}, "cover", "original", 40)},
      {"no size", settings({}, {}), std::nullopt},
      {"width 0", settings(0, {}), std::nullopt},
      {"width 8001", settings(8001, {}), std::nullopt},
      {"negative height", settings(10, -5), std::nullopt},
      {"quality 0", settings(10, {}, "", "jpeg", 0), std::nullopt},
      {"quality 101", settings(10, {}, "", "jpeg", 101), std::nullopt},
      {"fill", settings(10, {}, "fill"), std::nullopt},
      {"Cover", settings(10, {}, "Cover"), std::nullopt},
      {"gif", settings(10, {}, "", "gif"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure raised in this iteration, so the checks below need not
    // repeat it.
    SCOPED_TRACE(c.name);
    if (c.out) {
      EXPECT_EQ(c.in.Normalized(), *c.out);
      continue;
    }
    try {
      c.in.Normalized();
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrInvalidVariant);
    }
  }
}

TEST(ImageVariantSettings, Fingerprint) {
  // SHA-256 of "w=800;h=auto;fit=cover;format=webp;q=82".
  VariantSettings s = settings(800, {}, "cover", "webp", 82);
  // Pinning the digest also pins the text behind it: field order, separators and the word auto for
  // the open height. A change to any of them would give the same settings a new fingerprint.
  EXPECT_EQ(s.Fingerprint(), "19eac7c3718df08d1df0fa2c269cc6867ae3b897109dd7056f261ddbb3ae3ca9");
  EXPECT_EQ(s.Fingerprint().size(), 64u);

  VariantSettings noQuality = s;
  noQuality.Quality.reset();
  // No quality must count as different from the default 82, since these settings are compared as
  // they stand.
  EXPECT_NE(s.Fingerprint(), noQuality.Fingerprint());
  EXPECT_FALSE(s.IsSameAs(noQuality));
  EXPECT_TRUE(s.IsSameAs(settings(800, {}, "cover", "webp", 82)));
  // The same number on the other side is another setting, because the text labels width and height
  // separately.
  EXPECT_FALSE(s.IsSameAs(settings({}, 800, "cover", "webp", 82)));

  // An absent value is written as a word, so it cannot be confused with a number.
  EXPECT_EQ(DimensionText(std::nullopt), "auto");
  EXPECT_EQ(DimensionText(640), "640");
  EXPECT_EQ(QualityText(std::nullopt), "none");
  EXPECT_EQ(QualityText(75), "75");
}

TEST(ImageNewVariant, NamesAndSettings) {
  const Time now = Time::FromCivil(2024, 3, 1, 9, 30, 0);
  // The two flags are given different values, so a mix-up between GenerateOnUpload and Enabled
  // would show below.
  Variant v = NewVariant("thumb-1", settings(200, 200), true, false, now);
  EXPECT_EQ(v.Name, "thumb-1");
  // The stored settings are the normalized ones: the blanks passed in come back as cover, original
  // and 82.
  EXPECT_EQ(v.Settings(), settings(200, 200, "cover", "original", 82));
  EXPECT_TRUE(v.GenerateOnUpload);
  EXPECT_FALSE(v.Enabled);
  EXPECT_EQ(v.CreatedAt, now);
  EXPECT_EQ(v.UpdatedAt, now);

  // One character is too short and 33 are too long, while upper case, underscore and space are not
  // allowed. The lengths 2 and 32 are accepted further down.
  for (const std::string& name :
       std::vector<std::string>{"t", "Thumb", "thumb_1", "thumb 1", "", std::string(33, 'a')}) {
    try {
      NewVariant(name, settings(200, 200), false, true, now);
      ADD_FAILURE() << "accepted " << name;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrInvalidVariant) << name;
    }
  }
  EXPECT_TRUE(IsValidVariantName(std::string(32, 'a')));
  // Hyphens alone are enough; no letter or digit is required.
  EXPECT_TRUE(IsValidVariantName("--"));
  // The name is valid here, so the throw comes from the missing size.
  EXPECT_THROW(NewVariant("thumb", settings({}, {}), false, true, now), errors::Error);

  // WithSettings is given no time, and UpdatedAt stays at its earlier value along with the name
  // and CreatedAt.
  Variant changed = v.WithSettings(settings(50, {}, "inside", "png", {}));
  EXPECT_EQ(changed.Settings(), settings(50, {}, "inside", "png", {}));
  EXPECT_EQ(changed.Name, v.Name);
  EXPECT_EQ(changed.CreatedAt, now);
  EXPECT_EQ(changed.UpdatedAt, now);
}

TEST(ImageVariant, JSON) {
  const Time now = Time::FromCivil(2024, 3, 1, 9, 30, 0);
  Variant v = NewVariant("banner", settings(1200, {}, "", "png"), false, true, now);
  // The whole string is compared, so key order counts. The open height and the quality dropped for
  // png appear as null instead of being left out, and the blank fit is written as cover.
  EXPECT_EQ(json::Marshal(v),
            R"({"name":"banner","width":1200,"height":null,"fit":"cover","format":"png","quality":null,)"
            R"("generate_on_upload":false,"enabled":true,"created_at":"2024-03-01T09:30:00Z",)"
            R"("updated_at":"2024-03-01T09:30:00Z"})");
}

TEST(ImageOutputSize, Geometry) {
  struct Case {
    std::string name;
    int64_t sw, sh;
    VariantSettings s;
    std::pair<int64_t, int64_t> want;
  };
  // With one side given, the other follows the ratio: 3000 * 800 / 4000 = 600. Inside uses the
  // smaller scale, so 4000 by 3000 in an 800 square gives 800 by 600. Cover keeps the requested
  // shape without enlarging, so 600 by 400 yields 400 by 400, whereas contain returns the full 800
  // square even for a 100 square source. At width 1, 4 by 10 gives 2.5, rounded to 3, and 3000 by
  // 1000 gives a third, raised to 1. A zero or negative source side gives 0 by 0.
  const std::vector<Case> cases = {
      {"width only", 4000, 3000, settings(800, {}), {800, 600}},
      {"height only", 4000, 3000, settings({}, 300), {400, 300}},
      {"both given by one side", 4000, 3000, settings(800, {}, "contain"), {800, 600}},
      {"never enlarged", 400, 300, settings(800, {}), {400, 300}},
      {"cover", 4000, 3000, settings(800, 800, "cover"), {800, 800}},
      {"cover by default", 4000, 3000, settings(800, 800), {800, 800}},
      {"inside", 4000, 3000, settings(800, 800, "inside"), {800, 600}},
      {"inside small source", 100, 50, settings(800, 800, "inside"), {100, 50}},
      {"cover small source", 600, 400, settings(800, 800, "cover"), {400, 400}},
      {"contain", 100, 100, settings(800, 800, "contain"), {800, 800}},
      {"half rounds up", 4, 10, settings(1, {}), {1, 3}},
      {"never below one", 3000, 1000, settings(1, {}), {1, 1}},
      {"zero width source", 0, 100, settings(10, {}), {0, 0}},
      {"negative source", 100, -1, settings(10, 10, "contain"), {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputSize(c.sw, c.sh, c.s), c.want) << c.name;
  }
}

TEST(ImageOutputFormat, Resolution) {
  const std::vector<VariantFormat> all = {"original", "jpeg", "png", "webp"};
  // Leaving out webp drives the cases that must fall back to png.
  const std::vector<VariantFormat> noWebP = {"original", "jpeg", "png"};
  struct Case {
    std::string format, contentType;
    std::vector<VariantFormat> encodable;
    std::string want;
  };
  // The format original follows the source type where that can be encoded, and otherwise becomes
  // png, as for gif and svg. An explicit format wins over the source type, but webp that cannot be
  // encoded and the unknown bmp both end as png.
  const std::vector<Case> cases = {
      {"original", "image/jpeg", all, "jpeg"},   {"original", "image/png", all, "png"},
      {"original", "image/webp", all, "webp"},   {"original", "image/gif", all, "png"},
      {"original", "image/svg+xml", all, "png"}, {"original", "image/webp", noWebP, "png"},
      {"webp", "image/jpeg", all, "webp"},       {"webp", "image/jpeg", noWebP, "png"},
      {"jpeg", "image/png", all, "jpeg"},        {"bmp", "image/png", all, "png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputFormat(c.format, c.contentType, c.encodable), c.want) << c.format << " " << c.contentType;
  }
  EXPECT_EQ(VariantFits(), (std::vector<VariantFit>{"cover", "contain", "inside"}));
  EXPECT_EQ(VariantFormats(), all);
}

TEST(ImageVariantETag, ETagAndMatching) {
  VariantSettings s = settings(800, {}, "cover", "webp", 82);
  std::string etag = VariantETag(s, "a.png");
  // The first 32 digits of SHA-256 of the fingerprint, "|" and the name.
  EXPECT_EQ(etag, "\"51238f40ead2ec025439c686b9753ab9\"");
  // 32 hex digits plus the two quotes, which belong to the tag.
  EXPECT_EQ(etag.size(), 34u);
  // Both the file name and the settings enter the tag, so changing either one gives a new tag.
  EXPECT_NE(VariantETag(s, "b.png"), etag);
  EXPECT_NE(VariantETag(settings(801, {}, "cover", "webp", 82), "a.png"), etag);

  struct Case {
    std::string header;
    bool match;
  };
  // Skips the opening quote and takes the 32 digits, giving a tag without quotes that must not
  // match.
  const std::string bare = etag.substr(1, 32);
  // A header may list several tags separated by commas, with or without blanks. A weak prefix is
  // ignored, but only as a capital W, and a lone star matches. Empty list items match nothing.
  const std::vector<Case> cases = {
      {etag, true},
      {"W/" + etag, true},
      {"*", true},
      {" * ", true},
      {"\"x\", " + etag + ", \"y\"", true},
      {"\"x\",W/" + etag, true},
      {"", false},
      {bare, false},
      {"\"x\"", false},
      {"w/" + etag, false},
      {"W/", false},
      {",", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ETagMatches(c.header, etag), c.match) << c.header;
  }
  // Two empty strings are equal, yet an empty header must still not match.
  EXPECT_FALSE(ETagMatches("", ""));
}

TEST(ImageVariantRequestError, TextChainAndDetail) {
  errors::Error unknown = NewUnknownVariantError("thumb");
  EXPECT_EQ(unknown.Text(), "unknown variant: thumb");
  // The added name must not hide the sentinel: callers tell the two kinds of error apart with
  // errors::Is.
  EXPECT_TRUE(errors::Is(unknown, ErrUnknownVariant));
  EXPECT_FALSE(errors::Is(unknown, ErrUnsupportedParameter));
  EXPECT_EQ(VariantRequestDetail(unknown), "thumb");

  errors::Error param = errors::Wrap("serve", NewUnsupportedParameterError("width"));
  EXPECT_EQ(param.Text(), "serve: unsupported parameter: width");
  EXPECT_TRUE(errors::Is(param, ErrUnsupportedParameter));
  // The detail is found through the outer wrap and comes back without the serve prefix.
  EXPECT_EQ(VariantRequestDetail(param), "width");

  // A sentinel that names nothing, and an empty error, give an empty detail instead of throwing.
  EXPECT_EQ(VariantRequestDetail(errors::Wrap("serve", ErrUnknownVariant)), "");
  EXPECT_EQ(VariantRequestDetail(errors::Error()), "");

  std::vector<std::string> params = UnsupportedQueryParameters();
  EXPECT_EQ(params, (std::vector<std::string>{"width", "height", "format", "quality"}));
  // Emptying the caller's list must leave the next call's result whole.
  params.clear();
  EXPECT_EQ(UnsupportedQueryParameters().size(), 4u);
}

TEST(ImageVariantWindows, DaysAndCutoffs) {
  const Time late = Time::FromCivil(2024, 3, 10, 23, 0, 0);
  EXPECT_EQ(RejectionDay(late), Time::FromCivil(2024, 3, 10));
  // The window is seven days counting the current one, 4 to 10 March, and the prune limit lies one
  // day before it.
  EXPECT_EQ(RejectionWindowStart(late), Time::FromCivil(2024, 3, 4));
  EXPECT_EQ(RejectionPruneBefore(late), Time::FromCivil(2024, 3, 3));
  // Six days back from 2 March crosses the leap day and lands on 25 February.
  EXPECT_EQ(RejectionWindowStart(Time::FromCivil(2024, 3, 2, 0, 0, 0)), Time::FromCivil(2024, 2, 25));
  // Goes back 30 days and keeps the time of day, down to the trailing 5 in the next case.
  EXPECT_EQ(UnusedCutoff(Time::FromCivil(2024, 3, 31, 12, 0, 0)), Time::FromCivil(2024, 3, 1, 12, 0, 0));
  EXPECT_EQ(UnusedCutoff(Time::FromCivil(2024, 1, 15, 8, 0, 0, 5)), Time::FromCivil(2023, 12, 16, 8, 0, 0, 5));
}

}  // namespace
}  // namespace kestrune::domain::image
