/*
 * Creates an article in two phases: checks and reads outside any transaction, then a short
 * transaction that locks the site, settles language and slug, and stores the row. The transaction
 * is repeated when the slug turns out to be taken. Failures pass through the audit helpers, and
 * success is recorded before the body is rendered for the answer.
 */
#include "internal/infrastructure/useCases/CreateArticleUseCase.h"

#include "internal/domain/article/errors.h"
#include "internal/domain/language/language.h"
#include "internal/domain/role/role.h"
#include "internal/domain/slug/slug.h"
#include "internal/infrastructure/useCases/articleSlug.h"
#include "internal/infrastructure/useCases/articleTarget.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/renderArticleBody.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace author = domain::author;
namespace localization = domain::localization;
namespace role = domain::role;
namespace site = domain::site;
namespace transaction = domain::transaction;
using platform::context::Context;

namespace {
constexpr int kCreateAttempts = 5;
}

// Without a tag the result is the confirmed default, which may itself be empty; the article is
// then stored without a language. With a tag, a site that has no confirmed default is refused
// before the rows are searched.
std::string chooseLanguage(const std::vector<localization::Row>& rows, const std::string& tag) {
  std::string confirmedDefault = localization::ConfirmedDefaultTag(rows);
  if (tag.empty()) return confirmedDefault;
  if (confirmedDefault.empty()) throw localization::ErrNoConfirmedDefaultLanguage;
  bool listed = false;
  for (const auto& r : rows) {
    // The search goes on past a disabled match, so one enabled row with the tag is enough. The
    // flag separates a tag the site does not list from one that is listed but switched off, which
    // give different errors.
    if (r.Tag != tag) continue;
    listed = true;
    if (r.Enabled) return tag;
  }
  if (!listed) throw errors::Make<article::LanguageNotEnabledError>(std::vector<std::string>{});
  throw article::ErrLanguageCannotBeUsed;
}

std::vector<author::Byline> creatorBylines(const Context& ctx, author::Repository& authors, uint32_t userID) {
  try {
    return {authors.GetByUserID(ctx, userID).Byline()};
  } catch (const errors::Error& err) {
    if (errors::Is(err, author::ErrAuthorNotFound)) return {};
    throw;
  }
}

// Records its own failures, which is why CreateArticle calls it without failBeforeChange; wrapping
// it would report the same failure twice.
site::Site CreateArticleUseCase::targetSite(const Context& ctx, const CreateArticleRequest& req,
                                            const audit::Event& failed) {
  try {
    return req.SiteKey ? sites_->GetByKey(ctx, *req.SiteKey) : sites_->GetDefault(ctx);
  } catch (const std::exception& ex) {
    auto err = errors::From(ex);
    if (errors::Is(err, site::ErrSiteNotFound)) {
      // Quiet for recordFailure, yet a creation aimed at a missing site is
      // worth a trace: recorded directly.
      audit::Event e = failed;
      e.Outcome = audit::OutcomeFailed;
      e.FailureReason = reasonFor(site::ErrSiteNotFound);
      recorder_->Record(ctx, std::move(e));
      throw site::ErrSiteNotFound;
    }
    recordFailure(ctx, *recorder_, beforeChange(err), {}, failed);
    throw err;
  }
}

article::Article CreateArticleUseCase::CreateArticle(const Context& ctx, const CreateArticleRequest& req) {
  if (req.Caller.Grants.ScopeFor("content.create", kArticleTypeKey) == role::ScopeNone) {
    throw errors::Make<role::MissingPermissionError>("content.create");
  }
  audit::Event failed = audit::NewEvent("article.create", audit::CategoryArticles);
  // Until its transaction the creation only reads: a client that leaves
  // meanwhile has changed nothing (see recordFailure).
  auto failBeforeChange = [&](const errors::Error& err) {
    recordFailure(ctx, *recorder_, beforeChange(err), {}, failed);
    return err;
  };
  // The title, language, site and byline checks run in this order, and the first to fail decides
  // which error the caller sees.
  if (!titleLengthValid(req.Title)) throw failBeforeChange(article::ErrTitleLength);
  std::string tag;
  if (!req.Lang.empty()) onFailure([&] { tag = domain::language::Normalize(req.Lang); }, failBeforeChange);
  site::Site target = targetSite(ctx, req, failed);
  article::Article draft;
  onFailure([&] { draft.Authors = creatorBylines(ctx, *authors_, req.Caller.UserID); }, failBeforeChange);
  draft.Title = req.Title;
  draft.Body = req.Body;
  draft.SiteID = target.ID;
  draft.CreatedBy = req.Caller.UserID;
  draft.SEODismissed = {};
  draft.IsOnline = false;

  article::Article created;
  recordingFailure(ctx, *recorder_, failed, [&] {
    // Another writer can take the slug between the search for a free one and the insert. Each
    // attempt gets its own copy of the draft and picks language and slug anew. With five attempts,
    // i runs from 0 to 4: a taken slug at 0 to 3 leads to another round, at 4 the error goes out.
    // Any other error ends the loop at once.
    for (int i = 0; i < kCreateAttempts; ++i) {
      try {
        created = createInTransaction(ctx, draft, tag);
        break;
      } catch (const errors::Error& err) {
        if (!errors::Is(err, article::ErrSlugTaken)) throw;
        if (i + 1 == kCreateAttempts) throw article::ErrSlugTaken;
      }
    }
  });

  audit::Event done = articleEvent("article.create", created);
  done.Params["site"] = target.Key;
  // Recorded ahead of rendering, so a renderer error cannot hide an article that is already
  // stored.
  recorder_->Record(ctx, std::move(done));
  return renderArticle(*bodyRenderer_, req.Format, std::move(created));
}

article::Article CreateArticleUseCase::createInTransaction(const Context& ctx, article::Article draft,
                                                           const std::string& tag) {
  article::Article stored;
  transactor_->RunForSite(ctx, draft.SiteID, [&](const transaction::Repositories& tx) {
    try {
      // The lock comes before the language rows and slugs are read, so both choices are made while
      // it is held. The site was found earlier, outside the transaction; if it is missing now it
      // was deleted in between, and that gets its own error.
      tx.Sites.LockSite(ctx, draft.SiteID);
    } catch (const errors::Error& err) {
      if (errors::Is(err, site::ErrSiteNotFound)) throw article::ErrTargetSiteDeleted;
      throw;
    }
    draft.Lang = chooseLanguage(tx.Localization.Rows(ctx, draft.SiteID), tag);
    std::string base = domain::slug::Generate(draft.Title, "article");
    draft.Slug = freeSlug(ctx, tx.Articles, draft.SiteID, draft.Lang, base, 0, 1);
    stored = tx.Articles.Create(ctx, draft);
  });
  return stored;
}

}  // namespace kestrune::infrastructure::useCases
