#pragma once
// The media library: pages of images with their uses, duplicates and cached
// variants, one item, and renaming an image's display name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/useCases/entryMedia.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

struct MediaItem {
  domain::image::Image Image;
  std::string UploadedBy;  // display name, else user name; empty for none
  int64_t UsedIn = 0;
  bool Duplicate = false;  // another image has the same non-empty digest
  int64_t VariantCount = 0;
  int64_t VariantSize = 0;
};

struct MediaCounts {
  int64_t All = 0;
  int64_t Unused = 0;
  int64_t Duplicates = 0;  // groups
};

struct MediaPage {
  std::vector<MediaItem> Items;
  int64_t Total = 0;
  int Page = 0;
  int Size = 0;
  MediaCounts Counts;
};

// The unit article uses are counted in: the language versions of one story
// count once.
struct articleGroup {
  uint32_t story = 0;
  uint32_t article = 0;
  auto operator<=>(const articleGroup&) const = default;
};

class ListMediaUseCase {
 public:
  ListMediaUseCase(std::shared_ptr<domain::image::Repository> images,
                   std::shared_ptr<domain::article::Repository> articles,
                   std::shared_ptr<domain::user::Repository> users,
                   std::shared_ptr<domain::image::VariantFileRepository> variantFiles,
                   std::shared_ptr<domain::site::Repository> sites, std::shared_ptr<domain::author::Repository> authors,
                   entryMediaScanner entries)
      : imageRepository_(std::move(images)),
        articleRepository_(std::move(articles)),
        userRepository_(std::move(users)),
        variantFiles_(std::move(variantFiles)),
        sites_(std::move(sites)),
        authors_(std::move(authors)),
        entries_(std::move(entries)) {}

  // ErrInvalidMediaQuery for a query out of bounds.
  MediaPage List(const platform::context::Context& ctx, const domain::image::ListQuery& query);
  // ErrImageNotFound.
  MediaItem Get(const platform::context::Context& ctx, uint32_t imageID);
  MediaItem Describe(const platform::context::Context& ctx, const domain::image::Image& img);

 private:
  std::map<uint32_t, int64_t> usageCounts(const platform::context::Context& ctx,
                                          const std::vector<domain::image::Image>& library);

  std::shared_ptr<domain::image::Repository> imageRepository_;
  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::image::VariantFileRepository> variantFiles_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::author::Repository> authors_;
  entryMediaScanner entries_;
};

class RenameMediaUseCase {
 public:
  RenameMediaUseCase(std::shared_ptr<domain::image::Repository> images,
                     std::shared_ptr<domain::audit::Recorder> recorder)
      : imageRepository_(std::move(images)), recorder_(std::move(recorder)) {}

  // The stem gets the current extension; ErrInvalidFilename, ErrImageNotFound.
  domain::image::Image Rename(const platform::context::Context& ctx, uint32_t imageID, std::string_view stem);

 private:
  std::shared_ptr<domain::image::Repository> imageRepository_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

}  // namespace kestrune::infrastructure::useCases
