/*
 * Edits one stored article version, or switches it online or offline, and writes what changed to
 * the audit log. Update first settles whether the caller may act, then checks the request against
 * the stored version, resolves the slug and only then writes. The write goes straight to the
 * repository, or through the story mover when the site changes and the story has versions the
 * caller cannot read. The version read at the start serves throughout as the "before" side: for
 * permissions, for the slug and for the list of changes. An edit that changed nothing leaves no
 * event.
 */
#include "internal/infrastructure/useCases/UpdateArticleUseCase.h"

#include <set>

#include "internal/domain/article/errors.h"
#include "internal/domain/audit/changes.h"
#include "internal/domain/role/role.h"
#include "internal/domain/slug/slug.h"
#include "internal/infrastructure/useCases/articleSlug.h"
#include "internal/infrastructure/useCases/articleTarget.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/renderArticleBody.h"

namespace kestrune::infrastructure::useCases {

namespace access = domain::access;
namespace article = domain::article;
namespace role = domain::role;
namespace site = domain::site;
namespace transaction = domain::transaction;
using platform::context::Context;

namespace {

// Each lost round costs a conditional clear and a read, so the bound keeps a schedule that changes
// again and again from holding the request.
constexpr int kClearRounds = 3;

errors::Error missing(std::string key) { return errors::Make<role::MissingPermissionError>(std::move(key)); }

std::string bylineNames(const std::vector<domain::author::Byline>& bylines) {
  std::string out;
  for (const auto& b : bylines) {
    if (!out.empty()) out += ", ";
    out += b.Name;
  }
  return out;
}

// The order is kept, so comparing two of these lists also shows a mere reordering of the authors.
std::vector<uint32_t> bylineIDs(const std::vector<domain::author::Byline>& bylines) {
  std::vector<uint32_t> ids;
  for (const auto& b : bylines) ids.push_back(b.ID);
  return ids;
}

}  // namespace

// At is left unset as well as Slug: Update fills in both, the slug after it has been checked
// against the target site.
article::Update UpdateArticleCommand::toUpdate() const {
  article::Update u;
  u.Title = Title;
  u.IfRevision = IfRevision;
  u.Body = Body;
  u.SiteID = SiteID;
  u.AuthorIDs = AuthorIDs;
  u.Excerpt = Excerpt;
  u.SEOTitle = SEOTitle;
  u.SEODescription = SEODescription;
  u.CoverImageID = CoverImageID;
  u.CoverImageAlt = CoverImageAlt;
  u.SocialTitle = SocialTitle;
  u.SocialDescription = SocialDescription;
  u.SocialImageID = SocialImageID;
  u.CanonicalURL = CanonicalURL;
  u.Noindex = Noindex;
  // An absent list leaves the stored codes alone, while a present but empty one is passed on as an
  // empty list. Repeats are dropped in order of first appearance: b, a, b becomes b, a.
  if (SEODismissed) {
    std::vector<std::string> codes;
    std::set<std::string> seen;
    for (const auto& c : *SEODismissed) {
      if (seen.insert(c).second) codes.push_back(c);
    }
    u.SEODismissed = std::move(codes);
  }
  return u;
}

std::pair<std::optional<article::Schedule>, std::optional<article::Schedule>> clearSeenSchedule(
    const Context& ctx, article::Repository& articles, uint32_t id, article::Schedule seen) {
  for (int round = 0; round < kClearRounds; ++round) {
    // The clear succeeds only if the stored schedule is still the one seen, so a newer one is
    // never removed unread.
    if (articles.ClearScheduleIf(ctx, id, seen)) return {seen, std::nullopt};
    article::Article now = articles.Get(ctx, id);
    if (!now.Schedule) return {std::nullopt, std::nullopt};
    // The scheduler ran it meanwhile: that run stays on record.
    if (now.Schedule->Ran() && !seen.Ran()) return {std::nullopt, now.Schedule};
    // Another schedule is there now, so the next round tries to clear that one instead.
    seen = *now.Schedule;
  }
  // All rounds were lost: nothing was cleared, and a fresh read tells what stands now.
  return {std::nullopt, articles.Get(ctx, id).Schedule};
}

// Gives the slug to write, or none if the stored one can stay. The slug considered is also left in
// requested, because Update needs it to word a conflict when no new slug is written.
std::optional<std::string> UpdateArticleUseCase::resolveSlug(const Context& ctx, const article::Article& before,
                                                             const UpdateArticleCommand& cmd, std::string& requested) {
  uint32_t siteID = cmd.SiteID.value_or(before.SiteID);
  if (cmd.Slug && !cmd.Slug->empty()) {
    requested = *cmd.Slug;
  } else if (cmd.Slug) {
    // An emptied slug is made again from the title as it was stored.
    requested = domain::slug::Generate(before.Title, "article");
  } else {
    requested = before.Slug;
  }
  if (requested.empty()) return std::nullopt;
  if (requested == before.Slug && siteID == before.SiteID) return std::nullopt;
  // The check runs on the site the version will belong to and leaves out the version itself.
  // Moving "news" from site 1 to site 2 is therefore checked on site 2, though the slug does not
  // change.
  if (articleRepository_->SlugTaken(ctx, siteID, before.Lang, requested, before.ID)) {
    throw slugConflict(ctx, *articleRepository_, siteID, before.Lang, requested, before.ID);
  }
  // Only the site changes: the slug is free there and needs no write.
  if (requested == before.Slug) return std::nullopt;
  return requested;
}

// No image gives an empty label. An image with an empty file name is shown by its id, just like
// one that cannot be read.
std::string UpdateArticleUseCase::imageLabel(const Context& ctx, const std::optional<uint32_t>& id) {
  if (!id) return "";
  try {
    auto img = images_->Get(ctx, *id);
    if (!img.Filename.empty()) return img.Filename;
  } catch (const std::exception&) {
    // Only a label for the log: the id stands in for a name that cannot be read.
  }
  return std::to_string(*id);
}

void UpdateArticleUseCase::recordEdit(const Context& ctx, const article::Article& before, const article::Article& after,
                                      const std::optional<site::Site>& destination) {
  // The edit is in: the names below describe it even if the client has left.
  const Context committed = transaction::AfterCommit(ctx);
  std::vector<audit::Change> changes = audit::ArticleChanges(before, after);
  for (auto& c : audit::SEOChanges(before, after)) changes.push_back(std::move(c));
  if (before.CoverImageID != after.CoverImageID) {
    changes.push_back(audit::TextChange("cover_image", imageLabel(committed, before.CoverImageID),
                                        imageLabel(committed, after.CoverImageID)));
  }
  if (before.SocialImageID != after.SocialImageID) {
    changes.push_back(audit::TextChange("social_image", imageLabel(committed, before.SocialImageID),
                                        imageLabel(committed, after.SocialImageID)));
  }
  // A destination is also present when the request names the site the version is already on, hence
  // the comparison of ids.
  if (destination && after.SiteID != before.SiteID) {
    std::string oldName = std::to_string(before.SiteID);
    try {
      oldName = sites_->Get(committed, before.SiteID).Name;
    } catch (const std::exception&) {
      // Only a label for the log: the id stands in for a name that cannot be read.
    }
    changes.push_back(audit::TextChange("site", oldName, destination->Name));
  }
  // Ids decide whether there is a change and names only describe it, so an author renamed in the
  // meantime is not logged as an edit.
  if (bylineIDs(before.Authors) != bylineIDs(after.Authors)) {
    changes.push_back(audit::TextChange("authors", bylineNames(before.Authors), bylineNames(after.Authors)));
  }
  if (changes.empty()) return;
  audit::Event e = articleEvent("article.edit", after);
  e.Changes = std::move(changes);
  recorder_->Record(ctx, std::move(e));
}

article::Article UpdateArticleUseCase::Update(const Context& ctx, uint32_t id, const access::ContentCaller& caller,
                                              const UpdateArticleCommand& cmd) {
  // This comes before the read, so a caller without the permission in any scope gets the same
  // answer whether or not the id exists.
  if (caller.Grants.ScopeFor("content.update", kArticleTypeKey) == role::ScopeNone) throw missing("content.update");
  article::Article before = articleRepository_->Get(ctx, id);
  if (!permitsOn(caller, "content.update", before)) throw missing("content.update");
  // A caller who may update but not read the version is told that it does not exist.
  if (!canRead(caller, before)) throw article::ErrArticleNotFound;

  audit::Event failed = articleEvent("article.edit", before);
  // Records the refusal and hands the error back, so that the throw stays visible where it
  // happens. Errors thrown without it or onFailure are not recorded by this method.
  auto fail = [&](const errors::Error& err) {
    recordFailure(ctx, *recorder_, err, {}, failed);
    return err;
  };
  // If the client edited revision 4 and 5 is stored, the error carries 5. The expected revision
  // also travels in the update to the repository.
  if (cmd.IfRevision && *cmd.IfRevision != before.EditRevision) {
    throw fail(errors::Make<article::RevisionConflictError>(before.EditRevision));
  }
  if (cmd.Title && !titleLengthValid(*cmd.Title)) throw fail(article::ErrTitleLength);

  std::optional<site::Site> destination;
  if (cmd.SiteID) destination = sites_->Get(ctx, *cmd.SiteID);

  bool throughMover = false;
  if (cmd.SiteID && *cmd.SiteID != before.SiteID) {
    onFailure(
        [&] {
          // Story id 0 means the version belongs to no story and is treated as a story of one.
          std::vector<article::Article> story = before.StoryID == 0
                                                    ? std::vector<article::Article>{before}
                                                    : articleRepository_->ListByStory(ctx, before.StoryID);
          // With two or more readable versions the caller has to move the story as a whole. Past
          // this line at most one is readable, so a longer story holds versions hidden from the
          // caller, and the mover takes them along. The update permission is still required on all
          // of them.
          if (readableVersions(caller, story).size() > 1) throw article::ErrStoryMustMoveWhole;
          requireUpdateOnAll(caller, story);
          if (story.size() > 1) {
            throughMover = true;
          } else if (!before.Lang.empty()) {
            // A version moving alone needs its language enabled on the destination; one without a
            // language skips the test.
            auto rows = localization_->Rows(ctx, destination->ID);
            if (!domain::localization::MissingTags(rows, {before.Lang}).empty()) {
              throw errors::Make<article::LanguageNotEnabledError>(std::vector<std::string>{before.Lang});
            }
          }
        },
        fail);
  }

  if (cmd.AuthorIDs) {
    // The result is dropped: the read is there to throw before anything is written.
    for (uint32_t a : *cmd.AuthorIDs) authors_->Get(ctx, a);
  }
  if (cmd.Slug && !cmd.Slug->empty() && !domain::slug::IsValid(*cmd.Slug)) throw article::ErrInvalidArticleSlug;
  if (cmd.CanonicalURL) article::ValidateCanonicalURL(*cmd.CanonicalURL);
  if (cmd.CoverImageID.Value) images_->Get(ctx, *cmd.CoverImageID.Value);
  if (cmd.SocialImageID.Value) images_->Get(ctx, *cmd.SocialImageID.Value);

  article::Update update = cmd.toUpdate();
  std::string requested;
  onFailure([&] { update.Slug = resolveSlug(ctx, before, cmd, requested); }, fail);
  update.At = now_();

  article::Article stored;
  errors::Error writeErr;
  if (throughMover) {
    MoveStoryCommand move{before.StoryID, destination->Key, caller, before.ID};
    errors::Error followUpErr;
    try {
      // The edit must use the repositories of the transaction handed in, so that it stands or
      // falls with the move.
      storyMover_->MoveStoryThen(ctx, move, [&](const transaction::Repositories& tx) {
        try {
          stored = tx.Articles.Update(ctx, id, update);
        } catch (const std::exception& e) {
          // Noting the error here tells a failed edit from a refusal by the mover. The rethrow
          // lets the mover see the failure too.
          followUpErr = errors::From(e);
          throw;
        }
      });
    } catch (const std::exception& e) {
      writeErr = errors::From(e);
      // The mover refused before the edit ran and has recorded its refusal.
      if (!followUpErr) throw writeErr;
    }
  } else {
    try {
      stored = articleRepository_->Update(ctx, id, update);
    } catch (const std::exception& e) {
      // Answered below, once a taken slug has been put into words.
      writeErr = errors::From(e);
    }
  }

  if (writeErr) {
    // Another writer can take the slug between the check in resolveSlug and this write. With no
    // new slug in the update, requested still names the one that clashed.
    if (errors::Is(writeErr, article::ErrSlugTaken)) {
      uint32_t siteID = cmd.SiteID.value_or(before.SiteID);
      std::string slug = update.Slug.value_or(requested);
      writeErr = slugConflict(ctx, *articleRepository_, siteID, before.Lang, slug, before.ID);
    }
    throw fail(writeErr);
  }
  // This has to come before rendering, which moves the stored version away.
  recordEdit(ctx, before, stored, destination);
  return renderArticle(*bodyRenderer_, cmd.Format, std::move(stored));
}

article::Article UpdateArticleUseCase::UpdateIsOnline(const Context& ctx, uint32_t id,
                                                      const access::ContentCaller& caller, bool online,
                                                      const article::BodyFormat& format) {
  if (caller.Grants.ScopeFor("content.publish", kArticleTypeKey) == role::ScopeNone) throw missing("content.publish");
  article::Article before = articleRepository_->Get(ctx, id);
  if (!permitsOn(caller, "content.publish", before)) throw missing("content.publish");
  std::string action = online ? "article.publish" : "article.unpublish";
  audit::Event failed = articleEvent(action, before);

  article::Article stored;
  recordingFailure(ctx, *recorder_, failed, [&] {
    // Only a step from offline to online needs the language enabled; unpublishing, or publishing
    // what is already online, passes.
    if (online && !before.IsOnline && !before.Lang.empty()) {
      auto rows = localization_->Rows(ctx, before.SiteID);
      if (!domain::localization::MissingTags(rows, {before.Lang}).empty()) throw article::ErrLanguageDisabled;
    }
    stored = articleRepository_->UpdateIsOnline(ctx, id, online, now_());
    // Publishing clears any schedule, pending or run. Unpublishing clears only one that has run,
    // so a pending one survives it.
    if (before.Schedule && (online || before.Schedule->Ran())) {
      // The change of state is in: a client leaving now must not leave its
      // schedule behind, nor have the change recorded as a failure.
      const Context committed = transaction::AfterCommit(ctx);
      // The result shows the schedule that stands after the clear, which may be one set in the
      // meantime.
      stored.Schedule = clearSeenSchedule(committed, *articleRepository_, id, *before.Schedule).second;
    }
  });
  auto changes = audit::ArticleChanges(before, stored);
  if (!changes.empty()) {
    audit::Event e = articleEvent(action, stored);
    e.Changes = std::move(changes);
    recorder_->Record(ctx, std::move(e));
  }
  return renderArticle(*bodyRenderer_, format, std::move(stored));
}

}  // namespace kestrune::infrastructure::useCases
