#pragma once
// The image library: which uploads are accepted, how an upload's file name is
// cleaned, how stored file names are found and replaced inside article bodies,
// how a library listing is validated and sorted, whether a GIF is animated, and
// the stores through which the media code keeps image records and files.
//
// Every uploaded image has a stored name (a random name with an extension,
// chosen by the storage) and a public path under "/static/uploadedImages/";
// article bodies refer to images by that path, so the stored name is what the
// body search looks for.
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/image/variant.h"

namespace kestrune::domain::image {

inline constexpr std::string_view PublicPathPrefix = "/static/uploadedImages/";

extern const errors::Error ErrImageNotFound;          // "image not found"
extern const errors::Error ErrFileMustBeImage;        // "the file must be a PNG, JPEG, WEBP, or SVG image"
extern const errors::Error ErrFileExceedsMaxSize;     // "the file exceeds the maximum upload size"
extern const errors::Error ErrImageNotReadable;       // "the image could not be read"
extern const errors::Error ErrInvalidFilename;        // "invalid filename"
extern const errors::Error ErrInvalidMediaQuery;      // "invalid media query"
extern const errors::Error ErrInvalidMergeRequest;    // "invalid merge request"
extern const errors::Error ErrMergedCopyGone;         // "a merged copy no longer exists"
extern const errors::Error ErrMergedCopyDiffers;      // "a merged copy does not share the kept image's content"
extern const errors::Error ErrStoredContentNotFound;  // "stored image content not found"
extern const errors::Error errNotGIF;                 // "not a gif"

// The accepted upload content types.
extern const std::vector<std::string> AllowedUploadTypes;

// One uploaded image.
struct Image {
  uint32_t ID = 0;
  std::string Path;      // PublicPath of the stored name
  std::string Filename;  // display name, cleaned by NormalizeUploadFilename
  int64_t Size = 0;
  std::string ContentType;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string SHA256;  // lower-case hexadecimal digest of the stored content
  uint32_t UploadedByID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Image&, const Image&) = default;
};

// The measurable part of an image.
struct Metadata {
  std::string Filename;
  int64_t Size = 0;
  std::string ContentType;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string SHA256;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Repository filter; empty members filter nothing.
struct SearchQuery {
  std::string Search;
  std::string Hash;
};

struct Counts {
  int All = 0;
  // Distinct non-empty digests held by two or more images.
  int DuplicateGroups = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct MetadataCleanupResult {
  int Cleaned = 0;
  int Failed = 0;
  friend bool operator==(const MetadataCleanupResult&, const MetadataCleanupResult&) = default;
};

// An opened stored file; destroying Content closes it.
struct Blob {
  std::unique_ptr<std::istream> Content;
  int64_t Size = 0;
  timeutil::Time ModTime;
};

// A listing request of the media library.
struct ListQuery {
  std::string Search;    // free text, not validated
  std::string Hash;      // a digest, already lower-cased
  std::string Filter;    // "all", "unused" or "duplicates"
  std::string Variants;  // "", "with" or "without"
  std::string Sort;      // "name", "newest", "oldest", "largest" or "total_size"
  int Page = 0;          // from 1
  int Size = 0;          // 5, 25, 50 or 100

  // Throws ErrInvalidMediaQuery.
  void Validate() const;
};

// Filter "all", sort "newest", page 1, size 25.
ListQuery NewListQuery();

bool IsAllowedContentType(std::string_view contentType);
// The display file name of an upload.
std::string NormalizeUploadFilename(std::string_view name, std::string_view contentType);
// The extension with its dot, from the last "." of the final element; empty
// when that element has none.
std::string ExtensionOf(std::string_view filename);
// The name less ExtensionOf.
std::string StemOf(std::string_view filename);
// The trimmed stem; throws ErrInvalidFilename.
std::string ValidateFilenameStem(std::string_view stem);
// The last element of a "/"-separated path ("." for the empty text, "/" for
// slashes only).
std::string StoredName(std::string_view path);
std::string PublicPath(std::string_view storedName);

// The words of a text that may be stored names (duplicates kept), for looking
// them up in the library at once.
std::vector<std::string> StoredNameCandidates(std::string_view text);
// Whether the text holds the stored name as a whole name.
bool ContainsStoredName(std::string_view text, std::string_view storedName);
// The text with every whole-name occurrence of the old name replaced.
std::string ReplaceStoredName(std::string_view text, std::string_view oldName, std::string_view newName);

// Stable sorts of the caller's list by a listing sort key; "total_size" goes
// through SortImagesByTotalSize with the cached variant bytes by stored name.
void SortImages(std::vector<Image>& images, std::string_view sortKey);
void SortImagesByTotalSize(std::vector<Image>& images, const std::map<std::string, VariantFileTotals>& totals);

// Whether a GIF stream holds more than one image. Consumes the stream; throws
// errNotGIF for anything that is not a GIF and the read error when the
// stream ends before the answer is known.
bool IsAnimatedGIF(std::istream& in);

// The image records.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual image::Counts Counts(const Context& ctx) = 0;
  // Returns the record with its id and times.
  virtual Image Create(const Context& ctx, const Image& img) = 0;
  // ErrImageNotFound when nothing was removed.
  virtual void Delete(const Context& ctx, uint32_t id) = 0;
  // Whether a record's Path is PublicPath of the name.
  virtual bool ExistsByStoredName(const Context& ctx, std::string_view storedName) = 0;
  // Ascending id.
  virtual std::vector<Image> FindByHash(const Context& ctx, std::string_view digest) = 0;
  // ErrImageNotFound when absent.
  virtual Image Get(const Context& ctx, uint32_t id) = 0;
  // File name containing Search (lower-cased, literally), digest equal to
  // Hash; ascending id.
  virtual std::vector<Image> List(const Context& ctx, const SearchQuery& query) = 0;
  virtual std::vector<Image> ListByStoredNames(const Context& ctx, const std::vector<std::string>& storedNames) = 0;
  virtual std::vector<Image> ListByUploader(const Context& ctx, uint32_t userID) = 0;
  // Non-empty digests held by two or more records, by digest then id.
  virtual std::vector<Image> ListDuplicates(const Context& ctx) = 0;
  // Empty or missing file name, ascending id.
  virtual std::vector<Image> ListMissingMetadata(const Context& ctx) = 0;
  // ErrImageNotFound when absent.
  virtual Image Rename(const Context& ctx, uint32_t id, std::string_view filename) = 0;
  virtual void UpdateMetadata(const Context& ctx, uint32_t id, const Metadata& metadata) = 0;
  // Size and digest alone, after the stored file was rewritten; a rename
  // made meanwhile stays.
  virtual void UpdateStoredContent(const Context& ctx, uint32_t id, int64_t size, std::string_view digest) = 0;
};

// The image files, in a local directory or an S3 bucket.
class Storage {
 public:
  virtual ~Storage() = default;
  // A name that does not exist is no error.
  virtual void Delete(const Context& ctx, std::string_view storedName) = 0;
  // ErrStoredContentNotFound when the file does not exist.
  virtual Blob Open(const Context& ctx, std::string_view storedName) = 0;
  // Stores the content under a new random name with an extension chosen from
  // the content type; returns the name.
  virtual std::string Put(const Context& ctx, std::string_view contentType, std::istream& content) = 0;
  // Overwrites an existing file; ErrStoredContentNotFound when missing.
  virtual void Replace(const Context& ctx, std::string_view storedName, std::istream& content) = 0;
};

class MetadataStripper {
 public:
  virtual ~MetadataStripper() = default;
  // The image without embedded metadata for PNG, JPEG and WebP; other types
  // unchanged; ErrImageNotReadable for content that cannot be parsed.
  virtual std::string Strip(std::string_view contentType, std::string_view content) = 0;
};

}  // namespace kestrune::domain::image
