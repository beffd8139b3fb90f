/*
 * Deletes one article version, deletes a whole story, or moves a story to another site, each after
 * a grant check made before any read. The story operations run in a transaction in which lockStory
 * locks the sites and lists the versions again until the locks cover them. Success events are
 * recorded after the transaction, from copies taken inside it, while failures go to recordRefusal,
 * except those of a move's follow-up. The language and slug errors built here name only what the
 * caller can read.
 */
#include "internal/infrastructure/useCases/storyUseCases.h"

#include <algorithm>
#include <set>

#include "internal/domain/article/errors.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/role/role.h"
#include "internal/infrastructure/useCases/articleTarget.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/auditFailures.h"

namespace kestrune::infrastructure::useCases {

namespace access = domain::access;
namespace article = domain::article;
namespace role = domain::role;
namespace site = domain::site;
namespace transaction = domain::transaction;
using platform::context::Context;

namespace {

constexpr int kLockPasses = 5;

errors::Error missing(std::string key) { return errors::Make<role::MissingPermissionError>(std::move(key)); }

// Sorted and free of duplicates, as std::includes needs in lockStory: versions on sites 3, 1, 3
// give {1, 3}.
std::vector<uint32_t> siteIDsOf(const std::vector<article::Article>& versions) {
  std::vector<uint32_t> ids;
  for (const auto& v : versions) ids.push_back(v.SiteID);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Lists the story after its sites (and extra) are locked, repeating while a
// fresh listing shows a site not locked yet. list reads and checks the
// versions.
std::vector<article::Article> lockStory(const Context& ctx, const transaction::Repositories& tx,
                                        const std::function<std::vector<article::Article>()>& list,
                                        std::optional<uint32_t> extra) {
  std::vector<uint32_t> locked;
  // Forces at least one round of locking. Without it a listing with no sites would count as
  // covered by the empty locked list and be returned unlocked.
  bool lockedOnce = false;
  // At most five rounds of locking; the sixth listing only checks the fifth round before the
  // timeout is thrown.
  for (int pass = 0; pass <= kLockPasses; ++pass) {
    auto versions = list();
    auto ids = siteIDsOf(versions);
    if (extra) {
      ids.push_back(*extra);
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    // If the first listing shows site 1 and the one after locking shows 1 and 2, both are locked
    // and the story is listed again. A listing with fewer sites than were locked is covered.
    if (lockedOnce && std::includes(locked.begin(), locked.end(), ids.begin(), ids.end())) return versions;
    if (pass == kLockPasses) break;
    lockSites(ctx, ids, tx);
    locked = ids;
    lockedOnce = true;
  }
  throw transaction::ErrLockTimeout;
}

// Records nothing for quiet errors and missing permissions; otherwise one
// failed event on the earliest readable version of the story.
void recordRefusal(const Context& ctx, audit::Recorder& recorder, article::Repository& articles,
                   const access::ContentCaller& caller, uint32_t storyID, const std::string& action,
                   const errors::Error& err) {
  if (errors::Is(err, role::ErrMissingPermission)) return;
  for (const auto& quiet : quietFailures()) {
    if (errors::Is(err, quiet)) return;
  }
  std::vector<article::Article> readable;
  // Listed afresh, outside the transaction that failed. An error from this read is swallowed so
  // that it can't replace err, which the calling code throws next.
  try {
    readable = sortByCreation(readableVersions(caller, articles.ListByStory(ctx, storyID)));
  } catch (const std::exception&) {
    // Nothing to name the event by: the failure is answered, unrecorded.
    return;
  }
  if (readable.empty()) return;
  recordFailure(ctx, recorder, err, {}, articleEvent(action, readable.front()));
}

}  // namespace

// All or nothing: the first version without the permission throws, and an empty list passes.
void requireUpdateOnAll(const access::ContentCaller& caller, const std::vector<article::Article>& versions) {
  for (const auto& v : versions) {
    if (!permitsOn(caller, "content.update", v)) throw missing("content.update");
  }
}

// Locks in ascending id order whatever order comes in, so two calls for the same sites ask for
// them in the same order and don't wait on each other crosswise. Ids 5, 2, 5 lock 2, then 5.
void lockSites(const Context& ctx, std::vector<uint32_t> siteIDs, const transaction::Repositories& tx) {
  std::sort(siteIDs.begin(), siteIDs.end());
  siteIDs.erase(std::unique(siteIDs.begin(), siteIDs.end()), siteIDs.end());
  for (uint32_t id : siteIDs) tx.Sites.LockSite(ctx, id);
}

void DeleteArticleUseCase::DeleteArticle(const Context& ctx, uint32_t id, const access::ContentCaller& caller) {
  // A caller with no delete scope is refused before the read, so the answer doesn't depend on
  // whether the article exists. The check after the read then applies the scope to this version.
  if (caller.Grants.ScopeFor("content.delete", kArticleTypeKey) == role::ScopeNone) throw missing("content.delete");
  article::Article version = articleRepository_->Get(ctx, id);
  if (!permitsOn(caller, "content.delete", version)) throw missing("content.delete");
  audit::Event e = articleEvent("article.delete", version);
  recordingFailure(ctx, *recorder_, e, [&] { articleRepository_->Delete(ctx, id); });
  recorder_->Record(ctx, std::move(e));
}

void DeleteStoryUseCase::DeleteStory(const Context& ctx, const DeleteStoryCommand& cmd) {
  // A story holds other people's versions: deleting it needs the full scope.
  if (cmd.Caller.Grants.ScopeFor("content.delete", kArticleTypeKey) != role::ScopeAll) {
    throw missing("content.delete");
  }
  std::vector<article::Article> deleted;
  try {
    transactor_->Run(ctx, [&](const transaction::Repositories& tx) {
      auto versions = lockStory(
          ctx, tx,
          [&] {
            auto all = tx.Articles.ListByStory(ctx, cmd.StoryID);
            // One readable version is enough to go on; the full list is returned, because
            // unreadable versions are deleted too.
            if (readableVersions(cmd.Caller, all).empty()) throw article::ErrArticleNotFound;
            return all;
          },
          std::nullopt);
      // Kept outside the transaction, because the events written after it need the details of
      // versions that are gone by then.
      deleted = sortByCreation(versions);
      tx.Articles.DeleteStory(ctx, cmd.StoryID);
    });
  } catch (const std::exception& e) {
    auto err = errors::From(e);
    recordRefusal(ctx, *recorder_, *articles_, cmd.Caller, cmd.StoryID, "article.delete", err);
    throw err;
  }
  // One event for each version; story_id ties them together.
  for (const auto& v : deleted) {
    audit::Event e = articleEvent("article.delete", v);
    e.Params["story_id"] = static_cast<uint64_t>(cmd.StoryID);
    recorder_->Record(ctx, std::move(e));
  }
}

namespace {

// Carries results out of the transaction. moved holds the versions as they were before the move,
// and stays empty when the story is already on the destination.
struct storyMove {
  MoveStoryResult result;
  std::vector<article::Article> moved;
  site::Site origin;
  std::vector<article::Article> readable;
};

// Both checks cover all versions, hidden ones included, and the language check comes first. The
// readable list only limits what the errors name.
void checkDestination(const Context& ctx, const transaction::Repositories& tx, const site::Site& destination,
                      const std::vector<article::Article>& all, const std::vector<article::Article>& readable) {
  auto rows = tx.Localization.Rows(ctx, destination.ID);
  std::vector<std::string> langs;
  for (const auto& v : all) langs.push_back(v.Lang);
  auto missingTags = domain::localization::MissingTags(rows, langs);
  if (!missingTags.empty()) {
    std::set<std::string> readableLangs;
    for (const auto& v : readable) readableLangs.insert(v.Lang);
    // If fr and de are missing and the caller reads only the fr version, the error lists fr alone.
    // When only hidden versions lack their language, the move still fails, with an empty list.
    std::vector<std::string> shown;
    for (const auto& t : missingTags) {
      if (readableLangs.count(t)) shown.push_back(t);
    }
    throw errors::Make<article::LanguageNotEnabledError>(shown);
  }
  std::set<uint32_t> readableIDs;
  for (const auto& v : readable) readableIDs.insert(v.ID);
  // Kept apart from conflicting, because a clash on a version the caller can't read must stop the
  // move without its id being reported.
  bool taken = false;
  std::vector<uint32_t> conflicting;
  for (const auto& v : all) {
    if (!tx.Articles.SlugTaken(ctx, destination.ID, v.Lang, v.Slug, 0)) continue;
    taken = true;
    if (readableIDs.count(v.ID)) conflicting.push_back(v.ID);
  }
  if (taken) throw errors::Make<article::SlugConflictError>(conflicting);
}

}  // namespace

// followUp runs in the same transaction after the move, so its exception fails the move as well.
// It also runs when the story is already on the destination.
MoveStoryResult MoveStoryUseCase::MoveStoryThen(const Context& ctx, const MoveStoryCommand& cmd,
                                                const FollowUp& followUp) {
  if (cmd.Caller.Grants.ScopeFor("content.update", kArticleTypeKey) == role::ScopeNone) {
    throw missing("content.update");
  }
  storyMove move;
  bool followUpFailed = false;
  try {
    transactor_->Run(ctx, [&](const transaction::Repositories& tx) {
      std::vector<article::Article> all;
      // Lists and checks in one step, since lockStory calls it on each pass: the permissions then
      // hold for the versions as listed under the locks. It refreshes all and move.readable by
      // reference, so its return value can be dropped below.
      auto authorized = [&] {
        all = sortByCreation(tx.Articles.ListByStory(ctx, cmd.StoryID));
        move.readable = readableVersions(cmd.Caller, all);
        if (move.readable.empty()) throw article::ErrArticleNotFound;
        requireUpdateOnAll(cmd.Caller, all);
        return all;
      };
      // Run once before the site lookup, so that a caller without access is refused before the
      // answer can depend on whether SiteKey exists.
      authorized();
      site::Site destination = tx.Sites.GetByKey(ctx, cmd.SiteKey);
      lockStory(ctx, tx, authorized, destination.ID);
      move.origin = tx.Sites.Get(ctx, move.readable.front().SiteID);
      move.result.StoryID = cmd.StoryID;
      move.result.Site = destination;
      for (const auto& v : move.readable) move.result.ArticleIDs.push_back(v.ID);
      if (move.origin.ID != destination.ID) {
        checkDestination(ctx, tx, destination, all, move.readable);
        std::vector<article::Article> toMove;
        std::vector<uint32_t> ids;
        for (const auto& v : all) {
          // The skipped version is not written and gets no event here, though it went through the
          // same checks and its id is in ArticleIDs when readable.
          if (v.ID == cmd.SkipArticleID) continue;
          toMove.push_back(v);
          ids.push_back(v.ID);
        }
        if (!ids.empty()) tx.Articles.MoveToSite(ctx, ids, destination.ID);
        move.moved = toMove;
      }
      if (followUp) {
        try {
          followUp(tx);
        } catch (const std::exception&) {
          followUpFailed = true;
          throw;
        }
      }
    });
  } catch (const std::exception& e) {
    auto err = errors::From(e);
    // A follow-up's error is passed on without being recorded as a refused move.
    if (followUpFailed) throw err;
    // A slug clash raised by the write itself gets the same error type as one found by
    // checkDestination, with no ids because none was identified.
    if (errors::Is(err, article::ErrSlugTaken)) err = errors::Make<article::SlugConflictError>(std::vector<uint32_t>{});
    recordRefusal(ctx, *recorder_, *articles_, cmd.Caller, cmd.StoryID, "article.edit", err);
    throw err;
  }
  for (const auto& v : move.moved) {
    audit::Event e = articleEvent("article.edit", v);
    e.Changes.push_back(audit::TextChange("site", move.origin.Name, move.result.Site.Name));
    recorder_->Record(ctx, std::move(e));
  }
  return move.result;
}

}  // namespace kestrune::infrastructure::useCases
