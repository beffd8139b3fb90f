// The library routes of /v1/media: list, get, rename, usage, delete and
// merge.
#include <algorithm>

#include "api/handlers/media/media.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/listquery/listquery.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::api::handlers::media {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace image = domain::image;

namespace {

constexpr std::string_view kImageNotFound = "Image not found";
// Sent both when parseListQuery refuses the query and when the store does, so a client sees one
// answer for either.
constexpr std::string_view kInvalidQuery = "The media query is invalid.";
// Shared in the same way by the empty-name check in Rename and by writeRenameError.
constexpr std::string_view kEnterFilename = "Enter a filename.";
constexpr std::string_view kInvalidMerge = "Choose an image to keep and at least one other image to merge into it.";
constexpr std::string_view kMergeChanged = "Some of the images to merge changed. Refresh and try again.";

// Refers to the page without copying it; List keeps the page in a local until the answer is
// written.
struct listResponse {
  const useCases::MediaPage& Page;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& item : Page.Items) mediaItemResponse{item}.WriteJSON(w);
    w.EndArray();
    w.Field("total", Page.Total);
    w.Field("page", Page.Page);
    w.Field("size", Page.Size);
    w.Key("counts");
    w.BeginObject();
    w.Field("all", Page.Counts.All);
    w.Field("unused", Page.Counts.Unused);
    w.Field("duplicates", Page.Counts.Duplicates);
    w.EndObject();
    w.EndObject();
  }
};

// One place where an image is used. Details that do not apply are left out of the object instead
// of being written as null, so clients must test for the key.
struct usageResponse {
  const useCases::MediaUsage& U;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("type", U.Type);
    w.Field("id", static_cast<uint64_t>(U.ID));
    if (!U.Title.empty()) w.Field("title", U.Title);
    // Tests whether the value is set, not what it is: an unpublished item still writes false, and
    // only an unset one drops the key.
    if (U.Published) w.Field("published", *U.Published);
    w.Key("fields");
    w.BeginArray();
    for (const auto& f : U.Fields) w.String(f);
    w.EndArray();
    if (U.StoryID) w.Field("story_id", static_cast<uint64_t>(*U.StoryID));
    if (U.Lang) w.Field("lang", *U.Lang);
    if (!U.ContentTypeKey.empty()) w.Field("content_type_key", U.ContentTypeKey);
    if (!U.ContentTypeName.empty()) w.Field("content_type_name", U.ContentTypeName);
    if (U.FirstField) {
      w.Key("first_field");
      w.BeginObject();
      w.Field("key", U.FirstField->Key);
      w.Field("type", U.FirstField->Type);
      w.Key("value");
      // A first field without a value keeps its key and type and gets null, whereas no first field
      // at all drops the whole object.
      U.FirstField->Value ? w.Write(*U.FirstField->Value) : w.Null();
      w.EndObject();
    }
    w.EndObject();
  }
};

// Writes a bare array, so an image with no uses gives [].
struct usageListResponse {
  const std::vector<useCases::MediaUsage>& Items;
  void WriteJSON(json::Writer& w) const {
    w.BeginArray();
    for (const auto& u : Items) usageResponse{u}.WriteJSON(w);
    w.EndArray();
  }
};

// Both fields are optional so that Valid can tell a missing one from one that was sent.
struct MergeRequest {
  std::optional<uint32_t> KeepID;
  std::optional<std::vector<uint32_t>> MergeIDs;
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("keep_id", KeepID);
    o.Field("merge_ids", MergeIDs);
  }
  // Requires a non-zero image to keep and a non-empty list without zeros: keep 5 with [7, 9]
  // passes, keep 5 with [] or [7, 0] does not. Repeated IDs, or the kept ID inside the list, are
  // not looked at here and reach the use case.
  bool Valid() const {
    if (!KeepID || *KeepID == 0 || !MergeIDs || MergeIDs->empty()) return false;
    return std::find(MergeIDs->begin(), MergeIDs->end(), 0u) == MergeIDs->end();
  }
};

struct mergeResponse {
  const useCases::MergeMediaResult& R;
  // The entries count stays out: the answer speaks of pages, not records.
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("articles_updated", R.ArticlesUpdated);
    w.Field("sites_updated", R.SitesUpdated);
    w.Field("authors_updated", R.AuthorsUpdated);
    w.Field("merged", R.Merged);
    w.EndObject();
  }
};

}  // namespace

// A copy that is gone or differs conflicts with what the client last saw, hence 409 and the advice
// to refresh; 404 is kept for ErrImageNotFound. The tests run in order, so an error matching both
// kinds gets the 409.
void writeMergeError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, image::ErrInvalidMergeRequest)) {
    http::Error(w, kInvalidMerge, 400);
  } else if (errors::Is(err, image::ErrMergedCopyGone) || errors::Is(err, image::ErrMergedCopyDiffers)) {
    http::Error(w, kMergeChanged, 409);
  } else if (errors::Is(err, image::ErrImageNotFound)) {
    http::Error(w, kImageNotFound, 404);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

namespace {

// A missing filename leaves the string empty, so Rename treats it like an empty one.
struct RenameRequest {
  std::string Filename;
  void ReadJSON(pkg::decode::Object& o) { o.Field("filename", Filename); }
};

// Nothing when the query is out of bounds.
std::optional<image::ListQuery> parseListQuery(const http::Request& r) {
  platform::url::Values q;
  try {
    q = platform::url::ParseQuery(r.RawQuery);
  } catch (const errors::Error&) {
    // A query string that cannot be parsed counts as an invalid query and does not reach the
    // route's guard as an error.
    return std::nullopt;
  }
  // Starts from the defaults; filter, sort and variants replace theirs only when the key is
  // present.
  image::ListQuery query = image::NewListQuery();
  query.Search = q.Get("q");
  // Lowercased so that the case of the hash does not matter: AB12 is searched as ab12.
  query.Hash = platform::text::ToLower(q.Get("hash"));
  // An empty "filter=" does replace the default, and judging the value is left to the store.
  if (q.Has("filter")) query.Filter = q.Get("filter");
  if (q.Has("sort")) query.Sort = q.Get("sort");
  if (q.Has("variants")) {
    query.Variants = q.Get("variants");
    // Unlike filter and sort, a variants key with an empty value is refused here; leaving the key
    // out keeps the default.
    if (query.Variants.empty()) return std::nullopt;
  }
  auto page = pkg::listquery::IntQueryParam(q, "page", 1);
  auto size = pkg::listquery::IntQueryParam(q, "size", 25);
  // The upper bound is checked before the cast to int below: with a 32-bit int, page 2147483648
  // would not fit and is refused, as is page 0. A missing page counts as 1 and a missing size as
  // 25.
  if (!page || !size || *page < 1 || *page > std::numeric_limits<int>::max() || !pkg::listquery::IsPageSize(*size)) {
    return std::nullopt;
  }
  query.Page = static_cast<int>(*page);
  query.Size = static_cast<int>(*size);
  return query;
}

}  // namespace

void writeImageError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, image::ErrImageNotFound)) {
    http::Error(w, kImageNotFound, 404);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

void writeMediaListError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, image::ErrInvalidMediaQuery)) {
    http::Error(w, kInvalidQuery, 400);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

// Handles only the refused name itself and passes everything else on, so an unknown image still
// gives 404.
void writeRenameError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, image::ErrInvalidFilename)) {
    http::Error(w, kEnterFilename, 400);
  } else {
    writeImageError(w, err);
  }
}

// Called once the image has been stored or renamed, so a 500 from here does not mean that the
// change was undone.
void Handler::writeItem(http::ResponseWriter& w, http::Request& r, const image::Image& img, int status) const {
  // Declared outside the try block because the response refers to it afterwards.
  useCases::MediaItem item;
  try {
    item = ListUseCase->Describe(r.Context(), img);
  } catch (const std::exception&) {
    // The image was stored or changed: a description that fails is the
    // server's fault, whatever the route's table would make of it.
    http::Error(w, response::InternalError, 500);
    return;
  }
  response::WriteJSONOrInternalError(w, status, mediaItemResponse{item});
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  std::optional<image::ListQuery> query = parseListQuery(r);
  if (!query) {
    http::Error(w, kInvalidQuery, 400);
    return;
  }
  const useCases::MediaPage page = ListUseCase->List(r.Context(), *query);
  response::WriteJSONOrInternalError(w, 200, listResponse{page});
}

// Catches nothing: an error from the use case goes to the guard in front of the route, as in Usage
// and Delete.
void Handler::Get(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  const useCases::MediaItem item = ListUseCase->Get(r.Context(), id);
  response::WriteJSONOrInternalError(w, 200, mediaItemResponse{item});
}

void Handler::Rename(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  // The limit has to be set before JSONBody reads the body.
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  RenameRequest body;
  if (!pkg::decode::JSONBody(r, body)) {
    pkg::decode::WriteBodyFailure(w, r);
    return;
  }
  // Stops an empty name before the use case runs; other names are judged there and refused through
  // writeRenameError.
  if (body.Filename.empty()) {
    http::Error(w, kEnterFilename, 400);
    return;
  }
  const image::Image renamed = RenameUseCase->Rename(r.Context(), id, body.Filename);
  // Describes the image that the use case returned, so the answer carries the stored name and not
  // the one requested.
  writeItem(w, r, renamed, 200);
}

void Handler::Usage(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  const std::vector<useCases::MediaUsage> items = UsageUseCase->Usage(r.Context(), id);
  response::WriteJSONOrInternalError(w, 200, usageListResponse{items});
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  DeleteUseCase->Delete(r.Context(), id);
  // Reached only if Delete did not throw, so 204 is never sent for a failed deletion.
  w.WriteHeader(204);
}

void Handler::Merge(http::ResponseWriter& w, http::Request& r) const {
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  MergeRequest body;
  if (!pkg::decode::JSONBody(r, body) || !body.Valid()) {
    // An oversized body also fails JSONBody, so it is singled out here to get its own answer.
    // Malformed JSON and a request that fails Valid share the 400 text.
    if (r.BodyTooLarge()) {
      pkg::decode::WriteBodyFailure(w, r);
    } else {
      http::Error(w, kInvalidMerge, 400);
    }
    return;
  }
  // Valid has passed by now, so both optionals hold a value and may be dereferenced.
  const useCases::MergeMediaResult result = MergeUseCase->Merge(r.Context(), *body.KeepID, *body.MergeIDs);
  response::WriteJSONOrInternalError(w, 200, mergeResponse{result});
}

}  // namespace kestrune::api::handlers::media
