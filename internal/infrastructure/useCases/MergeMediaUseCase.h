#pragma once
// Folding byte-identical copies of an image into one kept image: every
// article body, cover and social image, site default social image, author
// avatar and entry media field that uses a copy is pointed at the kept image
// and the copies' rows go, all in one transaction; the copies' files are
// discarded after it commits.
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/image/image.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/entryMedia.h"
#include "internal/infrastructure/useCases/mediaRemover.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

struct MergeMediaResult {
  int64_t ArticlesUpdated = 0;  // the length of UpdatedArticleIDs
  int64_t Merged = 0;           // copies removed
  int64_t SitesUpdated = 0;
  int64_t AuthorsUpdated = 0;
  int64_t EntriesUpdated = 0;
  // Articles whose body was rewritten or whose cover or social image was
  // repointed; ascending, each once.
  std::vector<uint32_t> UpdatedArticleIDs;
};

class MergeMediaUseCase {
 public:
  MergeMediaUseCase(std::shared_ptr<domain::image::Repository> images,
                    std::shared_ptr<domain::article::Repository> articles, mediaRemover remover,
                    std::shared_ptr<domain::audit::Recorder> recorder, entryMediaScanner entries,
                    std::shared_ptr<domain::transaction::Transactor> transactor)
      : imageRepository_(std::move(images)),
        articleRepository_(std::move(articles)),
        remover_(std::move(remover)),
        recorder_(std::move(recorder)),
        entries_(std::move(entries)),
        transactor_(std::move(transactor)) {}

  // The merge with its "media.merge" event. ErrInvalidMergeRequest,
  // ErrImageNotFound, ErrMergedCopyGone, ErrMergedCopyDiffers, a lock
  // time-out or a database error; a refused or failed merge changes nothing.
  MergeMediaResult Merge(const platform::context::Context& ctx, uint32_t keepID, const std::vector<uint32_t>& mergeIDs);

  // The same work without an event. The duplicate purge passes the entry
  // index it planned with; without one a fresh index is built.
  MergeMediaResult merge(const platform::context::Context& ctx, uint32_t keepID, const std::vector<uint32_t>& mergeIDs,
                         const entryMediaIndex* index = nullptr);

 private:
  std::vector<domain::image::Image> loadCopies(const platform::context::Context& ctx,
                                               const std::vector<uint32_t>& mergeIDs, const domain::image::Image& kept);
  std::vector<uint32_t> planRewrites(const platform::context::Context& ctx,
                                     const std::vector<domain::image::Image>& copies);
  MergeMediaResult applyMerge(const platform::context::Context& ctx, const std::vector<domain::image::Image>& copies,
                              const std::vector<uint32_t>& articleIDs, const domain::image::Image& kept,
                              const std::vector<mediaEntry>& referencing);
  void discardCopies(const platform::context::Context& ctx, const std::vector<domain::image::Image>& copies);

  std::shared_ptr<domain::image::Repository> imageRepository_;
  std::shared_ptr<domain::article::Repository> articleRepository_;
  mediaRemover remover_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  entryMediaScanner entries_;
  std::shared_ptr<domain::transaction::Transactor> transactor_;
};

}  // namespace kestrune::infrastructure::useCases
