/*
 * Validates variant settings and derives from them the fingerprint, the output size and format,
 * and the ETag of a response. Normalized belongs first in that path, because Fingerprint and
 * VariantETag hash whatever they are given and OutputSize does not check the box again. NewVariant
 * follows this order when it builds a definition. The rest matches If-None-Match headers, builds
 * the errors for refused requests and computes the day boundaries for usage statistics. Apart from
 * constant tables and one compiled pattern there is no shared state.
 */
#include "internal/domain/image/variant.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "platform/compiler/warnings.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kestrune::domain::image {

const errors::Error ErrInvalidCachePurgeScope = errors::New("cache purge scope is not valid");
const errors::Error ErrVariantNotFound = errors::New("variant not found");
const errors::Error ErrVariantExists = errors::New("variant already exists");
const errors::Error ErrInvalidVariant = errors::New("variant is not valid");
const errors::Error ErrVariantFormatNotEncodable = errors::New("variant format cannot be encoded");
const errors::Error ErrUnknownVariant = errors::New("unknown variant");
const errors::Error ErrUnsupportedParameter = errors::New("unsupported parameter");
const errors::Error ErrSourceTooLarge = errors::New("source image is too large to generate this variant");
const errors::Error ErrNoVariantsForFormat = errors::New("variants are not generated for this format");
const errors::Error ErrSourceNotReadable = errors::New("the source image cannot be read");

// GIF sources become PNG because there is no GIF among the variant formats. The transparent
// comparator lets OutputFormat look up a string_view without building a string.
const std::map<std::string, VariantFormat, std::less<>> OutputFormatByType = {
    {"image/jpeg", "jpeg"},
    {"image/png", "png"},
    {"image/webp", "webp"},
    {"image/gif", "png"},
};

namespace {

constexpr int64_t kMaxDimension = 8000;
constexpr int64_t kDefaultQuality = 82;

const std::vector<std::string>& variantParameters() {
  static const std::vector<std::string> params = {"width", "height", "format", "quality"};
  return params;
}

template <typename List>
bool contains(const List& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An absent value passes, so Normalized has to check separately that at least one dimension is
// present.
bool inRange(const std::optional<int64_t>& v, int64_t lo, int64_t hi) { return !v || (*v >= lo && *v <= hi); }

// Scales a pair by s, rounding half away from zero and never below 1.
std::pair<int64_t, int64_t> scaledOutput(double w, double h, double s) {
  // The lower bound matters for very flat or narrow sources: 3000 by 2 at scale 0.1 gives 300 by
  // 0.2, which rounds to 0 and is raised to 1.
  return {std::max<int64_t>(1, std::llround(w * s)), std::max<int64_t>(1, std::llround(h * s))};
}

// The scale starts at 1 and can only shrink, so a source is not enlarged: 4000 by 3000 with width
// 800 gives scale 0.2 and 800 by 600, while a source 400 wide keeps its size. OutputSize rules out
// source sides below 1 beforehand, which keeps the divisions valid.
std::pair<int64_t, int64_t> proportionalOutput(int64_t sw, int64_t sh, const VariantSettings& s) {
  double scale = 1;
  if (s.Width) scale = std::min(1.0, static_cast<double>(*s.Width) / static_cast<double>(sw));
  if (s.Height) scale = std::min(scale, static_cast<double>(*s.Height) / static_cast<double>(sh));
  return scaledOutput(static_cast<double>(sw), static_cast<double>(sh), scale);
}

}  // namespace

std::vector<VariantFit> VariantFits() {
  return {std::string(FitCover), std::string(FitContain), std::string(FitInside)};
}

std::vector<VariantFormat> VariantFormats() {
  return {std::string(FormatOriginal), std::string(FormatJPEG), std::string(FormatPNG), std::string(FormatWebP)};
}

bool IsValidVariantName(std::string_view name) {
  // Compiled once, on the first call, and then shared by later calls.
  static const re2::RE2 pattern{std::string(VariantNamePattern)};
  return re2::RE2::FullMatch(name, pattern);
}

// Works on a copy and fills in the defaults before checking, so an empty fit or format is accepted
// while an unknown one is refused.
VariantSettings VariantSettings::Normalized() const {
  VariantSettings out = *this;
  if (out.Fit.empty()) out.Fit = FitCover;
  if (out.Format.empty()) out.Format = FormatOriginal;
  if (!contains(VariantFits(), out.Fit) || !contains(VariantFormats(), out.Format)) throw ErrInvalidVariant;
  if (!out.Width && !out.Height) throw ErrInvalidVariant;
  if (!inRange(out.Width, 1, kMaxDimension) || !inRange(out.Height, 1, kMaxDimension)) throw ErrInvalidVariant;
  // PNG drops its quality without a range check, so settings that differ only in a PNG quality end
  // up with the same fingerprint. "original" does get a quality, since its final encoding depends
  // on the source.
  if (out.Format == FormatPNG) {
    out.Quality.reset();
  } else if (!out.Quality) {
    out.Quality = kDefaultQuality;
  } else if (!inRange(out.Quality, 1, 100)) {
    throw ErrInvalidVariant;
  }
  return out;
}

std::string DimensionText(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "auto"; }

std::string QualityText(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "none"; }

// Width 800, no height, cover, webp and quality 82 hash the text
// "w=800;h=auto;fit=cover;format=webp;q=82". Any change to this layout changes the fingerprints,
// which makes cached files stale and alters the ETags.
std::string VariantSettings::Fingerprint() const {
  std::string canonical = "w=" + DimensionText(Width) + ";h=" + DimensionText(Height) + ";fit=" + Fit +
                          ";format=" + Format + ";q=" + QualityText(Quality);
  return platform::crypto::Sha256Hex(canonical);
}

// Compares the settings as they stand: an empty fit differs from "cover" although Normalized turns
// one into the other.
bool VariantSettings::IsSameAs(const VariantSettings& other) const { return Fingerprint() == other.Fingerprint(); }

// Settings, WithSettings and Fingerprint each list the five settings by hand, so a new setting has
// to be added to all three.
VariantSettings Variant::Settings() const { return VariantSettings{Width, Height, Fit, Format, Quality}; }

Variant Variant::WithSettings(const VariantSettings& s) const {
  Variant out = *this;
  out.Width = s.Width;
  out.Height = s.Height;
  out.Fit = s.Fit;
  out.Format = s.Format;
  out.Quality = s.Quality;
  return out;
}

void Variant::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("width", Width);
  w.Field("height", Height);
  w.Field("fit", Fit);
  w.Field("format", Format);
  w.Field("quality", Quality);
  w.Field("generate_on_upload", GenerateOnUpload);
  w.Field("enabled", Enabled);
  w.Field("created_at", CreatedAt);
  w.Field("updated_at", UpdatedAt);
  w.EndObject();
}

Variant NewVariant(std::string_view name, const VariantSettings& settings, bool generateOnUpload, bool enabled,
                   timeutil::Time now) {
  if (!IsValidVariantName(name)) throw ErrInvalidVariant;
  VariantSettings s = settings.Normalized();
  Variant v;
  v.Name = std::string(name);
  v = v.WithSettings(s);
  v.GenerateOnUpload = generateOnUpload;
  v.Enabled = enabled;
  v.CreatedAt = now;
  v.UpdatedAt = now;
  return v;
}

// A source side below 1 gives 0 by 0, which also prevents a division by zero further down. The fit
// matters only when both dimensions are set.
std::pair<int64_t, int64_t> OutputSize(int64_t sourceWidth, int64_t sourceHeight, const VariantSettings& s) {
  if (sourceWidth < 1 || sourceHeight < 1) return {0, 0};
  if (!s.Width || !s.Height) return proportionalOutput(sourceWidth, sourceHeight, s);
  const double sw = static_cast<double>(sourceWidth);
  const double sh = static_cast<double>(sourceHeight);
  const double w = static_cast<double>(*s.Width);
  const double h = static_cast<double>(*s.Height);
  // Inside keeps the source's proportions: 4000 by 3000 in a box of 800 by 800 takes the smaller
  // scale, 0.2, and gives 800 by 600.
  if (s.Fit == FitInside) return scaledOutput(sw, sh, std::min({1.0, w / sw, h / sh}));
  // Contain returns the exact box even for a smaller source, unlike the other two fits.
  if (s.Fit == FitContain) return {*s.Width, *s.Height};
  // Cover: the box itself, shrunk with its proportions kept when the source
  // is smaller than the box in either direction.
  return scaledOutput(w, h, std::min({1.0, sw / w, sh / h}));
}

VariantFormat OutputFormat(std::string_view format, std::string_view sourceContentType,
                           const std::vector<VariantFormat>& encodable) {
  std::string out(format);
  if (out == FormatOriginal) {
    auto it = OutputFormatByType.find(sourceContentType);
    // A type without an entry, such as SVG, leaves the format empty, and the check below then
    // turns it into PNG.
    out = it == OutputFormatByType.end() ? std::string() : it->second;
  }
  // PNG is the last resort and is returned without looking for it in the encodable list.
  if (!contains(encodable, out)) return std::string(FormatPNG);
  return out;
}

// The fingerprint has a fixed length, so joining it to the stored name is unambiguous. The quotes
// are part of the returned value, and ETagMatches compares with them included.
std::string VariantETag(const VariantSettings& settings, std::string_view sourceStoredName) {
  std::string input = settings.Fingerprint();
  input += '|';
  input += sourceStoredName;
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  return "\"" + platform::crypto::Sha256Hex(input).substr(0, 32) + "\"";
  KESTRUNE_GCC12_STRING_RESTRICT_END
}

// The comparison is weak: "W/" is removed from each listed tag, but not from the etag argument,
// which must come without it. "*" matches any etag, and an empty header matches none.
bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  if (ifNoneMatch.empty()) return false;
  for (const auto& raw : platform::text::Split(ifNoneMatch, ",")) {
    std::string_view part = platform::text::TrimSpace(raw);
    if (part.size() >= 2 && part.substr(0, 2) == "W/") part.remove_prefix(2);
    if (part == "*" || part == etag) return true;
  }
  return false;
}

std::vector<std::string> UnsupportedQueryParameters() { return variantParameters(); }

std::string VariantRequestError::Message() const { return cause_.Text() + ": " + Detail; }

// For the parameter "width" the message reads "unsupported parameter: width". Unwrap exposes the
// cause, while the detail stays readable on its own through VariantRequestDetail.
errors::Error NewUnsupportedParameterError(std::string_view parameter) {
  return errors::Make<VariantRequestError>(ErrUnsupportedParameter, std::string(parameter));
}

errors::Error NewUnknownVariantError(std::string_view variantName) {
  return errors::Make<VariantRequestError>(ErrUnknownVariant, std::string(variantName));
}

std::string VariantRequestDetail(const errors::Error& err) {
  const auto* e = errors::As<VariantRequestError>(err);
  return e ? e->Detail : std::string();
}

timeutil::Time UnusedCutoff(timeutil::Time now) { return now.AddDate(0, 0, -30); }

// The date is taken after conversion to UTC: 23:30 on 1 March at five hours behind UTC is already
// 2 March, so the result is midnight of 2 March.
timeutil::Time RejectionDay(timeutil::Time t) {
  auto c = t.UTC();
  return timeutil::Time::FromCivil(c.year, c.month, c.day);
}

// Six days back plus the day itself makes seven: for 10 March the window starts on 4 March.
timeutil::Time RejectionWindowStart(timeutil::Time t) { return RejectionDay(t).AddDate(0, 0, -6); }

// One day earlier than the window's start: for 10 March, counts before 3 March go, so pruning does
// not reach into the window.
timeutil::Time RejectionPruneBefore(timeutil::Time t) { return RejectionDay(t).AddDate(0, 0, -7); }

}  // namespace kestrune::domain::image
