#pragma once
// The enabled presets as seen for one stored image (what each would produce,
// where it is served, whether its cached file is current), and rendering
// them ahead of the first public request: one preset, every missing one, and
// the presets flagged for new uploads. Rendering itself is the variant
// server's; this decides what to render, in which order, and how results and
// failures are reported.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "internal/infrastructure/useCases/ServeVariant.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

namespace audit = domain::audit;

struct ImageVariantView {
  image::Variant Variant;
  int64_t OutputWidth = 0;
  int64_t OutputHeight = 0;
  image::VariantFormat OutputFormat;
  bool Generated = false;
  int64_t Size = 0;
  std::string URL;
};

struct ImageVariantList {
  // "svg" for an SVG image, else empty.
  std::string Unsupported;
  std::vector<ImageVariantView> Items;
};

struct VariantFailure {
  std::string Name;
  // "too_large", "unsupported_format" or "failed".
  std::string Cause;
};

struct GenerateAllResult {
  int Generated = 0;
  int Failed = 0;
  std::vector<VariantFailure> Failures;
  std::vector<ImageVariantView> Items;
};

class ListImageVariantsUseCase {
 public:
  ListImageVariantsUseCase(std::shared_ptr<image::Repository> images,
                           std::shared_ptr<image::VariantRepository> variants,
                           std::shared_ptr<image::VariantFileRepository> files,
                           std::shared_ptr<image::VariantRenderer> renderer)
      : images_(std::move(images)),
        variants_(std::move(variants)),
        files_(std::move(files)),
        renderer_(std::move(renderer)) {}
  ImageVariantList List(const platform::context::Context& ctx, uint32_t imageID);

 private:
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  std::shared_ptr<image::VariantRenderer> renderer_;
};

class GenerateImageVariantUseCase {
 public:
  GenerateImageVariantUseCase(std::shared_ptr<image::Repository> images,
                              std::shared_ptr<image::VariantRepository> variants,
                              std::shared_ptr<image::VariantFileRepository> files,
                              std::shared_ptr<image::VariantRenderer> renderer,
                              std::shared_ptr<ServeVariantUseCase> generator)
      : images_(std::move(images)),
        variants_(std::move(variants)),
        files_(std::move(files)),
        renderer_(std::move(renderer)),
        generator_(std::move(generator)) {}
  ImageVariantView Generate(const platform::context::Context& ctx, uint32_t imageID, std::string_view name);

 private:
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  std::shared_ptr<image::VariantRenderer> renderer_;
  std::shared_ptr<ServeVariantUseCase> generator_;
};

class GenerateAllImageVariantsUseCase {
 public:
  GenerateAllImageVariantsUseCase(std::shared_ptr<image::Repository> images,
                                  std::shared_ptr<image::VariantRepository> variants,
                                  std::shared_ptr<image::VariantFileRepository> files,
                                  std::shared_ptr<image::VariantRenderer> renderer,
                                  std::shared_ptr<ServeVariantUseCase> generator,
                                  std::shared_ptr<audit::Recorder> recorder)
      : images_(std::move(images)),
        variants_(std::move(variants)),
        files_(std::move(files)),
        renderer_(std::move(renderer)),
        generator_(std::move(generator)),
        recorder_(std::move(recorder)) {}
  GenerateAllResult Generate(const platform::context::Context& ctx, uint32_t imageID);

 private:
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  std::shared_ptr<image::VariantRenderer> renderer_;
  std::shared_ptr<ServeVariantUseCase> generator_;
  std::shared_ptr<audit::Recorder> recorder_;
};

class GenerateVariantsOnUploadUseCase {
 public:
  using Logger = std::function<void(std::string_view)>;
  // The process logger when logger is empty.
  GenerateVariantsOnUploadUseCase(std::shared_ptr<image::VariantRepository> variants,
                                  std::shared_ptr<ServeVariantUseCase> generator, Logger logger = {});
  // Never fails: each failure is logged and the next preset is tried.
  void Generate(const platform::context::Context& ctx, const image::Image& img);

 private:
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<ServeVariantUseCase> generator_;
  Logger logger_;
};

}  // namespace kestrune::infrastructure::useCases
