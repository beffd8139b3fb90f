/*
 * Takes uploads through checking, stripping, hashing and storing, and brings images stored earlier
 * up to the same state. An upload is checked and stripped in memory before storage is touched, and
 * the file is stored before its row, so a failed insert has a file to take back. The backfill
 * fills in rows from the stored bytes, while the cleanup rewrites the bytes and then corrects the
 * row. Size and hash in a row are meant to describe the stored file, so code that changes the
 * bytes has to update both.
 */
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"

#include <map>
#include <sstream>

#include "internal/infrastructure/imaging/imaging.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/crypto/crypto.h"
#include "platform/fsutil/fsutil.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace text = platform::text;

namespace {

const std::map<std::string, std::string, std::less<>>& decodedFormats() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"image/png", "png"}, {"image/jpeg", "jpeg"}, {"image/webp", "webp"}};
  return table;
}

// Keys include the dot and are matched by exact case, so ".PNG" is not found.
const std::map<std::string, std::string, std::less<>>& contentTypesByExtension() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"},
  };
  return table;
}

bool strippable(std::string_view contentType) {
  return contentType == "image/jpeg" || contentType == "image/png" || contentType == "image/webp";
}

const std::vector<failureReason>& uploadFailureReasons() {
  static const std::vector<failureReason> rows = {
      {image::ErrFileMustBeImage, "The file must be a PNG, JPEG, WEBP or SVG image."},
      {image::ErrFileExceedsMaxSize, "The file is too large to upload."},
      {image::ErrImageNotReadable, "The image could not be read."},
  };
  return rows;
}

audit::Target imageTarget(const image::Image& img) {
  return audit::NewTarget("image", std::to_string(img.ID), img.Filename);
}

// Names the target of a failed upload, which has no id yet. A blank file name gives an empty
// target instead of a made-up name.
audit::Target attemptedUploadTarget(const ImageUpload& u) {
  if (text::TrimSpace(u.Metadata.Filename).empty()) return audit::Target{};
  return audit::NewTarget("image", "", image::NormalizeUploadFilename(u.Metadata.Filename, u.Metadata.ContentType));
}

// At most one byte more than the limit, so a file of exactly the limit is
// told apart from a larger one.
std::string readWithinLimit(std::istream* in) {
  if (!in) throw image::ErrImageNotReadable;
  std::string data = platform::fsutil::ReadAtMost(*in, static_cast<size_t>(kMaxUploadFileBytes) + 1);
  // Tested before the size, since a broken read could otherwise pass for a short but complete
  // file.
  if (in->bad()) throw errors::New("unable to read the uploaded file");
  if (static_cast<int64_t>(data.size()) > kMaxUploadFileBytes) throw image::ErrFileExceedsMaxSize;
  return data;
}

struct measured {
  int64_t width = 0;
  int64_t height = 0;
};

// Checks that the content is what the upload declared and returns its dimensions. Data declared as
// image/png whose header decodes as "jpeg" is refused as not readable. SVG has its root checked
// and reports 0 by 0.
measured measure(std::string_view contentType, std::string_view data) {
  if (contentType == "image/svg+xml") {
    imaging::CheckSvgRoot(data);
    return {};
  }
  imaging::Header h = imaging::DecodeHeader(data);
  auto want = decodedFormats().find(contentType);
  if (want == decodedFormats().end() || h.Format != want->second) throw image::ErrImageNotReadable;
  return {h.Width, h.Height};
}

std::string digest(std::string_view data) { return platform::crypto::Sha256Hex(data); }

}  // namespace

std::string readStoredBlob(const context::Context& ctx, image::Storage& storage, std::string_view name) {
  image::Blob blob = storage.Open(ctx, name);
  std::ostringstream out;
  // Inserting an empty buffer would set the fail bit on out, so an empty file skips the copy and
  // yields an empty string.
  if (blob.Content->peek() != std::char_traits<char>::eof()) out << blob.Content->rdbuf();
  if (blob.Content->bad()) throw errors::New("unable to read the stored image");
  return std::move(out).str();
}

image::Image CreateImageUseCase::create(const context::Context& ctx, const ImageUpload& u) {
  const std::string& type = u.Metadata.ContentType;
  if (!image::IsAllowedContentType(type)) throw image::ErrFileMustBeImage;
  const std::string data = readWithinLimit(u.File);
  const measured size = measure(type, data);
  const std::string stripped = stripper_->Strip(type, data);
  // Hash and size come from the stripped bytes, because those are what gets stored; the upload
  // itself may be larger.
  const std::string hash = digest(stripped);
  std::istringstream content(stripped);
  const std::string storedName = storage_->Put(ctx, type, content);

  image::Image img;
  img.Path = image::PublicPath(storedName);
  img.Filename = image::NormalizeUploadFilename(u.Metadata.Filename, type);
  img.Size = static_cast<int64_t>(stripped.size());
  img.ContentType = type;
  img.Width = size.width;
  img.Height = size.height;
  img.SHA256 = hash;
  img.UploadedByID = u.UploadedByID;
  try {
    return imageRepository_->Create(ctx, img);
  } catch (const std::exception& e) {
    // Kept before the clean-up, whose own failure must not replace it.
    errors::Error cause = errors::From(e);
    try {
      storage_->Delete(ctx, storedName);
    } catch (const std::exception&) {
      // The record's failure is the one reported; the file stays behind
      // unreferenced.
    }
    throw cause;
  }
}

image::Image CreateImageUseCase::CreateImage(const context::Context& ctx, const ImageUpload& upload) {
  audit::Event event = audit::NewEvent("media.upload", audit::CategoryMedia);
  return onFailure(
      [&] {
        image::Image img = create(ctx, upload);
        event.Target = imageTarget(img);
        recorder_->Record(ctx, std::move(event));
        return img;
      },
      [&](const errors::Error& err) {
        // The event is shared with the success path, so its target is set again here from what the
        // upload declared.
        event.Target = attemptedUploadTarget(upload);
        recordFailure(ctx, *recorder_, err, uploadFailureReasons(), std::move(event));
      });
}

std::shared_ptr<CreateImageUseCase> NewCreateImageUseCase(std::shared_ptr<image::Repository> imageRepository,
                                                          std::shared_ptr<image::Storage> storage,
                                                          std::shared_ptr<domain::audit::Recorder> recorder) {
  return std::make_shared<CreateImageUseCase>(std::move(imageRepository), std::move(storage), std::move(recorder),
                                              std::make_shared<imaging::MetadataStripper>());
}

std::string uploaderNames::nameOf(const context::Context& ctx, uint32_t userID) {
  if (userID == 0) return "";
  if (auto it = cache_.find(userID); it != cache_.end()) return it->second;
  std::string name;
  try {
    name = users_->Get(ctx, userID).NameOrUsername();
  } catch (const errors::Error& e) {
    if (!errors::Is(e, domain::user::ErrUserNotFound)) throw;
  }
  // A missing user is cached as an empty name, so it is not looked up again. Other failures have
  // left the function by now and are not cached.
  cache_[userID] = name;
  return name;
}

void BackfillImageMetadataUseCase::Run(const context::Context& ctx) {
  for (const image::Image& img : images_->ListMissingMetadata(ctx)) {
    const std::string name = image::StoredName(img.Path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // The type comes from the stored name: "a1.webp" gives ".webp" and so image/webp.
    auto type = contentTypesByExtension().find(std::string_view(name).substr(dot));
    if (type == contentTypesByExtension().end()) continue;
    std::string data;
    try {
      data = readStoredBlob(ctx, *storage_, name);
    } catch (const std::exception&) {
      continue;  // tried again at the next start
    }
    image::Metadata m;
    if (type->second != "image/svg+xml") {
      try {
        imaging::Header h = imaging::DecodeHeader(data);
        m.Width = h.Width;
        m.Height = h.Height;
      } catch (const std::exception&) {
        // A header this build cannot read: tried again at the next start.
        continue;
      }
    }
    // Setting the name takes the record off the list of missing metadata, which is why each skip
    // above happens before this point.
    m.Filename = name;
    m.Size = static_cast<int64_t>(data.size());
    m.ContentType = type->second;
    m.SHA256 = digest(data);
    images_->UpdateMetadata(ctx, img.ID, m);
  }
}

// False covers a file that is missing, cannot be parsed or has nothing to strip. Tick does not
// count these as failures, so they do not hold back the marker.
bool CleanStoredImageMetadataUseCase::clean(const context::Context& ctx, const image::Image& img) {
  const std::string name = image::StoredName(img.Path);
  std::string data;
  try {
    data = readStoredBlob(ctx, *storage_, name);
  } catch (const errors::Error& e) {
    if (errors::Is(e, image::ErrStoredContentNotFound)) return false;
    throw;
  }
  std::string stripped;
  try {
    stripped = stripper_->Strip(img.ContentType, data);
  } catch (const errors::Error& e) {
    // A file the stripper cannot parse stays as it is.
    if (errors::Is(e, image::ErrImageNotReadable)) return false;
    throw;
  }
  // Nothing was stripped, so neither the file nor its row is written.
  if (stripped == data) return false;
  std::istringstream content(stripped);
  try {
    storage_->Replace(ctx, name, content);
  } catch (const errors::Error& e) {
    // The file can disappear between the read and this write; that is treated like a file missing
    // from the start.
    if (errors::Is(e, image::ErrStoredContentNotFound)) return false;
    throw;
  }
  // Follows the rewrite, so the row does not describe content that was never stored.
  images_->UpdateStoredContent(ctx, img.ID, static_cast<int64_t>(stripped.size()), digest(stripped));
  return true;
}

scheduler::MetadataCleanupTick CleanStoredImageMetadataUseCase::Tick(const context::Context& ctx,
                                                                     platform::timeutil::Time now) {
  if (markers_->Done(ctx, kMetadataCleanedMarker)) return {};
  // One pass over the whole library is enough, as uploads are stripped before they are stored.
  std::vector<image::Image> all = images_->List(ctx, image::SearchQuery{});
  scheduler::MetadataCleanupTick tick;
  tick.Worked = true;
  for (const image::Image& img : all) {
    // The server is stopping: the marker waits for a complete run.
    if (errors::Error e = ctx.Err()) throw e;
    if (!strippable(img.ContentType)) continue;
    try {
      if (clean(ctx, img)) tick.Result.Cleaned++;
    } catch (const std::exception&) {
      // Counted: the marker waits for a run without failures.
      tick.Result.Failed++;
    }
  }
  if (tick.Result.Failed == 0) {
    markers_->MarkDone(ctx, kMetadataCleanedMarker, now);
    return tick;
  }
  // One failing image does not stop the others: with 3 failures among 200 the rest are still
  // handled, but the run ends in an error and the marker stays unwritten.
  throw errors::New(std::to_string(tick.Result.Failed) + " stored images could not be cleaned");
}

// Uses the same kind of stripper as NewCreateImageUseCase, so old files and new uploads are
// stripped alike.
std::shared_ptr<CleanStoredImageMetadataUseCase> NewCleanStoredImageMetadataUseCase(
    std::shared_ptr<image::Repository> images, std::shared_ptr<image::Storage> storage,
    std::shared_ptr<domain::maintenance::Marker> markers) {
  return std::make_shared<CleanStoredImageMetadataUseCase>(
      std::move(images), std::move(storage), std::make_shared<imaging::MetadataStripper>(), std::move(markers));
}

}  // namespace kestrune::infrastructure::useCases
