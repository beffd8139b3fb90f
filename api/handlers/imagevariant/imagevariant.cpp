/*
 * Decodes the JSON bodies of the image variant routes into request records, checks them, hands the
 * values to the use cases and writes the results back as JSON. A refused body or field is answered
 * on the spot with plain text and the use case is not called. Errors thrown by a use case mostly
 * pass straight through the handler to the guard around the routes, which turns them into a status
 * by way of writeError. All routes share one const Handler, so a request keeps its state in locals
 * alone.
 */
#include "api/handlers/imagevariant/imagevariant.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "re2/re2.h"

namespace kestrune::api::handlers::imagevariant {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace middleware = api::middleware;
namespace image = domain::image;

namespace {

constexpr std::string_view kNameMessage = "Use lowercase letters, numbers and dashes, 2 to 32 characters.";
constexpr std::string_view kSizeMessage = "Width and height must be between 1 and 8000, and one of them is required.";
constexpr std::string_view kFitMessage = "Fit must be cover, contain or inside.";
constexpr std::string_view kQualityMessage = "Quality must be between 1 and 100.";
constexpr std::string_view kInvalidVariant = "The variant is not valid.";
constexpr std::string_view kVariantNotFound = "Variant not found";
constexpr std::string_view kImageNotFound = "Image not found";
constexpr std::string_view kScopeMessage = "Scope must be all, unused, variant or image.";
constexpr std::string_view kTargetMessage = "A variant name or an image id is required for this scope.";

// Request records. Each check mirrors the shared validator's rule for the
// field; the first refused field, in declaration order, picks the message.
struct definitionRequest {
  // An empty optional means that side was not given, which differs from 0: width 800 alone passes
  // the size check, while width 800 with height 0 is refused.
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::string Fit;
  std::string Format;
  std::optional<int64_t> Quality;
  // Both flags stay optional all the way into the use case, so it can tell a missing flag from an
  // explicit false.
  std::optional<bool> GenerateOnUpload;
  std::optional<bool> Enabled;

  // Reads from an object the caller has already opened, so another record can read its own fields
  // from the same one.
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("width", Width);
    o.Field("height", Height);
    o.Field("fit", Fit);
    o.Field("format", Format);
    o.Field("quality", Quality);
    o.Field("generate_on_upload", GenerateOnUpload);
    o.Field("enabled", Enabled);
  }

  // Filled by position. Width and height have the same type, so swapping them would still compile.
  // The two flags are not part of the command and travel as separate arguments.
  useCases::VariantDefinitionCommand command() const { return {Width, Height, Fit, Format, Quality}; }

  // The message of the first refused field, or nothing.
  std::optional<std::string> refusal(const std::vector<std::string>& encodable) const {
    // A missing side counts as valid here, which is why the test below also has to refuse a body
    // with neither side. Both bounds are inclusive: 8000 passes, 8001 does not.
    auto side = [](const std::optional<int64_t>& v) { return !v || (*v >= 1 && *v <= 8000); };
    if ((!Width && !Height) || !side(Width) || !side(Height)) return std::string(kSizeMessage);
    // An empty fit is not refused; it goes on to the use case as an empty string. The same holds
    // for an empty format below.
    if (!Fit.empty() && Fit != "cover" && Fit != "contain" && Fit != "inside") return std::string(kFitMessage);
    // The accepted names are fixed, and the encodable list only shapes the message. A format named
    // here passes even if that list lacks it; ErrVariantFormatNotEncodable from the use case is
    // then answered with the same text by writeError.
    if (!Format.empty() && Format != "original" && Format != "jpeg" && Format != "png" && Format != "webp") {
      return formatMessage(encodable);
    }
    if (Quality && (*Quality < 1 || *Quality > 100)) return std::string(kQualityMessage);
    return std::nullopt;
  }
};

struct createRequest {
  std::string Name;
  definitionRequest Definition;
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("name", Name);
    // Uses the same object as the name, so the definition's fields lie beside "name" in the body
    // and not in a nested object.
    Definition.ReadJSON(o);
  }
};

struct enabledRequest {
  // Optional so that a body without the field can be refused instead of being read as false and
  // disabling the preset.
  std::optional<bool> Enabled;
  void ReadJSON(pkg::decode::Object& o) { o.Field("enabled", Enabled); }
};

struct cachePurgeRequest {
  std::string Scope;
  std::string Variant;
  // Wider than the 32-bit id the use case takes, so a negative or too large number survives
  // decoding and can be refused by the handler.
  std::optional<int64_t> ImageID;
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("scope", Scope);
    o.Field("variant", Variant);
    o.Field("image_id", ImageID);
  }
};

bool validName(const std::string& name) {
  // Compiled once, on the first call, and then shared by all requests; matching does not change
  // the pattern. FullMatch needs the whole name to fit, so a valid part inside a longer name is
  // not enough.
  static const RE2 pattern{std::string(image::VariantNamePattern)};
  return RE2::FullMatch(name, pattern);
}

// Writes only the fields, without opening or closing the object. The caller must have begun one,
// and can add fields of its own before ending it, as the update answer does.
void writeVariantFields(json::Writer& w, const useCases::VariantSummary& s) {
  const image::Variant& v = s.Variant;
  w.Field("name", v.Name);
  w.Field("width", v.Width);
  w.Field("height", v.Height);
  w.Field("fit", v.Fit);
  w.Field("format", v.Format);
  w.Field("quality", v.Quality);
  w.Field("generate_on_upload", v.GenerateOnUpload);
  w.Field("enabled", v.Enabled);
  w.Field("generated_files", s.GeneratedFiles);
  w.Field("cache_size", s.CacheSize);
  w.Field("created_at", v.CreatedAt);
  w.Field("updated_at", v.UpdatedAt);
}

struct variantResponse {
  // A reference, not a copy: the summary must stay alive until the JSON is written, so handlers
  // keep the use case's result in a local first.
  const useCases::VariantSummary& Summary;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeVariantFields(w, Summary);
    w.EndObject();
  }
};

struct listResponse {
  const std::vector<useCases::VariantSummary>& Items;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    // The array is opened even for no items, so an empty list is sent as "items": [] and the key
    // is never left out.
    w.BeginArray();
    for (const auto& s : Items) variantResponse{s}.WriteJSON(w);
    w.EndArray();
    w.EndObject();
  }
};

struct updatedVariantResponse {
  const useCases::UpdatedVariant& Updated;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeVariantFields(w, Updated.Summary);
    // Placed in the same object as the variant's fields, so an update answers with the shape of a
    // single variant plus this count.
    w.Field("purged_files", Updated.PurgedFiles);
    w.EndObject();
  }
};

struct purgeResponse {
  // Held by value, unlike the other response records, so it does not depend on the caller's local.
  useCases::PurgeCounts Counts;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("purged_files", Counts.Files);
    w.Field("purged_bytes", Counts.Bytes);
    w.EndObject();
  }
};

struct cacheResponse {
  const useCases::VariantCacheStats& Stats;
  // Nested parts are written by hand: each needs its key first, and each begin its matching end,
  // or the document comes out malformed. The two lists keep the order the use case gave them.
  void WriteJSON(json::Writer& w) const {
    const auto& s = Stats;
    w.BeginObject();
    w.Field("generated_files", s.GeneratedFiles);
    w.Field("disk_used", s.DiskUsed);
    w.Field("variants_defined", s.VariantsDefined);
    w.Field("variants_enabled", s.VariantsEnabled);
    w.Field("variants_disabled", s.VariantsDisabled);
    w.Field("rejected_requests", s.RejectedRequests);
    w.Field("rejected_window_days", s.RejectedWindowDays);
    w.Key("unused");
    w.BeginObject();
    w.Field("files", s.Unused.Files);
    w.Field("bytes", s.Unused.Bytes);
    w.Field("days", s.Unused.Days);
    w.EndObject();
    w.Key("by_variant");
    w.BeginArray();
    for (const auto& e : s.ByVariant) {
      w.BeginObject();
      w.Field("name", e.Name);
      w.Field("enabled", e.Enabled);
      w.Field("files", e.Files);
      w.Field("bytes", e.Bytes);
      w.EndObject();
    }
    w.EndArray();
    w.Key("top_images");
    w.BeginArray();
    for (const auto& i : s.TopImages) {
      w.BeginObject();
      w.Field("id", i.ID);
      w.Field("filename", i.Filename);
      w.Field("url", i.URL);
      w.Field("files", i.Files);
      w.Field("bytes", i.Bytes);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
};

struct cachePurgeResponse {
  const useCases::CachePurgeResult& Result;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("scope", Result.Scope);
    w.Field("purged_files", Result.PurgedFiles);
    w.Field("purged_bytes", Result.PurgedBytes);
    // Files that could not be removed are reported as a count inside a 200 answer, so a client has
    // to read this field to notice a partial purge.
    w.Field("failed_files", Result.FailedFiles);
    w.EndObject();
  }
};

template <typename T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  response::WriteJSONOrInternalError(w, status, value);
}

// Preset and purge bodies are a handful of small fields.
constexpr int64_t kMaxBody = int64_t{64} << 10;

// Decodes the body: false (and 400, or 413 past the cap, written) when it
// does not fit the record.
template <typename T>
bool decodeBody(http::ResponseWriter& w, http::Request& r, T& record) {
  // The cap has to be set before the body is read. It is 64 << 10 = 65536 bytes.
  r.MaxBytes(kMaxBody);
  if (pkg::decode::JSONBody(r, record)) return true;
  pkg::decode::WriteBodyFailure(w, r);
  return false;
}

}  // namespace

std::string formatMessage(const std::vector<std::string>& encodable) {
  std::string list;
  for (size_t i = 0; i < encodable.size(); ++i) {
    // For four entries, the second and third are preceded by a comma and the last (i = 3, i + 1 =
    // 4) by "or". Two entries give "a or b", and a single one gets no separator.
    if (i > 0) list += i + 1 == encodable.size() ? " or " : ", ";
    list += encodable[i];
  }
  return "Format must be " + list + ".";
}

// The first matching branch answers, so the specific refusals are tested before the general
// invalid variant. An error that matches none gets a fixed 500 text, and its own message is not
// sent to the client.
void Handler::writeError(http::ResponseWriter& w, std::string_view name, const errors::Error& err) const {
  if (errors::Is(err, image::ErrVariantNotFound)) {
    http::Error(w, kVariantNotFound, 404);
  } else if (errors::Is(err, image::ErrVariantExists)) {
    http::Error(w, "A variant named \u201c" + std::string(name) + "\u201d already exists. Choose another name.", 409);
  } else if (errors::Is(err, image::ErrVariantFormatNotEncodable)) {
    http::Error(w, formatMessage(encodable), 422);
  } else if (errors::Is(err, image::ErrInvalidVariant)) {
    http::Error(w, kInvalidVariant, 422);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  const std::vector<useCases::VariantSummary> items = list->List(r.Context());
  writeJSON(w, 200, listResponse{items});
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  createRequest req;
  if (!decodeBody(w, r, req)) return;
  // The definition is checked only once the name has passed, so a body with a bad name and a width
  // of 9000 is answered with the name message alone.
  std::optional<std::string> refused =
      validName(req.Name) ? req.Definition.refusal(encodable) : std::string(kNameMessage);
  if (refused) {
    http::Error(w, *refused, 422);
    return;
  }
  // Declared before the try block so that the answer is written outside it: the catch covers the
  // use case call and nothing else.
  useCases::VariantSummary created;
  try {
    created = create->Create(r.Context(), req.Name, req.Definition.command(), req.Definition.GenerateOnUpload,
                             req.Definition.Enabled);
  } catch (const errors::Error& err) {
    // Only a new name can be taken, and the answer names it: the family's
    // guard answers the rest.
    if (!errors::Is(err, image::ErrVariantExists)) throw;
    writeError(w, req.Name, err);
    return;
  }
  writeJSON(w, 201, variantResponse{created});
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) const {
  // The name comes from the path and the body record has no name field, so an update cannot rename
  // a preset. A name that matches no variant is left to the use case's error, answered with 404.
  std::string name = http::URLParam(r, "name");
  definitionRequest req;
  if (!decodeBody(w, r, req)) return;
  if (auto refused = req.refusal(encodable)) {
    http::Error(w, *refused, 422);
    return;
  }
  const useCases::UpdatedVariant updated =
      update->Update(r.Context(), name, req.command(), req.GenerateOnUpload, req.Enabled);
  writeJSON(w, 200, updatedVariantResponse{updated});
}

void Handler::SetEnabled(http::ResponseWriter& w, http::Request& r) const {
  std::string name = http::URLParam(r, "name");
  enabledRequest req;
  if (!decodeBody(w, r, req)) return;
  // The dereference below relies on this check. An explicit false passes it, since the test is for
  // a missing value and not for the flag itself.
  if (!req.Enabled) {
    http::Error(w, kInvalidVariant, 422);
    return;
  }
  const useCases::VariantSummary summary = setEnabled->SetEnabled(r.Context(), name, *req.Enabled);
  writeJSON(w, 200, variantResponse{summary});
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  std::string name = http::URLParam(r, "name");
  remove->Delete(r.Context(), name);
  // Written only after the use case has returned, so that a thrown error can still get its own
  // status from the guard.
  w.WriteHeader(204);
}

void Handler::Purge(http::ResponseWriter& w, http::Request& r) const {
  std::string name = http::URLParam(r, "name");
  const useCases::PurgeCounts counts = purge->Purge(r.Context(), name);
  writeJSON(w, 200, purgeResponse{counts});
}

void Handler::CacheStats(http::ResponseWriter& w, http::Request& r) const {
  const useCases::VariantCacheStats stats = cacheStats->Get(r.Context());
  writeJSON(w, 200, cacheResponse{stats});
}

void Handler::PurgeCache(http::ResponseWriter& w, http::Request& r) const {
  cachePurgeRequest req;
  if (!decodeBody(w, r, req)) return;
  // A target sent with another scope is ignored, also when it is invalid.
  if (req.Scope != "variant") req.Variant.clear();
  // For example, scope "all" with image_id -5 is accepted: the id is dropped here and the target
  // check below never sees it.
  if (req.Scope != "image") req.ImageID.reset();
  if (req.Scope != "all" && req.Scope != "unused" && req.Scope != "variant" && req.Scope != "image") {
    http::Error(w, kScopeMessage, 422);
    return;
  }
  // 4294967295 is the largest uint32_t. Without the upper bound, an id of 4294967296 would turn
  // into 0 in the cast below.
  bool targetMissing = (req.Scope == "variant" && req.Variant.empty()) ||
                       (req.Scope == "image" && (!req.ImageID || *req.ImageID <= 0 || *req.ImageID > 4294967295));
  if (targetMissing) {
    http::Error(w, kTargetMessage, 422);
    return;
  }
  // Scopes without a target pass an empty variant name and image id 0. The cast loses nothing,
  // because an id that got this far is between 1 and the 32-bit maximum.
  const useCases::CachePurgeResult result =
      purgeCache->Purge(r.Context(), req.Scope, req.Variant, static_cast<uint32_t>(req.ImageID.value_or(0)));
  writeJSON(w, 200, cachePurgeResponse{result});
}

http::Router NewImageVariantRouter(const ImageVariantRoutes& uc, const std::vector<std::string>& trustedProxies) {
  // The handler is copied into shared ownership, which the error writers below hold as well, so
  // they do not depend on the caller's routes record staying alive.
  auto h = std::make_shared<const Handler>(uc.handler);
  // Captures by reference, so this helper may be used only while the router is being built.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };
  // The variant routes answer by the variant table; the cache purge, which
  // may name an image, knows a missing image first.
  auto writeVariantError = [h](http::ResponseWriter& w, const errors::Error& err) { h->writeError(w, "", err); };
  // writeError has no branch for a missing image and would answer 500, so that case is taken out
  // first and everything else falls through to the shared table.
  auto writeCachePurgeError = [h](http::ResponseWriter& w, const errors::Error& err) {
    if (errors::Is(err, image::ErrImageNotFound)) {
      http::Error(w, kImageNotFound, 404);
      return;
    }
    h->writeError(w, "", err);
  };

  http::Router r;
  // These steps apply to all the routes below; the permission check is added route by route, since
  // the keys differ.
  r.Use({response::Guard(writeVariantError), pkg::authtoken::Verifier(uc.Token),
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
         pkg::authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  // Listing asks for a media permission, reading the cache figures for settings.view, and each
  // route that changes or purges something for settings.edit_general.
  r.With({require("media.view")}).Get("/", http::BindMethod(h, &Handler::List));
  r.With({require("settings.edit_general")}).Post("/", http::BindMethod(h, &Handler::Create));
  r.With({require("settings.view")}).Get("/cache", http::BindMethod(h, &Handler::CacheStats));
  r.With({require("settings.edit_general")})
      .Post("/cache/purge", response::Guarded(writeCachePurgeError, http::BindMethod(h, &Handler::PurgeCache)));
  r.With({require("settings.edit_general")}).Put("/{name}", http::BindMethod(h, &Handler::Update));
  r.With({require("settings.edit_general")}).Patch("/{name}", http::BindMethod(h, &Handler::SetEnabled));
  r.With({require("settings.edit_general")}).Delete("/{name}", http::BindMethod(h, &Handler::Delete));
  r.With({require("settings.edit_general")}).Post("/{name}/purge", http::BindMethod(h, &Handler::Purge));
  return r;
}

}  // namespace kestrune::api::handlers::imagevariant
