#pragma once
// Named image variants: presets (a thumbnail, a wide banner) that an editor
// defines once and that are rendered on demand from every uploaded image and
// cached. This header holds the vocabulary of fits and formats, the rules that
// validate settings and give them defaults, the fingerprint that identifies a
// set of settings, the output geometry and format, the ETag of a variant
// response, and the stores and services the media code implements.
#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::image {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
using platform::context::Context;

// How a rendering fills a box given by both a width and a height.
using VariantFit = std::string;
inline constexpr std::string_view FitCover = "cover";  // the default
inline constexpr std::string_view FitContain = "contain";
inline constexpr std::string_view FitInside = "inside";

// The encoding of a rendering; "original" follows the source's content type.
using VariantFormat = std::string;
inline constexpr std::string_view FormatOriginal = "original";  // the default
inline constexpr std::string_view FormatJPEG = "jpeg";
inline constexpr std::string_view FormatPNG = "png";
inline constexpr std::string_view FormatWebP = "webp";

// Fresh lists of the values above, in this order.
std::vector<VariantFit> VariantFits();
std::vector<VariantFormat> VariantFormats();

// Variant names: 2 to 32 lower-case ASCII letters, digits and "-".
inline constexpr std::string_view VariantNamePattern = "^[a-z0-9-]{2,32}$";
bool IsValidVariantName(std::string_view name);

// Source content type to the format used for "original". Types without an
// entry have no original format.
extern const std::map<std::string, VariantFormat, std::less<>> OutputFormatByType;

extern const errors::Error ErrInvalidCachePurgeScope;     // "cache purge scope is not valid"
extern const errors::Error ErrVariantNotFound;            // "variant not found"
extern const errors::Error ErrVariantExists;              // "variant already exists"
extern const errors::Error ErrInvalidVariant;             // "variant is not valid"
extern const errors::Error ErrVariantFormatNotEncodable;  // "variant format cannot be encoded"
extern const errors::Error ErrUnknownVariant;             // "unknown variant"
extern const errors::Error ErrUnsupportedParameter;       // "unsupported parameter"
extern const errors::Error ErrSourceTooLarge;             // "source image is too large to generate this variant"
extern const errors::Error ErrNoVariantsForFormat;        // "variants are not generated for this format"
extern const errors::Error ErrSourceNotReadable;          // "the source image cannot be read"

// The five settings of a variant.
struct VariantSettings {
  std::optional<int64_t> Width;   // absent: follows from the height
  std::optional<int64_t> Height;  // absent: follows from the width
  VariantFit Fit;
  VariantFormat Format;
  std::optional<int64_t> Quality;  // encoder quality 1-100; absent for PNG output

  // The settings with defaults filled in; throws ErrInvalidVariant.
  VariantSettings Normalized() const;
  // 64 lower-case hexadecimal digits identifying the settings exactly as
  // they are (normalise first).
  std::string Fingerprint() const;
  bool IsSameAs(const VariantSettings& other) const;

  friend bool operator==(const VariantSettings&, const VariantSettings&) = default;
};

// "auto" for an absent dimension, else its decimal text.
std::string DimensionText(const std::optional<int64_t>& v);
// "none" for an absent quality, else its decimal text.
std::string QualityText(const std::optional<int64_t>& v);

// A named variant definition.
struct Variant {
  std::string Name;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  VariantFit Fit;
  VariantFormat Format;
  std::optional<int64_t> Quality;
  bool GenerateOnUpload = false;
  bool Enabled = false;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;

  VariantSettings Settings() const;
  // A copy with the five settings replaced; nothing is validated and neither
  // time changes.
  Variant WithSettings(const VariantSettings& s) const;
  void WriteJSON(json::Writer& w) const;

  friend bool operator==(const Variant&, const Variant&) = default;
};

// A new definition with normalised settings, created and updated at now.
// Throws ErrInvalidVariant.
Variant NewVariant(std::string_view name, const VariantSettings& settings, bool generateOnUpload, bool enabled,
                   timeutil::Time now);

// An encoded rendering.
struct RenderedVariant {
  std::string Content;
  std::string ContentType;
};

// One cached rendering of one variant of one source image.
struct VariantFile {
  uint32_t ID = 0;
  std::string VariantName;
  std::string SourceName;  // stored name of the source image
  std::string CachedName;  // stored name of the cached file
  std::string ContentType;
  int64_t Size = 0;
  // Fingerprint of the settings it was rendered with; a file whose
  // fingerprint differs from its variant's current one is stale.
  std::string Fingerprint;

  friend bool operator==(const VariantFile&, const VariantFile&) = default;
};

struct VariantFileTotals {
  int Files = 0;
  int64_t Bytes = 0;
  friend bool operator==(const VariantFileTotals&, const VariantFileTotals&) = default;
};

struct SourceTotals {
  std::string SourceName;
  int Files = 0;
  int64_t Bytes = 0;
  friend bool operator==(const SourceTotals&, const SourceTotals&) = default;
};

// Cached files of the named variants whose last request (or creation, when
// never requested) lies before the cut-off.
struct UnusedFilter {
  std::vector<std::string> VariantNames;
  timeutil::Time Cutoff;
};

struct VariantFileFilter {
  std::string VariantName;  // empty: any
  std::string SourceName;   // empty: any
  std::optional<UnusedFilter> Unused;
};

struct VariantHit {
  std::string VariantName;
  std::string SourceName;
  timeutil::Time At;
  friend bool operator==(const VariantHit&, const VariantHit&) = default;
};

// Refused variant requests of one UTC day.
struct RejectionCount {
  timeutil::Time Day;  // midnight UTC of the day
  int Count = 0;
  friend bool operator==(const RejectionCount&, const RejectionCount&) = default;
};

struct VariantUsageBatch {
  std::vector<VariantHit> Hits;
  std::vector<RejectionCount> Rejections;
  timeutil::Time PruneBefore;  // the zero time: nothing is pruned
};

// The rendered size for a source of the given size.
std::pair<int64_t, int64_t> OutputSize(int64_t sourceWidth, int64_t sourceHeight, const VariantSettings& settings);

// The format a variant is written in: "original" resolves through
// OutputFormatByType, and anything not encodable falls back to "png".
VariantFormat OutputFormat(std::string_view format, std::string_view sourceContentType,
                           const std::vector<VariantFormat>& encodable);

// The ETag of a variant response: it depends only on the settings and the
// source, so a conditional request is answered before any storage access.
std::string VariantETag(const VariantSettings& settings, std::string_view sourceStoredName);
// Whether an If-None-Match header value matches the ETag.
bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag);

// The query parameters of on-the-fly resizing, which the image routes refuse.
std::vector<std::string> UnsupportedQueryParameters();

// A refused variant request; its text is the cause's, ": " and the detail.
class VariantRequestError : public errors::Node {
 public:
  VariantRequestError(errors::Error cause, std::string detail) : Detail(std::move(detail)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override { return {cause_}; }

  std::string Detail;  // the offending variant name or query parameter

 private:
  errors::Error cause_;
};

errors::Error NewUnsupportedParameterError(std::string_view parameter);
errors::Error NewUnknownVariantError(std::string_view variantName);
// The detail of the first VariantRequestError in the chain; empty when none.
std::string VariantRequestDetail(const errors::Error& err);

// Now in UTC minus 30 calendar days: a cached file not requested since then
// counts as unused.
timeutil::Time UnusedCutoff(timeutil::Time now);
// Midnight UTC of t's UTC date.
timeutil::Time RejectionDay(timeutil::Time t);
// The first day of the 7-day window of rejection statistics.
timeutil::Time RejectionWindowStart(timeutil::Time t);
// Day counts before this day are deleted.
timeutil::Time RejectionPruneBefore(timeutil::Time t);

// The stored variant definitions.
class VariantRepository {
 public:
  virtual ~VariantRepository() = default;
  // ErrVariantExists when a definition with that name is present.
  virtual Variant Create(const Context& ctx, const Variant& v) = 0;
  // ErrVariantNotFound when nothing was removed.
  virtual void Delete(const Context& ctx, std::string_view name) = 0;
  // ErrVariantNotFound when absent.
  virtual Variant Get(const Context& ctx, std::string_view name) = 0;
  // Ascending name.
  virtual std::vector<Variant> List(const Context& ctx) = 0;
  // Overwrites all but the name and creation time; ErrVariantNotFound when
  // no row changed.
  virtual Variant Update(const Context& ctx, const Variant& v) = 0;
};

// The cached renderings.
class VariantFileRepository {
 public:
  virtual ~VariantFileRepository() = default;
  virtual void Delete(const Context& ctx, uint32_t id) = 0;
  virtual std::optional<VariantFile> Find(const Context& ctx, std::string_view variantName,
                                          std::string_view sourceName) = 0;
  // Ascending id.
  virtual std::vector<VariantFile> ListBySource(const Context& ctx, std::string_view sourceName) = 0;
  // Ascending id.
  virtual std::vector<VariantFile> ListByVariant(const Context& ctx, std::string_view variantName) = 0;
  // Inserts, or overwrites the cached name, content type, size and
  // fingerprint of the file of the same variant and source.
  virtual VariantFile Save(const Context& ctx, const VariantFile& f) = 0;
  // By variant name.
  virtual std::map<std::string, VariantFileTotals> Totals(const Context& ctx) = 0;
  // By source name.
  virtual std::map<std::string, VariantFileTotals> TotalsBySource(const Context& ctx) = 0;
};

// Statistics and paging over the cached files.
class VariantCacheRepository {
 public:
  virtual ~VariantCacheRepository() = default;
  // Files with an id above afterID matching the filter, ascending id, at most
  // limit; an Unused filter naming no variant matches nothing.
  virtual std::vector<VariantFile> ListPage(const Context& ctx, const VariantFileFilter& filter, uint32_t afterID,
                                            int limit) = 0;
  // Most cached bytes first, then source name ascending.
  virtual std::vector<SourceTotals> TopSources(const Context& ctx, int limit) = 0;
  // Zero when the filter names no variant.
  virtual VariantFileTotals UnusedTotals(const Context& ctx, const UnusedFilter& filter) = 0;
};

class VariantUsageRepository {
 public:
  virtual ~VariantUsageRepository() = default;
  // In one transaction: last request times (never moved back), day totals
  // added, days before PruneBefore deleted unless it is the zero time.
  virtual void Record(const Context& ctx, const VariantUsageBatch& batch) = 0;
  // Sum of the day totals on or after t's date.
  virtual int RejectedSince(const Context& ctx, timeutil::Time t) = 0;
};

// Decodes, lays out and encodes images.
class VariantRenderer {
 public:
  virtual ~VariantRenderer() = default;
  // The dimensions stated in the image header, without decoding pixels.
  virtual std::pair<int64_t, int64_t> DeclaredSize(std::istream& in) = 0;
  // "original" first, then each of jpeg, png, webp with an encoder.
  virtual std::vector<VariantFormat> EncodableFormats() = 0;
  virtual RenderedVariant Render(std::istream& in, const VariantSettings& settings) = 0;
};

// Shared by every request and its own flushing task: implementations guard
// their pending data themselves.
class VariantUsageTracker {
 public:
  virtual ~VariantUsageTracker() = default;
  // Writes the pending hits and rejections as one batch.
  virtual void Flush(const Context& ctx) = 0;
  virtual void RecordHit(std::string_view variantName, std::string_view sourceName) = 0;
  virtual void RecordRejection() = 0;
};

}  // namespace kestrune::domain::image
