/*
 * Holds the image rules that need neither storage nor pixels: the shared errors, clean-up and
 * checks of filenames, the search for stored names inside text, the check of a media list query,
 * and the list orders. StemOf and NormalizeUploadFilename build on ExtensionOf, while
 * ContainsStoredName and ReplaceStoredName share one matcher, so what the first reports the second
 * replaces. The sort functions reorder the caller's vector in place and settle ties by image id,
 * which makes the order repeatable.
 */
#include "internal/domain/image/image.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/text/text.h"

namespace kestrune::domain::image {

namespace text = platform::text;

const errors::Error ErrImageNotFound = errors::New("image not found");
const errors::Error ErrFileMustBeImage = errors::New("the file must be a PNG, JPEG, WEBP, or SVG image");
const errors::Error ErrFileExceedsMaxSize = errors::New("the file exceeds the maximum upload size");
const errors::Error ErrImageNotReadable = errors::New("the image could not be read");
const errors::Error ErrInvalidFilename = errors::New("invalid filename");
const errors::Error ErrInvalidMediaQuery = errors::New("invalid media query");
const errors::Error ErrInvalidMergeRequest = errors::New("invalid merge request");
const errors::Error ErrMergedCopyGone = errors::New("a merged copy no longer exists");
const errors::Error ErrMergedCopyDiffers = errors::New("a merged copy does not share the kept image's content");
const errors::Error ErrStoredContentNotFound = errors::New("stored image content not found");
// Thrown by IsAnimatedGIF for a wrong signature or an unknown block byte; input that ends early
// gives a read error instead.
const errors::Error errNotGIF = errors::New("not a gif");

// A type added here also needs an entry in uploadExtensions, or uploads without an extension stay
// without one.
const std::vector<std::string> AllowedUploadTypes = {"image/png", "image/jpeg", "image/webp", "image/svg+xml"};

namespace {

// The transparent std::less<> lets find take a string_view without building a string first.
const std::map<std::string, std::string, std::less<>>& uploadExtensions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},
      {"image/svg+xml", ".svg"},
  };
  return table;
}

// Letters and digits of any script, underscore and hyphen. Dots and slashes are left out, so a
// valid stem cannot bring its own extension or folder.
const re2::RE2& filenameStemPattern() {
  static const re2::RE2 pattern(R"(^[\p{L}\p{N}_-]+$)");
  return pattern;
}

const re2::RE2& sha256HexPattern() {
  static const re2::RE2 pattern("^[0-9a-f]{64}$");
  return pattern;
}

// Counted in runes, not bytes: 100 two-byte letters take 200 bytes and still fit.
constexpr size_t kMaxStemRunes = 100;

// Looks at single bytes and knows ASCII only, so the bytes of a multi-byte letter end a name.
bool isStoredNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Whether the text goes on with the name at pos. A dot continues it only when
// a name character follows (".webp"), so a sentence-ending dot does not.
bool continuesName(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  char c = text[pos];
  if (c != '.') return isStoredNameByte(c);
  return pos + 1 < text.size() && isStoredNameByte(text[pos + 1]);
}

// Finds the whole occurrences of name, in ascending order and without overlap, as
// ReplaceStoredName needs them. Name bytes on either side rule an occurrence out: "a.png" is not
// found in "aa.png" or "a.png.webp", but it is found in "see a.png.".
std::vector<size_t> storedNameMatches(std::string_view text, std::string_view name) {
  std::vector<size_t> positions;
  // An empty name would match without moving start forward, and the loop would not end.
  if (name.empty()) return positions;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(name, start);
    if (at == std::string_view::npos) break;
    bool preceded = at > 0 && isStoredNameByte(text[at - 1]);
    if (preceded || continuesName(text, at + name.size())) {
      // Moves on by one byte only, since a match may begin inside the rejected one: "a a" in "xa a
      // a" is rejected at 1 and accepted at 3.
      start = at + 1;
      continue;
    }
    positions.push_back(at);
    start = at + name.size();
  }
  return positions;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

}  // namespace

void Image::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("path", Path);
  w.Field("filename", Filename);
  w.Field("size", Size);
  w.Field("content_type", ContentType);
  w.Field("width", Width);
  w.Field("height", Height);
  w.Field("sha256", SHA256);
  w.Field("uploaded_by_id", UploadedByID);
  w.Field("created_at", CreatedAt);
  w.Field("updated_at", UpdatedAt);
  w.EndObject();
}

// Compares exactly, so the caller must pass a bare lowercase type; "image/PNG" or a type with
// parameters is refused.
bool IsAllowedContentType(std::string_view contentType) {
  return std::find(AllowedUploadTypes.begin(), AllowedUploadTypes.end(), contentType) != AllowedUploadTypes.end();
}

// Keeps what follows the last slash or backslash, so "C:\pics\cat" with "image/png" becomes
// "cat.png". An empty or "." base becomes "image". An extension already there stays even when it
// does not fit the content type, and an unknown type adds none.
std::string NormalizeUploadFilename(std::string_view name, std::string_view contentType) {
  size_t cut = name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  base = text::TrimSpace(base);
  std::string out = (base.empty() || base == ".") ? std::string("image") : std::string(base);
  if (!ExtensionOf(out).empty()) return out;
  auto it = uploadExtensions().find(contentType);
  if (it != uploadExtensions().end()) out += it->second;
  return out;
}

// Returns the last dot and what follows it: "a.tar.gz" gives ".gz" and "a." gives ".". The scan
// ends at a slash, so a dot in a folder name does not count.
std::string ExtensionOf(std::string_view filename) {
  // The test comes before the decrement, so the unsigned index reaches 0 and is not used once it
  // wraps.
  for (size_t i = filename.size(); i-- > 0 && filename[i] != '/';) {
    if (filename[i] == '.') return std::string(filename.substr(i));
  }
  return std::string();
}

// Cuts off exactly what ExtensionOf finds: "a.tar.gz" gives "a.tar", and ".png" gives an empty
// stem.
std::string StemOf(std::string_view filename) {
  std::string ext = ExtensionOf(filename);
  return std::string(filename.substr(0, filename.size() - ext.size()));
}

// Checks the trimmed stem and returns it, so callers should go on with the result, not with their
// input.
std::string ValidateFilenameStem(std::string_view stem) {
  std::string_view trimmed = text::TrimSpace(stem);
  size_t runes = text::RuneCount(trimmed);
  if (runes < 1 || runes > kMaxStemRunes || !re2::RE2::FullMatch(trimmed, filenameStemPattern())) {
    throw ErrInvalidFilename;
  }
  return std::string(trimmed);
}

// Takes the last path element, ignoring trailing slashes: "/x/a.png/" gives "a.png". The result is
// never empty: an empty path gives "." and a path of slashes gives "/".
std::string StoredName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

// Only joins the two parts: no separator is added and nothing is escaped.
std::string PublicPath(std::string_view storedName) {
  std::string out(PublicPathPrefix);
  out += storedName;
  return out;
}

// Splits the text into its longest runs of name bytes, in order and with duplicates. These are
// possible names, not confirmed ones: "see a.png, b" gives "see", "a.png" and "b".
std::vector<std::string> StoredNameCandidates(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!isStoredNameByte(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && isStoredNameByte(text[i])) ++i;
    std::string_view run = text.substr(start, i - start);
    out.emplace_back(run);
    bool endsWithDot = run.back() == '.';
    bool endsWithTwoDots = run.size() >= 2 && run.substr(run.size() - 2) == "..";
    // A single final dot may just end a sentence, so "a.png." is offered both with and without it.
    if (endsWithDot && !endsWithTwoDots) out.emplace_back(run.substr(0, run.size() - 1));
  }
  return out;
}

bool ContainsStoredName(std::string_view text, std::string_view storedName) {
  return !storedNameMatches(text, storedName).empty();
}

// Positions are found in the original text before anything is written, so an inserted newName is
// not searched again and may itself contain oldName.
std::string ReplaceStoredName(std::string_view text, std::string_view oldName, std::string_view newName) {
  auto positions = storedNameMatches(text, oldName);
  if (positions.empty()) return std::string(text);
  std::string out;
  // An upper bound, as the removed names are not subtracted; the appends below need no further
  // allocation.
  out.reserve(text.size() + positions.size() * newName.size());
  size_t from = 0;
  for (size_t at : positions) {
    out.append(text.substr(from, at - from));
    out.append(newName);
    from = at + oldName.size();
  }
  out.append(text.substr(from));
  return out;
}

// Filter, Sort, Page and Size get values that Validate accepts; Variants and Hash keep the
// defaults of ListQuery.
ListQuery NewListQuery() {
  ListQuery q;
  q.Filter = "all";
  q.Sort = "newest";
  q.Page = 1;
  q.Size = 25;
  return q;
}

// Variants and Hash may be empty, Filter and Sort may not. Whichever condition fails, the error is
// the same.
void ListQuery::Validate() const {
  bool valid = oneOf(Filter, {"all", "unused", "duplicates"}) &&
               oneOf(Sort, {"name", "newest", "oldest", "largest", "total_size"}) &&
               oneOf(Variants, {"", "with", "without"}) && Page >= 1 &&
               (Size == 5 || Size == 25 || Size == 50 || Size == 100) &&
               (Hash.empty() || re2::RE2::FullMatch(Hash, sha256HexPattern()));
  if (!valid) throw ErrInvalidMediaQuery;
}

// A key without a branch of its own falls through to newest first. That includes "total_size",
// which needs the variant totals and so has SortImagesByTotalSize.
void SortImages(std::vector<Image>& images, std::string_view sortKey) {
  if (sortKey == "name") {
    // Lowercases each stem once instead of in every comparison. Extensions play no part, so
    // "a.svg" comes before "B.png".
    std::vector<std::pair<std::string, Image>> keyed;
    keyed.reserve(images.size());
    // std::move is only a cast here; the image is moved inside emplace_back, after its stem has
    // been computed.
    for (auto& img : images) keyed.emplace_back(text::ToLower(StemOf(img.Filename)), std::move(img));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second.ID < b.second.ID;
    });
    for (size_t i = 0; i < images.size(); ++i) images[i] = std::move(keyed[i].second);
  } else if (sortKey == "oldest") {
    std::stable_sort(images.begin(), images.end(), [](const Image& a, const Image& b) {
      if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
      return a.ID < b.ID;
    });
  } else if (sortKey == "largest") {
    std::stable_sort(images.begin(), images.end(), [](const Image& a, const Image& b) {
      if (a.Size != b.Size) return a.Size > b.Size;
      // Sizes run downwards, but images of equal size run by ascending id.
      return a.ID < b.ID;
    });
  } else {
    std::stable_sort(images.begin(), images.end(), [](const Image& a, const Image& b) {
      if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
      // Ties follow the direction of the times, so the higher id comes first.
      return a.ID > b.ID;
    });
  }
}

// Puts the largest sum of own size and variant bytes first. The totals are keyed by stored name,
// and an image without an entry counts with its own size: 100 bytes plus 50 in variants comes
// before 120 alone.
void SortImagesByTotalSize(std::vector<Image>& images, const std::map<std::string, VariantFileTotals>& totals) {
  auto total = [&totals](const Image& img) {
    auto it = totals.find(StoredName(img.Path));
    return img.Size + (it == totals.end() ? 0 : it->second.Bytes);
  };
  std::vector<std::pair<int64_t, Image>> keyed;
  keyed.reserve(images.size());
  for (auto& img : images) {
    // Has to run before the move below, because total reads the image's path.
    int64_t t = total(img);
    keyed.emplace_back(t, std::move(img));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.ID < b.second.ID;
  });
  for (size_t i = 0; i < images.size(); ++i) images[i] = std::move(keyed[i].second);
}

}  // namespace kestrune::domain::image
