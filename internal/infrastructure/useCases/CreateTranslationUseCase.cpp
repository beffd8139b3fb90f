/*
 * Adds a language version to a story. CreateTranslation first finds the base version and its
 * siblings, then plan validates the command against them without writing, and createInTransaction
 * repeats the checks on base and source under the site lock before storing the draft. Because the
 * plan is made outside the transaction, what it found may have changed by then. A taken slug or a
 * lock timeout leads to another attempt with the same plan.
 */
#include "internal/infrastructure/useCases/CreateTranslationUseCase.h"

#include "internal/domain/article/errors.h"
#include "internal/domain/author/author.h"
#include "internal/domain/language/language.h"
#include "internal/domain/role/role.h"
#include "internal/domain/slug/slug.h"
#include "internal/infrastructure/useCases/CreateArticleUseCase.h"
#include "internal/infrastructure/useCases/articleSlug.h"
#include "internal/infrastructure/useCases/articleTarget.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/renderArticleBody.h"

namespace kestrune::infrastructure::useCases {

namespace access = domain::access;
namespace article = domain::article;
namespace localization = domain::localization;
namespace role = domain::role;
namespace transaction = domain::transaction;
using platform::context::Context;

namespace {
constexpr int kTranslationAttempts = 5;

// Both errors come from competing writers and may be gone on the next attempt; others would only
// repeat.
bool retryable(const errors::Error& err) {
  return errors::Is(err, article::ErrSlugTaken) || errors::Is(err, transaction::ErrLockTimeout);
}
}  // namespace

// Fills base with the version to translate and story with its siblings. A non-zero StoryID takes
// precedence over ArticleID. A version the caller may not read is reported as not found, exactly
// like a missing one.
void CreateTranslationUseCase::resolveBase(const Context& ctx, const CreateTranslationCommand& cmd,
                                           article::Article& base, std::vector<article::Article>& story) {
  if (cmd.StoryID != 0) {
    story = articles_->ListByStory(ctx, cmd.StoryID);
    // Only readable versions can become the base, yet story keeps the unreadable ones too:
    // checkLanguage needs them to see that a language is already held.
    auto readable = sortByCreation(readableVersions(cmd.Caller, story));
    if (readable.empty()) throw article::ErrArticleNotFound;
    base = readable.front();
    return;
  }
  base = articles_->Get(ctx, cmd.ArticleID);
  if (!canRead(cmd.Caller, base)) throw article::ErrArticleNotFound;
  // A StoryID of 0 means the version belongs to no story, so it is its own only sibling; listing
  // story 0 is avoided.
  story = base.StoryID == 0 ? std::vector<article::Article>{base} : articles_->ListByStory(ctx, base.StoryID);
}

CreateTranslationUseCase::translationPlan CreateTranslationUseCase::plan(const Context& ctx,
                                                                         const CreateTranslationCommand& cmd,
                                                                         const article::Article& base,
                                                                         const std::vector<article::Article>& story) {
  // Copy has to be stated explicitly, and a source makes sense only with a copy: Copy false
  // together with a SourceArticleID is refused, not silently ignored.
  if (!cmd.Copy || (!*cmd.Copy && cmd.SourceArticleID)) throw article::ErrInvalidTranslationRequest;
  translationPlan p;
  p.base = base;
  p.tag = domain::language::Normalize(cmd.Lang);
  p.title = cmd.Title;
  p.copy = *cmd.Copy;
  if (base.Lang.empty()) throw localization::ErrNoConfirmedDefaultLanguage;
  if (p.copy) {
    // With Copy true, ArticleID 7 and no source given, version 7 itself is copied.
    p.sourceID = cmd.SourceArticleID.value_or(base.ID);
    article::Article source;
    try {
      source = articles_->Get(ctx, p.sourceID);
    } catch (const errors::Error& err) {
      if (errors::Is(err, article::ErrArticleNotFound)) throw article::ErrSourceVersionCannotBeUsed;
      throw;
    }
    // Same error as for a missing source, so the answer does not reveal that an unreadable version
    // exists.
    if (!canRead(cmd.Caller, source)) throw article::ErrSourceVersionCannotBeUsed;
    if (source.StoryID != base.StoryID) throw article::ErrSourceVersionOtherStory;
  }
  checkLanguage(ctx, cmd.Caller, base, story, p.tag);
  return p;
}

void CreateTranslationUseCase::checkLanguage(const Context& ctx, const access::ContentCaller& caller,
                                             const article::Article& base, const std::vector<article::Article>& story,
                                             const std::string& tag) {
  auto rows = localization_->Rows(ctx, base.SiteID);
  const localization::Row* row = nullptr;
  for (const auto& r : rows) {
    if (r.Tag == tag) {
      row = &r;
      break;
    }
  }
  // The order of the checks decides the error: an unlisted language first, then one the story
  // holds, then a disabled one. A readable version in a since disabled language is therefore still
  // reported as existing, with its id.
  if (!row) throw errors::Make<article::LanguageNotEnabledError>(std::vector<std::string>{});
  for (const auto& v : story) {
    if (v.Lang != tag) continue;
    // The id of a version the caller may not read is not revealed.
    if (canRead(caller, v)) throw errors::Make<article::LanguageExistsError>(v.ID);
    // The same error as for a disabled language, so the caller cannot tell the two cases apart.
    throw article::ErrLanguageCannotBeUsed;
  }
  if (!row->Enabled) throw article::ErrLanguageCannotBeUsed;
}

article::Article CreateTranslationUseCase::createInTransaction(const Context& ctx, const translationPlan& p,
                                                               const access::ContentCaller& caller) {
  article::Article stored;
  transactor_->RunForSite(ctx, p.base.SiteID, [&](const transaction::Repositories& tx) {
    // The lock is taken before base and source are read again, so the checks below and the insert
    // happen while it is held.
    tx.Sites.LockSite(ctx, p.base.SiteID);
    article::Article base = tx.Articles.Get(ctx, p.base.ID);
    // The base moved since the plan: another writer holds the story; the
    // attempt is spent like one that met a lock.
    if (base.SiteID != p.base.SiteID || base.StoryID != p.base.StoryID) throw transaction::ErrLockTimeout;
    article::Article draft;
    draft.Title = p.title;
    draft.SiteID = base.SiteID;
    draft.StoryID = base.StoryID;
    draft.Lang = p.tag;
    draft.CreatedBy = caller.UserID;
    draft.IsOnline = false;
    draft.SEODismissed = {};
    if (p.copy) {
      article::Article source;
      try {
        source = tx.Articles.Get(ctx, p.sourceID);
      } catch (const errors::Error& err) {
        if (errors::Is(err, article::ErrArticleNotFound)) throw article::ErrSourceVersionCannotBeUsed;
        throw;
      }
      // Checked again because access or story may have changed since the plan. Here a source from
      // another story gets the general error, where plan has a specific one.
      if (!canRead(caller, source) || source.StoryID != base.StoryID) throw article::ErrSourceVersionCannotBeUsed;
      // The draft's own fields must be set before this line, since the copy is made into it. The
      // slug is built afterwards, from the title of the resulting draft.
      draft = source.CopiedInto(draft);
    } else {
      draft.Authors = creatorBylines(ctx, tx.Authors, caller.UserID);
    }
    std::string slugBase = domain::slug::Generate(draft.Title, "article");
    draft.Slug = freeSlug(ctx, tx.Articles, draft.SiteID, draft.Lang, slugBase, 0, 1);
    stored = tx.Articles.Create(ctx, draft);
  });
  return stored;
}

article::Article CreateTranslationUseCase::CreateTranslation(const Context& ctx, const CreateTranslationCommand& cmd) {
  if (cmd.Caller.Grants.ScopeFor("content.create", kArticleTypeKey) == role::ScopeNone) {
    throw errors::Make<role::MissingPermissionError>("content.create");
  }
  article::Article base;
  std::vector<article::Article> story;
  resolveBase(ctx, cmd, base, story);

  // The failure event describes the base version, so it can be built only once resolveBase has
  // succeeded; errors from resolveBase leave without going through recordingFailure.
  audit::Event failed = articleEvent("article.create", base);
  article::Article created;
  recordingFailure(ctx, *recorder_, failed, [&] {
    translationPlan p = plan(ctx, cmd, base, story);
    errors::Error last;
    for (int i = 0; i < kTranslationAttempts; ++i) {
      try {
        created = createInTransaction(ctx, p, cmd.Caller);
        // Clears the error of an earlier attempt. If attempt 0 met a taken slug and attempt 1
        // succeeded, the old error would otherwise be thrown below although the version is stored.
        last = {};
        break;
      } catch (const std::exception& e) {
        last = errors::From(e);
        if (!retryable(last)) break;
      }
    }
    if (last) {
      // The story can gain the language after checkLanguage has passed. The caller then gets the
      // general language error, without the id of the other version.
      if (errors::Is(last, article::ErrStoryHoldsLanguage)) throw article::ErrLanguageCannotBeUsed;
      throw last;
    }
  });

  audit::Event done = articleEvent("article.create", created);
  done.Params["story_id"] = static_cast<uint64_t>(created.StoryID);
  // Present only when the stored version names a source, so the event tells a copy from an empty
  // draft.
  if (created.SourceArticleID) done.Params["source_article_id"] = static_cast<uint64_t>(*created.SourceArticleID);
  recorder_->Record(ctx, std::move(done));
  return renderArticle(*bodyRenderer_, cmd.Format, std::move(created));
}

}  // namespace kestrune::infrastructure::useCases
