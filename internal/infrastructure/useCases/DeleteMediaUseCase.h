#pragma once
// Deleting an image. Nothing refuses a deletion because the image is in use:
// the site, author and article references that would dangle are cleared
// first, each its own change, and undone when a later step fails. Article
// bodies and entry media fields keep naming the image.
#include <memory>
#include <vector>

#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/useCases/mediaRemover.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

class DeleteMediaUseCase {
 public:
  DeleteMediaUseCase(std::shared_ptr<domain::image::Repository> images, mediaRemover remover,
                     std::shared_ptr<domain::audit::Recorder> recorder, std::shared_ptr<domain::site::Repository> sites,
                     std::shared_ptr<domain::author::Repository> authors,
                     std::shared_ptr<domain::article::Repository> articles)
      : imageRepository_(std::move(images)),
        remover_(std::move(remover)),
        recorder_(std::move(recorder)),
        sites_(std::move(sites)),
        authors_(std::move(authors)),
        articles_(std::move(articles)) {}

  // ErrImageNotFound (nothing recorded); otherwise the error of the failed
  // step, with the failed "media.delete" event recorded.
  void Delete(const platform::context::Context& ctx, uint32_t imageID);

 private:
  // The references a deletion cleared so far.
  struct cleared {
    std::vector<uint32_t> sites;
    std::vector<uint32_t> authors;
    domain::article::ImageReferences articles;
  };

  void removeClearingSites(const platform::context::Context& ctx, const domain::image::Image& img);
  // Gives the image back to the cleared references that are still empty; a
  // reference another request filled meanwhile keeps its new image (logged).
  void compensate(const platform::context::Context& ctx, uint32_t imageID, const cleared& done);

  std::shared_ptr<domain::image::Repository> imageRepository_;
  mediaRemover remover_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::author::Repository> authors_;
  std::shared_ptr<domain::article::Repository> articles_;
};

// One log line for a failed compensation; nothing for none.
void logCompensation(std::string_view what, const std::optional<platform::errors::Error>& err);

}  // namespace kestrune::infrastructure::useCases
