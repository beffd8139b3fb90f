#pragma once
// Images coming in and images stored by older versions: the upload (type
// and size checks, metadata stripping, the content hash, the stored file and
// its record), the start-up backfill of records that lack their file's
// metadata, and the one-time stripping of files stored before uploads were
// stripped.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "internal/domain/audit/audit.h"
#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "internal/domain/maintenance/maintenance.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/scheduler/scheduler.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

namespace image = domain::image;
namespace context = platform::context;

// The largest file an upload stores.
inline constexpr int64_t kMaxUploadFileBytes = 10485760;
// The marker of the finished metadata cleanup.
inline constexpr std::string_view kMetadataCleanedMarker = "stored_image_metadata_cleaned";

// One upload as the request declared it.
struct ImageUpload {
  // The part's content; nullptr when there is none.
  std::istream* File = nullptr;
  // File name and content type as sent; Size as counted by the form reader.
  image::Metadata Metadata;
  uint32_t UploadedByID = 0;
};

// The whole stored file, read and closed.
std::string readStoredBlob(const context::Context& ctx, image::Storage& storage, std::string_view name);

class CreateImageUseCase {
 public:
  CreateImageUseCase(std::shared_ptr<image::Repository> imageRepository, std::shared_ptr<image::Storage> storage,
                     std::shared_ptr<domain::audit::Recorder> recorder,
                     std::shared_ptr<image::MetadataStripper> stripper)
      : imageRepository_(std::move(imageRepository)),
        storage_(std::move(storage)),
        recorder_(std::move(recorder)),
        stripper_(std::move(stripper)) {}

  // The stored image's record. Failures (ErrFileMustBeImage,
  // ErrFileExceedsMaxSize, ErrImageNotReadable, storage and database
  // failures) leave no file and no record, and are recorded as a failed
  // "media.upload" event; the success is recorded too.
  image::Image CreateImage(const context::Context& ctx, const ImageUpload& upload);

 private:
  image::Image create(const context::Context& ctx, const ImageUpload& upload);

  std::shared_ptr<image::Repository> imageRepository_;
  std::shared_ptr<image::Storage> storage_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<image::MetadataStripper> stripper_;
};

// With the stripper of the imaging adapters.
std::shared_ptr<CreateImageUseCase> NewCreateImageUseCase(std::shared_ptr<image::Repository> imageRepository,
                                                          std::shared_ptr<image::Storage> storage,
                                                          std::shared_ptr<domain::audit::Recorder> recorder);

// Uploader ids to names for one call: the display name, else the user
// name; empty for id 0 or a user that no longer exists. Each id is read at
// most once.
class uploaderNames {
 public:
  explicit uploaderNames(std::shared_ptr<domain::user::Repository> users) : users_(std::move(users)) {}
  std::string nameOf(const context::Context& ctx, uint32_t userID);

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::map<uint32_t, std::string> cache_;
};

class BackfillImageMetadataUseCase {
 public:
  BackfillImageMetadataUseCase(std::shared_ptr<image::Repository> images, std::shared_ptr<image::Storage> storage)
      : images_(std::move(images)), storage_(std::move(storage)) {}
  // Fills name, size, type, dimensions and hash of every record whose file
  // name is empty, from its stored file. Records whose file is missing,
  // unreadable, of an unknown extension or undecodable are left as they
  // are; a database failure ends the run.
  void Run(const context::Context& ctx);

 private:
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::Storage> storage_;
};

class CleanStoredImageMetadataUseCase final : public scheduler::MetadataCleanupJob {
 public:
  CleanStoredImageMetadataUseCase(std::shared_ptr<image::Repository> images, std::shared_ptr<image::Storage> storage,
                                  std::shared_ptr<image::MetadataStripper> stripper,
                                  std::shared_ptr<domain::maintenance::Marker> markers)
      : images_(std::move(images)),
        storage_(std::move(storage)),
        stripper_(std::move(stripper)),
        markers_(std::move(markers)) {}

  // Strips every stored JPEG, PNG and WebP file once, rewriting it under its
  // name and updating its record's size and hash; once a run ends without
  // failures the marker is written and later runs do nothing.
  scheduler::MetadataCleanupTick Tick(const context::Context& ctx, platform::timeutil::Time now) override;

 private:
  // Whether the file was rewritten; failures are thrown.
  bool clean(const context::Context& ctx, const image::Image& img);

  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::Storage> storage_;
  std::shared_ptr<image::MetadataStripper> stripper_;
  std::shared_ptr<domain::maintenance::Marker> markers_;
};

std::shared_ptr<CleanStoredImageMetadataUseCase> NewCleanStoredImageMetadataUseCase(
    std::shared_ptr<image::Repository> images, std::shared_ptr<image::Storage> storage,
    std::shared_ptr<domain::maintenance::Marker> markers);

}  // namespace kestrune::infrastructure::useCases
