#pragma once
// What a public image request gets: the stored original, "not modified", a
// cached variant file, or a variant rendered on the spot and cached for the
// next request; and Generate, which makes sure the cached file of one
// variant of one image exists. The one place where variants are rendered:
// it bounds the source by bytes and declared pixels, limits how many renders
// run at once, and lets concurrent requests for the same missing file share
// one render. One instance per process.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace image = domain::image;

// The task leading a shared render ended without leaving a result.
extern const platform::errors::Error errSharedCallNoResult;  // "shared call ended without a result"

struct ServeVariantRequest {
  platform::context::Context Context;
  // Already cleaned by the route.
  std::string StoredName;
  // Absent without a "v" query key; present and possibly empty otherwise.
  std::optional<std::string> Variant;
  // Every query key of the request.
  std::vector<std::string> Parameters;
  std::string IfNoneMatch;
};

struct ServedVariant {
  bool Original = false;
  bool NotModified = false;
  std::string ETag;
  std::string ContentType;
  // The cached file, open; set only when neither flag is.
  std::unique_ptr<std::istream> Content;
  int64_t Size = 0;
  platform::timeutil::Time ModTime;
};

struct ServeVariantLimits {
  int64_t MaxSourceBytes = 10485760;
  int64_t MaxSourcePixels = 50000000;
  int MaxConcurrentRenders = 4;
};

class ServeVariantUseCase {
 public:
  ServeVariantUseCase(std::shared_ptr<image::VariantRepository> variants,
                      std::shared_ptr<image::VariantFileRepository> files, std::shared_ptr<image::Repository> images,
                      std::shared_ptr<image::Storage> storage, std::shared_ptr<image::VariantRenderer> renderer,
                      ServeVariantLimits limits);

  ServeVariantUseCase& WithUsageTracker(std::shared_ptr<image::VariantUsageTracker> tracker);

  // Errors: VariantRequestError (unknown variant, unsupported parameter),
  // ErrImageNotFound, ErrStoredContentNotFound, ErrSourceTooLarge,
  // ErrSourceNotReadable and whatever storage, database or codecs throw.
  ServedVariant Serve(const ServeVariantRequest& request);
  // The cached file of variant for the stored original, rendered when
  // missing or stale. Checks neither the library nor whether the variant is
  // enabled, and records no usage. ErrNoVariantsForFormat for SVG and
  // animated GIF sources.
  image::VariantFile Generate(const platform::context::Context& ctx, std::string_view storedName,
                              const image::Variant& variant);

 private:
  struct flightCall;
  struct lookup {
    std::optional<ServedVariant> hit;
    std::optional<image::VariantFile> stale;
  };

  ServedVariant serve(const ServeVariantRequest& request);
  image::Variant enabledVariant(const platform::context::Context& ctx, const std::string& name);
  ServedVariant fromSource(const ServeVariantRequest& request, const image::Variant& variant);
  lookup lookupCached(const platform::context::Context& ctx, const image::Variant& variant, std::string_view storedName,
                      const std::string& fingerprint, const std::string& etag);
  std::optional<ServedVariant> serveFile(const platform::context::Context& ctx, const image::VariantFile& file,
                                         const std::string& etag);
  image::VariantFile generated(const platform::context::Context& ctx, std::string_view storedName,
                               const std::string& fingerprint, const image::Variant& variant,
                               const std::optional<image::VariantFile>& stale);
  image::VariantFile flight(const std::string& key, const std::function<image::VariantFile()>& work);
  image::VariantFile generate(const platform::context::Context& ctx, std::string_view storedName,
                              const std::string& fingerprint, const image::Variant& variant,
                              const std::optional<image::VariantFile>& stale);
  image::RenderedVariant render(const platform::context::Context& ctx, std::string_view storedName,
                                const image::VariantSettings& settings);
  void takeSlot(const platform::context::Context& ctx);
  void giveSlot();

  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::Storage> storage_;
  std::shared_ptr<image::VariantRenderer> renderer_;
  ServeVariantLimits limits_;
  std::shared_ptr<image::VariantUsageTracker> tracker_;

  struct renderSlots {
    std::mutex mu;
    std::condition_variable freed;
    int free = 0;
  };
  std::shared_ptr<renderSlots> slots_;

  std::mutex flightsMu_;
  std::map<std::string, std::shared_ptr<flightCall>> flights_;
};

// Whether a source is served as it is stored: SVG always, a GIF of more than
// one image. Reads the stream for a GIF.
bool servedAsIs(std::string_view storedName, std::istream& source);

}  // namespace kestrune::infrastructure::useCases
