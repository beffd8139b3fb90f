#include "internal/infrastructure/useCases/DeleteMediaUseCase.h"

#include <algorithm>

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace audit = domain::audit;
namespace errors = platform::errors;
namespace image = domain::image;

namespace {

std::string idList(const std::vector<uint32_t>& ids) {
  std::string out;
  for (uint32_t id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return out;
}

// The ids asked for that the conditional restore did not give back: rows
// another request changed after they were cleared.
void logLeftAsTheyWere(std::string_view what, std::vector<uint32_t> asked, const std::vector<uint32_t>& restored) {
  std::sort(asked.begin(), asked.end());
  std::vector<uint32_t> left;
  std::set_difference(asked.begin(), asked.end(), restored.begin(), restored.end(), std::back_inserter(left));
  if (left.empty()) return;
  platform::log::Println("media compensation left " + std::string(what) +
                         " as another change set them: " + idList(left));
}

// Runs one compensation; its failure is logged, never thrown.
template <typename F>
void attempt(std::string_view label, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logCompensation(label, errors::From(e));
  }
}

}  // namespace

void logCompensation(std::string_view what, const std::optional<errors::Error>& err) {
  if (!err) return;
  platform::log::Println("media compensation failed to " + std::string(what) + ": " + err->Text());
}

void DeleteMediaUseCase::Delete(const platform::context::Context& ctx, uint32_t imageID) {
  const image::Image img = imageRepository_->Get(ctx, imageID);
  audit::Event event = audit::NewEvent("media.delete", audit::CategoryMedia);
  event.Target = audit::NewTarget("image", std::to_string(img.ID), img.Filename);
  recordingFailure(ctx, *recorder_, event, [&] { removeClearingSites(ctx, img); });
  recorder_->Record(ctx, std::move(event));
}

void DeleteMediaUseCase::removeClearingSites(const platform::context::Context& ctx, const image::Image& img) {
  cleared done;
  done.sites = sites_->ClearImage(ctx, img.ID);
  // From the first cleared reference on, the removal runs to its end (or
  // puts the references back) even when the client goes away: stopping
  // half-way would leave references cleared for an image that stays, or a
  // row for a file that is gone.
  const platform::context::Context after = domain::transaction::AfterCommit(ctx);
  try {
    done.authors = authors_->ClearAvatar(after, img.ID);
    done.articles = articles_->ClearImage(after, img.ID);
    remover_.removeFiles(after, img);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    compensate(after, img.ID, done);
    throw err;
  }
  // The stored file is gone: a failure now leaves the references cleared,
  // since restoring them would point at content that no longer exists.
  imageRepository_->Delete(after, img.ID);
}

void DeleteMediaUseCase::compensate(const platform::context::Context& ctx, uint32_t imageID, const cleared& done) {
  attempt("restore site images",
          [&] { logLeftAsTheyWere("site images", done.sites, sites_->AssignImage(ctx, done.sites, imageID)); });
  attempt("restore author avatars", [&] {
    logLeftAsTheyWere("author avatars", done.authors, authors_->AssignAvatar(ctx, done.authors, imageID));
  });
  attempt("restore article images", [&] {
    const article::ImageReferences restored = articles_->RestoreImage(ctx, done.articles, imageID);
    logLeftAsTheyWere("article covers", done.articles.Cover, restored.Cover);
    logLeftAsTheyWere("article social images", done.articles.Social, restored.Social);
  });
}

}  // namespace kestrune::infrastructure::useCases
