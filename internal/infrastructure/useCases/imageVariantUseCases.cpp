/*
 * Lists the variants of an image with their state and generates them singly, all at once or after
 * an upload. The paths share the same steps: the image's path gives the stored name, the enabled
 * variants are read, generator_ does the work, and the views are built from the files on record. A
 * file counts as generated only while its fingerprint matches the variant's present settings, so
 * changing a variant makes its old files count as absent. Generating one variant passes errors on,
 * generating all collects them and records an event, and the upload path just logs them.
 */
#include "internal/infrastructure/useCases/imageVariantUseCases.h"

#include <algorithm>
#include <map>

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
using platform::context::Context;

namespace {

// Images of this type get no variants: listing returns an empty list with a reason, the requested
// generations throw, and the upload path returns quietly.
constexpr std::string_view kSVG = "image/svg+xml";

// Sorted by name so that views and generation follow the same order whatever order the store
// returns.
std::vector<image::Variant> enabledVariants(const Context& ctx, image::VariantRepository& variants) {
  std::vector<image::Variant> out;
  for (auto& v : variants.List(ctx)) {
    if (v.Enabled) out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// Keyed by variant name and including outdated files; currentFile sorts those out. Should two
// files carry the same variant name, emplace keeps the first.
std::map<std::string, image::VariantFile> currentFiles(const Context& ctx, image::VariantFileRepository& files,
                                                       std::string_view storedName) {
  std::map<std::string, image::VariantFile> out;
  for (auto& f : files.ListBySource(ctx, storedName)) out.emplace(f.VariantName, std::move(f));
  return out;
}

// Gives null both for a variant without a file and for one whose file was made with other
// settings. The pointer refers into the map, so it must not be used after the map is changed or
// gone.
const image::VariantFile* currentFile(const std::map<std::string, image::VariantFile>& files, const image::Variant& v) {
  auto it = files.find(v.Name);
  if (it == files.end() || it->second.Fingerprint != v.Settings().Fingerprint()) return nullptr;
  return &it->second;
}

// Size and format are computed from the image and the settings, so they are filled in even for a
// variant that has not been generated yet.
ImageVariantView viewOf(const std::map<std::string, image::VariantFile>& files,
                        const std::vector<image::VariantFormat>& encodable, const image::Variant& v,
                        const image::Image& img) {
  ImageVariantView view;
  view.Variant = v;
  image::VariantSettings settings = v.Settings();
  std::tie(view.OutputWidth, view.OutputHeight) = image::OutputSize(img.Width, img.Height, settings);
  view.OutputFormat = image::OutputFormat(settings.Format, img.ContentType, encodable);
  std::string storedName = image::StoredName(img.Path);
  // Variants share the image's public path and differ in the query, for example "?v=" followed by
  // the variant's name.
  view.URL = image::PublicPath(storedName) + "?v=" + v.Name;
  // Without a current file, Generated and Size keep their defaults.
  if (const image::VariantFile* f = currentFile(files, v)) {
    view.Generated = true;
    view.Size = f->Size;
  }
  return view;
}

std::vector<ImageVariantView> viewsOf(const std::vector<image::Variant>& variants,
                                      const std::map<std::string, image::VariantFile>& files,
                                      const std::vector<image::VariantFormat>& encodable, const image::Image& img) {
  std::vector<ImageVariantView> out;
  out.reserve(variants.size());
  for (const auto& v : variants) out.push_back(viewOf(files, encodable, v, img));
  return out;
}

// Reduces an error to one of three fixed words for the result and the event; whatever is not
// recognised becomes "failed".
std::string generationCause(const errors::Error& err) {
  if (errors::Is(err, image::ErrSourceTooLarge)) return "too_large";
  if (errors::Is(err, image::ErrSourceNotReadable)) return "unsupported_format";
  return "failed";
}

}  // namespace

ImageVariantList ListImageVariantsUseCase::List(const Context& ctx, uint32_t imageID) {
  image::Image img = images_->Get(ctx, imageID);
  // Answered before variants or files are read.
  if (img.ContentType == kSVG) return ImageVariantList{"svg", {}};
  std::vector<image::Variant> variants = enabledVariants(ctx, *variants_);
  auto files = currentFiles(ctx, *files_, image::StoredName(img.Path));
  return ImageVariantList{"", viewsOf(variants, files, renderer_->EncodableFormats(), img)};
}

ImageVariantView GenerateImageVariantUseCase::Generate(const Context& ctx, uint32_t imageID, std::string_view name) {
  image::Image img = images_->Get(ctx, imageID);
  image::Variant v = variants_->Get(ctx, name);
  // A disabled variant is reported as if it did not exist. The name is compared again so that a
  // lookup that matches more loosely than exact spelling is not accepted.
  if (!v.Enabled || v.Name != name) throw image::ErrVariantNotFound;
  if (img.ContentType == kSVG) throw image::ErrNoVariantsForFormat;
  std::string storedName = image::StoredName(img.Path);
  generator_->Generate(ctx, storedName, v);
  // Read after generating, so the view shows the new file and its size.
  auto files = currentFiles(ctx, *files_, storedName);
  return viewOf(files, renderer_->EncodableFormats(), v, img);
}

// One variant's failure does not stop the others: it is counted with its cause and the loop goes
// on. Variants that already have a current file are skipped and appear in neither count.
GenerateAllResult GenerateAllImageVariantsUseCase::Generate(const Context& ctx, uint32_t imageID) {
  image::Image img = images_->Get(ctx, imageID);
  if (img.ContentType == kSVG) throw image::ErrNoVariantsForFormat;
  std::string storedName = image::StoredName(img.Path);
  std::vector<image::Variant> variants = enabledVariants(ctx, *variants_);
  auto files = currentFiles(ctx, *files_, storedName);
  GenerateAllResult result;
  errors::Error first;
  for (const auto& v : variants) {
    if (currentFile(files, v)) continue;
    try {
      generator_->Generate(ctx, storedName, v);
      result.Generated += 1;
    } catch (const std::exception& e) {
      errors::Error err = errors::From(e);
      result.Failed += 1;
      result.Failures.push_back({v.Name, generationCause(err)});
      // Kept for the event's failure reason, where the earliest error stands for the rest.
      if (!first) first = err;
    }
  }
  // What was generated stays generated: it is recorded even if the client
  // has left meanwhile.
  const Context committed = domain::transaction::AfterCommit(ctx);
  // The map from before the loop lacks the new files, so it is replaced before the views are
  // built.
  files = currentFiles(committed, *files_, storedName);
  result.Items = viewsOf(variants, files, renderer_->EncodableFormats(), img);
  // With every variant already current there was nothing to do, and no event is written.
  if (result.Generated == 0 && result.Failed == 0) return result;

  audit::Event event = audit::NewEvent("media.variant_generate_all", audit::CategoryMedia);
  event.Target = audit::NewTarget("image", std::to_string(img.ID), img.Filename);
  event.Params["generated"] = result.Generated;
  event.Params["failed"] = result.Failed;
  platform::json::Array causes;
  for (const auto& f : result.Failures) {
    // Lists each cause once: three failures with "too_large" and one with "failed" give two
    // causes, while the failed count says 4.
    if (std::find(causes.begin(), causes.end(), platform::json::Value(f.Cause)) == causes.end()) {
      causes.push_back(f.Cause);
    }
  }
  event.Params["causes"] = std::move(causes);
  // A partial success, say 2 generated and 1 failed, is not marked as failed. Here at least one
  // failure is certain because of the early return above, so first is set.
  if (result.Generated == 0) {
    // Recorded directly: a first failure that is otherwise quiet still
    // explains why nothing was generated.
    event.Outcome = audit::OutcomeFailed;
    event.FailureReason = reasonFor(first);
  }
  recorder_->Record(ctx, std::move(event));
  return result;
}

GenerateVariantsOnUploadUseCase::GenerateVariantsOnUploadUseCase(std::shared_ptr<image::VariantRepository> variants,
                                                                 std::shared_ptr<ServeVariantUseCase> generator,
                                                                 Logger logger)
    : variants_(std::move(variants)), generator_(std::move(generator)), logger_(std::move(logger)) {
  // The error paths below call logger_ unchecked, so an empty one is replaced here.
  if (!logger_) logger_ = [](std::string_view line) { platform::log::Println(line); };
}

// Failures end in the log and not with the caller, so an upload does not fail because of its
// variants.
void GenerateVariantsOnUploadUseCase::Generate(const Context& ctx, const image::Image& img) {
  if (img.ContentType == kSVG) return;
  std::vector<image::Variant> variants;
  try {
    variants = enabledVariants(ctx, *variants_);
  } catch (const std::exception& e) {
    logger_("listing variants to generate on upload failed: image=" + std::to_string(img.ID) + ": " +
            errors::From(e).what());
    // Without the list there is nothing to generate.
    return;
  }
  std::string storedName = image::StoredName(img.Path);
  for (const auto& v : variants) {
    // The variant must be enabled and also marked for generation on upload; the rest wait until
    // they are requested.
    if (!v.GenerateOnUpload) continue;
    // The try sits inside the loop so that a failure costs that variant alone.
    try {
      generator_->Generate(ctx, storedName, v);
    } catch (const std::exception& e) {
      logger_("generating variant on upload failed: variant=" + v.Name + " image=" + std::to_string(img.ID) + ": " +
              errors::From(e).what());
    }
  }
}

}  // namespace kestrune::infrastructure::useCases
