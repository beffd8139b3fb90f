// The variants of one image: which enabled presets it has and whether their
// files are current, rendering them ahead of time and removing one cached
// file. Session only (the router's variant group refuses API keys).
#include "api/handlers/media/media.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::media {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace image = domain::image;

namespace {

constexpr std::string_view kVariantNotFound = "Variant not found";
constexpr std::string_view kNoVariantsForFormat = "Variants aren't generated for this format.";
constexpr std::string_view kSourceTooLarge = "The source image is too large to generate this variant.";
constexpr std::string_view kSourceNotReadable = "The source image can't be read, so this variant can't be generated.";
constexpr std::string_view kImageNotFound = "Image not found";

// One variant as JSON, used alone by GenerateVariant and as a list element by writeItems, so a
// change here alters both shapes. View is a reference and has to outlive the write.
struct imageVariantResponse {
  const useCases::ImageVariantView& View;
  void WriteJSON(json::Writer& w) const {
    const image::Variant& v = View.Variant;
    w.BeginObject();
    w.Field("name", v.Name);
    w.Field("width", v.Width);
    w.Field("height", v.Height);
    w.Field("fit", v.Fit);
    w.Field("format", v.Format);
    // The dimensions and format above come from the Variant inside the view, these from the view
    // itself. They are sent separately because the two sets can differ.
    w.Field("output_width", View.OutputWidth);
    w.Field("output_height", View.OutputHeight);
    w.Field("output_format", View.OutputFormat);
    w.Field("generated", View.Generated);
    // Without a generated file an empty optional is passed instead of a number, so a client can't
    // take the value for a real file of 0 bytes.
    w.Field("size", View.Generated ? std::optional<int64_t>(View.Size) : std::nullopt);
    w.Field("url", View.URL);
    w.EndObject();
  }
};

// Writes a key and its array into an object the caller has already opened and will close, so it
// can't be used on its own. An empty vector still gives an "items" array, with nothing in it.
void writeItems(json::Writer& w, const std::vector<useCases::ImageVariantView>& items) {
  w.Key("items");
  w.BeginArray();
  for (const auto& v : items) imageVariantResponse{v}.WriteJSON(w);
  w.EndArray();
}

struct imageVariantListResponse {
  const useCases::ImageVariantList& List;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    // The empty string stands for "no reason given" on the use case's side. It becomes an empty
    // optional here, so clients test for a value and not for empty text.
    w.Field("unsupported", List.Unsupported.empty() ? std::nullopt : std::optional<std::string>(List.Unsupported));
    writeItems(w, List.Items);
    w.EndObject();
  }
};

struct generateAllResponse {
  const useCases::GenerateAllResult& Result;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    // Both counts are taken from the result as they are, not worked out from the lengths of
    // Failures or Items.
    w.Field("generated", Result.Generated);
    w.Field("failed", Result.Failed);
    w.Key("failures");
    w.BeginArray();
    for (const auto& f : Result.Failures) {
      w.BeginObject();
      w.Field("name", f.Name);
      w.Field("cause", f.Cause);
      w.EndObject();
    }
    w.EndArray();
    writeItems(w, Result.Items);
    w.EndObject();
  }
};

// Keeps its counts by value, unlike the other responses here, so it doesn't depend on the lifetime
// of the caller's object.
struct variantPurgeResponse {
  useCases::PurgeCounts Counts;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("purged_files", Counts.Files);
    w.Field("purged_bytes", Counts.Bytes);
    w.EndObject();
  }
};

}  // namespace

// Maps the image errors to fixed texts. A missing image and a missing variant are both 404 and
// differ only in the text. An unsupported format is 422, while a source that is too large is 413
// and one that can't be read is 415. Other errors get the general 500 text.
void writeImageVariantError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, image::ErrVariantNotFound)) {
    http::Error(w, kVariantNotFound, 404);
  } else if (errors::Is(err, image::ErrNoVariantsForFormat)) {
    http::Error(w, kNoVariantsForFormat, 422);
  } else if (errors::Is(err, image::ErrSourceTooLarge)) {
    http::Error(w, kSourceTooLarge, 413);
  } else if (errors::Is(err, image::ErrSourceNotReadable)) {
    http::Error(w, kSourceNotReadable, 415);
  } else if (errors::Is(err, image::ErrImageNotFound)) {
    http::Error(w, kImageNotFound, 404);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

// Like the three handlers after it, this one catches nothing: an error thrown by the use case
// leaves the handler before a success answer has been started, so an error answer can still be
// written.
void Handler::ListVariants(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  const useCases::ImageVariantList list = ListVariantsUseCase->List(r.Context(), id);
  response::WriteJSONOrInternalError(w, 200, imageVariantListResponse{list});
}

void Handler::GenerateAllVariants(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  const useCases::GenerateAllResult result = GenerateAllUseCase->Generate(r.Context(), id);
  // Variants that could not be rendered are part of a 200 answer, under "failed" and "failures".
  // Only an error that stops the whole call takes the error path.
  response::WriteJSONOrInternalError(w, 200, generateAllResponse{result});
}

void Handler::GenerateVariant(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  const useCases::ImageVariantView view = GenerateVariantUseCase->Generate(r.Context(), id, http::URLParam(r, "name"));
  response::WriteJSONOrInternalError(w, 200, imageVariantResponse{view});
}

void Handler::PurgeVariant(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  // The counts are what the client gets back, which is why this answers 200 with a body and not
  // 204.
  const useCases::PurgeCounts counts = PurgeVariantUseCase->Purge(r.Context(), id, http::URLParam(r, "name"));
  response::WriteJSONOrInternalError(w, 200, variantPurgeResponse{counts});
}

}  // namespace kestrune::api::handlers::media
