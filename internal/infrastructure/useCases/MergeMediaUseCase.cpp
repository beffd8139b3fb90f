/*
 * Runs a merge in stages: checks and planning on plain reads, then one transaction that moves the
 * references and deletes the copies' rows, then removal of the copies' files. The plan holds only
 * candidate article ids and entry references; bodies are read afresh inside the transaction. The
 * order matters: references move before rows go, and files go only once Run has returned, so a
 * merge that fails still has its files. Merge wraps merge, turns the outcome into an audit event
 * and throws a failure again after recording it.
 */
#include "internal/infrastructure/useCases/MergeMediaUseCase.h"

#include <algorithm>
#include <set>

#include "internal/domain/article/errors.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace audit = domain::audit;
namespace errors = platform::errors;
namespace image = domain::image;
namespace json = platform::json;

namespace {

// No id repeats, none is 0, and the kept image is not among the copies.
void validateMergeRequest(uint32_t keepID, const std::vector<uint32_t>& mergeIDs) {
  // An empty copy list is refused instead of passing as a merge of nothing.
  if (keepID == 0 || mergeIDs.empty()) throw image::ErrInvalidMergeRequest;
  // Seeding the set with keepID lets one insert test catch both a repeat and the kept image
  // itself: with keepID 5, {7, 5} fails at the 5 and {7, 7} at the second 7.
  std::set<uint32_t> seen{keepID};
  for (uint32_t id : mergeIDs) {
    if (id == 0 || !seen.insert(id).second) throw image::ErrInvalidMergeRequest;
  }
}

// Each body is read again inside the transaction, so the rewrite starts
// from the current text; an article deleted since the planning is skipped.
std::vector<uint32_t> rewriteBodies(const platform::context::Context& ctx, article::Repository& articles,
                                    const std::vector<uint32_t>& articleIDs, const std::vector<image::Image>& copies,
                                    const image::Image& kept) {
  const std::string keptName = image::StoredName(kept.Path);
  std::vector<uint32_t> rewritten;
  for (uint32_t id : articleIDs) {
    article::Article a;
    try {
      a = articles.Get(ctx, id);
    } catch (const std::exception& e) {
      // Only a missing article is passed over. Another error leaves the transaction callback as an
      // exception, so the merge does not go on with a body it could not read.
      errors::Error err = errors::From(e);
      if (errors::Is(err, article::ErrArticleNotFound)) continue;
      throw err;
    }
    std::string body = a.Body;
    // The replacements build on one string, so a body that uses several copies is written once
    // with all of them replaced.
    for (const image::Image& copy : copies)
      body = image::ReplaceStoredName(body, image::StoredName(copy.Path), keptName);
    // A body that no longer names a copy is neither written nor reported as updated.
    if (body == a.Body) continue;
    articles.UpdateBody(ctx, id, body);
    rewritten.push_back(id);
  }
  return rewritten;
}

// An article can be in both lists, when its body named a copy and its cover pointed at one.
// std::unique drops only neighbouring repeats, so the sort must come first: {9, 3} and {3, 4} give
// {3, 3, 4, 9} and then {3, 4, 9}.
std::vector<uint32_t> updatedArticleIds(std::vector<uint32_t> rewritten, const std::vector<uint32_t>& repointed) {
  rewritten.insert(rewritten.end(), repointed.begin(), repointed.end());
  std::sort(rewritten.begin(), rewritten.end());
  rewritten.erase(std::unique(rewritten.begin(), rewritten.end()), rewritten.end());
  return rewritten;
}

}  // namespace

// Throws at the first copy that is missing or differs, before anything has been written. The
// copies come back in the order of mergeIDs.
std::vector<image::Image> MergeMediaUseCase::loadCopies(const platform::context::Context& ctx,
                                                        const std::vector<uint32_t>& mergeIDs,
                                                        const image::Image& kept) {
  std::vector<image::Image> copies;
  for (uint32_t id : mergeIDs) {
    image::Image copy;
    try {
      copy = imageRepository_->Get(ctx, id);
    } catch (const std::exception& e) {
      errors::Error err = errors::From(e);
      // A missing copy gets its own error, which keeps it apart from a missing kept image, whose
      // error passes through merge unchanged.
      if (errors::Is(err, image::ErrImageNotFound)) throw image::ErrMergedCopyGone;
      throw err;
    }
    // A copy without a hash never merges, not even into a kept image
    // without one.
    if (copy.SHA256.empty() || copy.SHA256 != kept.SHA256) throw image::ErrMergedCopyDiffers;
    copies.push_back(std::move(copy));
  }
  return copies;
}

// The repository search only narrows the field; ContainsStoredName decides whether the body really
// uses the name. The set joins articles found for several copies and yields ascending ids, the
// order in which rewriteBodies then updates them.
std::vector<uint32_t> MergeMediaUseCase::planRewrites(const platform::context::Context& ctx,
                                                      const std::vector<image::Image>& copies) {
  std::set<uint32_t> ids;
  for (const image::Image& copy : copies) {
    const std::string name = image::StoredName(copy.Path);
    for (const article::Article& a : articleRepository_->FindByBodyContaining(ctx, name)) {
      if (image::ContainsStoredName(a.Body, name)) ids.insert(a.ID);
    }
  }
  return {ids.begin(), ids.end()};
}

MergeMediaResult MergeMediaUseCase::applyMerge(const platform::context::Context& ctx,
                                               const std::vector<image::Image>& copies,
                                               const std::vector<uint32_t>& articleIDs, const image::Image& kept,
                                               const std::vector<mediaEntry>& referencing) {
  std::vector<uint32_t> copyIDs;
  for (const image::Image& c : copies) copyIDs.push_back(c.ID);
  MergeMediaResult result;
  // The writes go through the repositories in tx, not through the members, which is what ties them
  // to this transaction. An exception from a step leaves the callback, and the partly filled
  // result is then not returned.
  transactor_->Run(ctx, [&](const domain::transaction::Repositories& tx) {
    const std::vector<uint32_t> rewritten = rewriteBodies(ctx, tx.Articles, articleIDs, copies, kept);
    const std::vector<uint32_t> repointed = tx.Articles.RepointImage(ctx, copyIDs, kept.ID);
    result.SitesUpdated = tx.Sites.RepointImage(ctx, copyIDs, kept.ID);
    result.AuthorsUpdated = tx.Authors.RepointAvatar(ctx, copyIDs, kept.ID);
    result.EntriesUpdated = repointEntries(ctx, tx.Entries, referencing, copyIDs, kept.ID);
    // The rows are deleted last, after the calls above have moved the references to kept.ID.
    for (uint32_t id : copyIDs) tx.Images.Delete(ctx, id);
    // The count is taken from the joined list, so an article changed in both body and cover counts
    // once.
    result.UpdatedArticleIDs = updatedArticleIds(rewritten, repointed);
    result.ArticlesUpdated = static_cast<int64_t>(result.UpdatedArticleIDs.size());
    result.Merged = static_cast<int64_t>(copies.size());
  });
  return result;
}

// Each copy has its own try, so one failed removal does not keep the next from being tried.
// Failures are logged and not thrown, because the merge itself has already committed.
void MergeMediaUseCase::discardCopies(const platform::context::Context& ctx, const std::vector<image::Image>& copies) {
  for (const image::Image& copy : copies) {
    try {
      remover_.discardFiles(ctx, copy);
    } catch (const std::exception& e) {
      platform::log::Println("media merge: could not remove the files of " + image::StoredName(copy.Path) + ": " +
                             errors::From(e).Text());
    }
  }
}

MergeMediaResult MergeMediaUseCase::merge(const platform::context::Context& ctx, uint32_t keepID,
                                          const std::vector<uint32_t>& mergeIDs, const entryMediaIndex* index) {
  validateMergeRequest(keepID, mergeIDs);
  // The kept image is read first because loadCopies compares each copy's hash with its hash.
  const image::Image kept = imageRepository_->Get(ctx, keepID);
  const std::vector<image::Image> copies = loadCopies(ctx, mergeIDs, kept);
  const std::vector<uint32_t> articleIDs = planRewrites(ctx, copies);
  // Declared outside the if, because index may point at it and is still used after that block.
  entryMediaIndex built;
  if (index == nullptr) {
    built = entries_.index(ctx);
    index = &built;
  }
  const std::vector<mediaEntry> referencing = index->referencing(mergeIDs);
  MergeMediaResult result = applyMerge(ctx, copies, articleIDs, kept, referencing);
  // The rows are gone for good now; a file that cannot be removed only
  // leaves an orphan in storage, and a client that leaves must not make one.
  const platform::context::Context committed = domain::transaction::AfterCommit(ctx);
  discardCopies(committed, copies);
  return result;
}

MergeMediaResult MergeMediaUseCase::Merge(const platform::context::Context& ctx, uint32_t keepID,
                                          const std::vector<uint32_t>& mergeIDs) {
  MergeMediaResult result;
  std::optional<errors::Error> failure;
  // The failure is held back instead of passing straight through, so that the target lookup below
  // serves both outcomes.
  try {
    result = merge(ctx, keepID, mergeIDs);
  } catch (const std::exception& e) {
    failure = errors::From(e);
  }
  audit::Event event = audit::NewEvent("media.merge", audit::CategoryMedia);
  // A merge that went through names its kept image even if the client has
  // left meanwhile.
  const platform::context::Context lookup = failure ? ctx : domain::transaction::AfterCommit(ctx);
  // An id of 0 has already been refused by validateMergeRequest and names no image to look up.
  if (keepID != 0) {
    try {
      const image::Image kept = imageRepository_->Get(lookup, keepID);
      event.Target = audit::NewTarget("image", std::to_string(kept.ID), kept.Filename);
    } catch (const std::exception&) {
      // A kept image that cannot be read leaves the event without a target.
    }
  }
  if (failure) {
    recordFailure(ctx, *recorder_, *failure, {}, std::move(event));
    throw *failure;
  }
  // The event carries two of the counts; those for sites, authors and entries reach the caller
  // only through the result.
  event.Params["merged"] = json::Value(result.Merged);
  event.Params["articles_updated"] = json::Value(result.ArticlesUpdated);
  recorder_->Record(ctx, std::move(event));
  return result;
}

}  // namespace kestrune::infrastructure::useCases
