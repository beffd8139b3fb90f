/*
 * Takes images out of storage in a fixed order, variants before the original, and answers whether
 * an author is the sole user of an avatar. A failed file step in remove leaves the row in place,
 * so the image can still be found and removed again.
 */
#include "internal/infrastructure/useCases/mediaRemover.h"

#include <algorithm>

#include "internal/domain/transaction/transaction.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace image = domain::image;

void mediaRemover::remove(const platform::context::Context& ctx, const image::Image& img) const {
  removeFiles(ctx, img);
  // The file is gone: its row goes too, whether or not the client waits.
  imageRepository->Delete(domain::transaction::AfterCommit(ctx), img.ID);
}

void mediaRemover::removeFiles(const platform::context::Context& ctx, const image::Image& img) const {
  const std::string name = image::StoredName(img.Path);
  generated.purgeSource(ctx, name);
  storage->Delete(ctx, name);
}

void mediaRemover::discardFiles(const platform::context::Context& ctx, const image::Image& img) const {
  const std::string name = image::StoredName(img.Path);
  // Failures are collected so that a failed purge does not keep the stored file from being
  // deleted.
  std::vector<errors::Error> failed;
  try {
    generated.purgeSource(ctx, name);
  } catch (const std::exception& e) {
    failed.push_back(errors::From(e));
  }
  try {
    storage->Delete(ctx, name);
  } catch (const std::exception& e) {
    failed.push_back(errors::From(e));
  }
  if (!failed.empty()) throw errors::Join(failed);
}

bool accountAvatarMedia::UsedOnlyByAuthor(const platform::context::Context& ctx, uint32_t imageID, uint32_t authorID) {
  const std::vector<MediaUsage> users = usage_->Usage(ctx, imageID);
  // The id must match as well as the type, so another author's use blocks removal. An image
  // without uses passes, as all_of is true for an empty list.
  return std::all_of(users.begin(), users.end(),
                     [authorID](const MediaUsage& u) { return u.Type == "author" && u.ID == authorID; });
}

void accountAvatarMedia::DiscardFiles(const platform::context::Context& ctx, const image::Image& img) {
  remover_.discardFiles(ctx, img);
}

}  // namespace kestrune::infrastructure::useCases
