#pragma once
// Removing an image: its cached variants, its stored file and its row, files
// first so a row never outlives nothing but a missing file.
#include <memory>

#include "internal/domain/image/image.h"
#include "internal/infrastructure/useCases/GetMediaUsageUseCase.h"
#include "internal/infrastructure/useCases/accountDataUseCases.h"
#include "internal/infrastructure/useCases/variantUseCases.h"

namespace kestrune::infrastructure::useCases {

struct mediaRemover {
  std::shared_ptr<domain::image::Repository> imageRepository;
  std::shared_ptr<domain::image::Storage> storage;
  variantCache generated;

  // Variants, then the file, then the row; stops at the first failure.
  void remove(const platform::context::Context& ctx, const domain::image::Image& img) const;
  // The first two steps of remove: variants, then the file; stops at the
  // first failure. After it returns the image's content is gone.
  void removeFiles(const platform::context::Context& ctx, const domain::image::Image& img) const;
  // Variants and the file, both tried; the row stays. Throws the joined
  // failures.
  void discardFiles(const platform::context::Context& ctx, const domain::image::Image& img) const;
};

// A deleted account's avatar goes when nothing but its author shows it.
class accountAvatarMedia final : public AccountAvatarMedia {
 public:
  accountAvatarMedia(std::shared_ptr<GetMediaUsageUseCase> usage, mediaRemover remover)
      : usage_(std::move(usage)), remover_(std::move(remover)) {}
  bool UsedOnlyByAuthor(const platform::context::Context& ctx, uint32_t imageID, uint32_t authorID) override;
  void DiscardFiles(const platform::context::Context& ctx, const domain::image::Image& img) override;

 private:
  std::shared_ptr<GetMediaUsageUseCase> usage_;
  mediaRemover remover_;
};

}  // namespace kestrune::infrastructure::useCases
