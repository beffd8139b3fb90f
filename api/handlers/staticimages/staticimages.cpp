/*
 * Serves stored images and their variants over HTTP. The path is reduced to one plain stored name,
 * then the variant use case decides between three answers: not modified, the original file, or a
 * variant with its own type and ETag. Originals are opened separately, and both kinds end in
 * serveContent, which supports ranges when the stream can seek and copies it straight through when
 * it cannot. Failures must be settled before that point, since the status cannot be changed once
 * content is being sent.
 */
#include "api/handlers/staticimages/staticimages.h"

#include <vector>

#include "internal/infrastructure/storage/storage.h"
#include "platform/http/content.h"
#include "platform/json/json.h"

namespace kestrune::api::handlers::staticimages {

namespace errors = platform::errors;
namespace json = platform::json;
namespace image = domain::image;

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kUnreadable = "Unable to read the file";
constexpr std::string_view kTooLarge = "The source image is too large to generate this variant.";
// Caches may keep the image but must ask again before reusing it, which is what makes the 304
// answer useful.
const std::string kCacheControl = "public, no-cache";
// An SVG opened directly is a document that can run scripts. This policy blocks scripts and
// outside loads and still permits inline styles.
const std::string kSVGPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// Random access over an opened stored file, for the content server's
// ranges and conditions.
class streamContent final : public http::Content {
 public:
  // Borrows the stream, which must outlive this object. The starting position at must be where the
  // stream really stands, or the first read would skip a seek it needs.
  streamContent(std::istream& in, int64_t size, int64_t at) : in_(in), size_(size), at_(at) {}
  int64_t Size() override { return size_; }
  size_t ReadAt(char* p, size_t n, int64_t offset) override {
    // A read that met the end leaves the stream in a failed state, and further reads would fail
    // until it is cleared.
    in_.clear();
    // A read that goes on where the last one ended does not seek: a seek
    // makes the object store's stream ask for the object again.
    if (offset != at_) {
      in_.seekg(offset);
      if (!in_) throw errors::New("seek failed");
    }
    in_.read(p, static_cast<std::streamsize>(n));
    // A short read at the end sets eof and fail but not bad, so it is not an error.
    if (in_.bad()) throw errors::New("read failed");
    // Counts what was really read: asking for 100 bytes at offset 0 of a 60-byte file leaves the
    // position at 60.
    at_ = offset + in_.gcount();
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
  int64_t size_;
  int64_t at_;  // where the stream stands
};

struct requestErrorBody {
  std::string_view error;
  std::string_view message;
  std::string detail;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("status", 400);
    w.Field("error", error);
    w.Field("message", message);
    w.Field("detail", detail);
    w.EndObject();
  }
};

void writeRequestError(http::ResponseWriter& w, const requestErrorBody& body) {
  std::string encoded;
  // Encoded before any header is set, so a failure can still become a clean 500.
  try {
    encoded = json::Marshal(body);
  } catch (const errors::Error&) {
    http::Error(w, kUnreadable, 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(400);
  (void)w.Write(encoded);
}

// Variant and parameter mistakes get a JSON body with details; the rest get plain text. Both kinds
// of missing content share the 404, and an unrecognised error becomes a 500 without its cause.
void writeServeError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, image::ErrUnknownVariant)) {
    writeRequestError(w, {"unknown_variant", "Unknown variant", image::VariantRequestDetail(err)});
  } else if (errors::Is(err, image::ErrUnsupportedParameter)) {
    writeRequestError(w, {"unsupported_parameter", "Unsupported parameter", image::VariantRequestDetail(err)});
  } else if (errors::Is(err, image::ErrStoredContentNotFound) || errors::Is(err, image::ErrImageNotFound)) {
    http::Error(w, kNotFound, 404);
  } else if (errors::Is(err, image::ErrSourceTooLarge)) {
    http::Error(w, kTooLarge, 413);
  } else {
    http::Error(w, kUnreadable, 500);
  }
}

http::ModTime modTimeOf(platform::timeutil::Time t) {
  // A zero time becomes an empty value, so an unknown date is not presented as a real one.
  if (t.IsZero()) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t.UnixNano())));
}

void serveContent(http::ResponseWriter& w, http::Request& r, std::string_view name, std::string_view type,
                  image::Blob& blob) {
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("Cache-Control", kCacheControl);
  if (type == "image/svg+xml") w.Header().Set("Content-Security-Policy", kSVGPolicy);
  std::istream& in = *blob.Content;
  // tellg gives -1 when the position is unavailable. Otherwise it is handed on as the starting
  // position, so a first read from there needs no seek.
  if (std::streamoff at = in.tellg(); at >= 0) {
    streamContent content(in, blob.Size, at);
    http::ServeContent(w, r, name, modTimeOf(blob.ModTime), content);
    return;
  }
  // A stream that cannot seek is copied as it comes.
  w.Header().Set("Content-Length", std::to_string(blob.Size));
  if (!blob.ModTime.IsZero()) w.Header().Set("Last-Modified", http::FormatHTTPTime(modTimeOf(blob.ModTime)));
  w.WriteHeader(200);
  // A HEAD answer carries the same headers, length included, but no body.
  if (r.Method == "HEAD") return;
  std::vector<char> buf(64 * 1024);
  // The last chunk is usually short, which makes read fail although bytes arrived; gcount keeps it
  // from being lost. 150,000 bytes go out as 65,536, 65,536 and 18,928, and the next read yields 0
  // and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    // Write returns an error when the client can no longer be reached, and copying the rest would
    // be pointless.
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
  }
}

}  // namespace

std::string_view servedContentType(std::string_view storedName) {
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "a.b/c" has none. The comparison is exact, so ".PNG" falls through to the general type.
  size_t slash = storedName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? storedName : storedName.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  if (ext == ".png") return "image/png";
  if (ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

// Resolves the path by text alone: "/a//./b/../c.png" becomes "a/c.png". A ".." with nothing
// before it is dropped, so the result cannot climb above its start.
std::string cleanStoredName(std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      // The segments are views into rest, which stays valid until they are joined below.
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // Set before any branch, so browsers are told not to guess a type on refusals as well.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  const std::string& routed = r.Route().RoutePath;
  // Under a mount the routed remainder is used; without one the whole request path is.
  std::string storedName = cleanStoredName(routed.empty() ? r.Path : routed);
  // No stored name has a separator or a control character: a decoded "%00"
  // never reaches a lookup or a file system that ends names at a NUL.
  if (!infrastructure::storage::isPlainName(storedName)) {
    http::Error(w, kNotFound, 404);
    return;
  }
  useCases::ServeVariantRequest request;
  request.Context = r.Context();
  request.StoredName = storedName;
  platform::url::Values query = r.Query();
  // An empty "v=" is still passed on, distinct from no parameter at all.
  if (query.Has("v")) request.Variant = query.Get("v");
  // Passes the names of all query parameters, "v" included, so the use case can refuse those it
  // does not support.
  for (const auto& [key, values] : query.map()) request.Parameters.push_back(key);
  request.IfNoneMatch = r.Header.Get("If-None-Match");

  // The failures before the answer starts are answered here: this handler
  // is mounted on its own, and once the content streams no guard could
  // answer any more.
  useCases::ServedVariant served;
  try {
    served = serveVariant->Serve(request);
  } catch (const std::exception& e) {
    writeServeError(w, errors::From(e));
    return;
  }
  // The validator and cache rule are repeated on the 304, and no content is opened or sent.
  if (served.NotModified) {
    w.Header().Set("ETag", served.ETag);
    w.Header().Set("Cache-Control", kCacheControl);
    w.WriteHeader(304);
    return;
  }
  if (served.Original) {
    image::Blob blob;
    // The file can be gone or unreadable even though the use case has just answered, so opening
    // has its own catch.
    try {
      blob = openMedia->Open(r.Context(), storedName);
    } catch (const std::exception& e) {
      const errors::Error err = errors::From(e);
      http::Error(w, errors::Is(err, image::ErrStoredContentNotFound) ? kNotFound : kUnreadable,
                  errors::Is(err, image::ErrStoredContentNotFound) ? 404 : 500);
      return;
    }
    serveContent(w, r, storedName, servedContentType(storedName), blob);
    return;
  }
  // Has to precede serveContent, which starts the answer. The original's path above sets no ETag.
  w.Header().Set("ETag", served.ETag);
  // Takes the stream out of served, whose Content must not be used afterwards; the blob keeps it
  // alive while it is sent.
  image::Blob blob{std::move(served.Content), served.Size, served.ModTime};
  serveContent(w, r, storedName, served.ContentType, blob);
}

}  // namespace kestrune::api::handlers::staticimages
