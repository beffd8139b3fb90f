// The revision-checked update of one version: sites locked before the
// article, the caller's revision checked under the lock, the revision
// counters moved by what changed, and the row written with a compare-and-set
// on its edit revision.
#include <algorithm>

#include "internal/domain/article/errors.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/models/codec.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

// Passes after the article moved to another site while its locks were being
// taken.
constexpr int kMovedPasses = 5;

// Signal between the functions below: raised under the locks, let through unchanged by updateAt,
// and answered in updateOnce by reading the site again. It does not leave updateOnce.
const errors::Error errArticleMovedWhileLocking =
    errors::New("the article moved to another site while it was being locked");

// Sites are locked in one fixed order whatever the direction of the move: an update from site 7 to
// 3 and another from 3 to 7 ask for the same site first, so they cannot each hold the lock the
// other waits for. Moving within the same site locks it once.
void lockSitesInOrder(const sql::DB& db, uint32_t currentSiteID, std::optional<uint32_t> newSiteID) {
  std::vector<uint32_t> ids{currentSiteID};
  if (newSiteID) ids.push_back(*newSiteID);
  for (uint32_t id : sortedUnique(std::move(ids))) {
    // A version without a site that moves needs only its target locked.
    if (id == 0 && newSiteID) continue;
    lockSite(db, id);
  }
}

// Must run inside a transaction, or the locks would not last until the write. Site locks are taken
// only when the site or slug changes; other edits lock just the article row. The returned row is
// the one read under the lock, the basis for everything written later.
models::Article lockArticleBehindSites(const sql::DB& db, uint32_t id, uint32_t expectedSiteID,
                                       const article::Update& change) {
  if (change.SiteID || change.Slug) lockSitesInOrder(db, expectedSiteID, change.SiteID);
  auto rows = lockRows(db, "articles", articleColumns(), Conditions("id = ?", {id}).Add("deleted_at IS NULL"),
                       LockWait::kWait, 1);
  if (rows.empty()) throw article::ErrArticleNotFound;
  models::Article row = models::Codec<models::Article>().Scan(rows.front().Values());
  // The expected site was read before any lock was held. If the article has moved since, the wrong
  // site may be locked, and locking the right one now would break the sites-first order, so the
  // attempt is abandoned.
  if (row.SiteID != expectedSiteID) throw errArticleMovedWhileLocking;
  return row;
}

// An absent list means the credits are not being touched. Order counts: stored authors 1, 2
// against a requested 2, 1 is a difference.
bool authorsDiffer(const sql::DB& db, uint32_t id, const std::optional<std::vector<uint32_t>>& authorIDs) {
  if (!authorIDs) return false;
  auto stored =
      pluckIDs(db, "SELECT author_id FROM article_authors WHERE article_id = ? ORDER BY position ASC, id ASC", {id});
  return stored != *authorIDs;
}

// Works on its own copy, so the caller keeps the row as it was for comparison. Absent fields keep
// their stored value; authors, the expected revision and the timestamp are left to updateAt.
models::Article applyUpdate(models::Article row, const article::Update& u) {
  if (u.Title) row.Title = *u.Title;
  if (u.Body) row.Body = *u.Body;
  if (u.SiteID) row.SiteID = *u.SiteID;
  if (u.Slug) row.Slug = *u.Slug;
  if (u.Excerpt) row.Excerpt = *u.Excerpt;
  if (u.SEOTitle) row.SEOTitle = *u.SEOTitle;
  if (u.SEODescription) row.SEODescription = *u.SEODescription;
  // For the two image ids the Set flag, not the content of Value, decides whether the column
  // changes.
  if (u.CoverImageID.Set) row.CoverImageID = u.CoverImageID.Value;
  if (u.CoverImageAlt) row.CoverImageAlt = *u.CoverImageAlt;
  if (u.SocialTitle) row.SocialTitle = *u.SocialTitle;
  if (u.SocialDescription) row.SocialDescription = *u.SocialDescription;
  if (u.SocialImageID.Set) row.SocialImageID = u.SocialImageID.Value;
  if (u.CanonicalURL) row.CanonicalURL = *u.CanonicalURL;
  if (u.Noindex) row.Noindex = *u.Noindex;
  if (u.SEODismissed) row.SEODismissed = encodeDismissed(*u.SEODismissed);
  return row;
}

// Serves only to fill in the conflict error, so a failing read gives 0 rather than replacing that
// error with its own.
uint32_t currentRevision(const sql::DB& db, uint32_t id) {
  try {
    return static_cast<uint32_t>(
        queryInt(db, "SELECT edit_revision FROM articles WHERE id = ? AND deleted_at IS NULL", {id}));
  } catch (const errors::Error&) {
    return 0;
  }
}

// Writes the full set of editable columns, changed or not, so row has to be the locked row with
// the update applied; a partly filled one would overwrite stored values.
void writeArticleColumns(const sql::DB& db, uint32_t expectedRevision, const models::Article& row) {
  std::vector<Assignment> sets{
      Set("title", row.Title),
      Set("body", row.Body),
      Set("site_id", row.SiteID),
      Set("slug", row.Slug),
      Set("excerpt", row.Excerpt),
      Set("seo_title", row.SEOTitle),
      Set("seo_description", row.SEODescription),
      Set("cover_image_id", row.CoverImageID),
      Set("cover_image_alt", row.CoverImageAlt),
      Set("social_title", row.SocialTitle),
      Set("social_description", row.SocialDescription),
      Set("social_image_id", row.SocialImageID),
      Set("canonical_url", row.CanonicalURL),
      Set("noindex", row.Noindex),
      Set("seo_dismissed", row.SEODismissed),
      Set("edit_revision", row.EditRevision),
      Set("content_revision", row.ContentRevision),
      Set("updated_at", row.UpdatedAt),
  };
  for (auto& s : seoReset()) sets.push_back(std::move(s));
  // The condition uses the revision read under the lock, while the assignments carry the new one.
  // No match means the row was deleted or has another revision, and nothing is written.
  int64_t matched =
      updateWhere(db, "articles", sets,
                  Conditions("id = ? AND edit_revision = ?", {row.ID, expectedRevision}).Add("deleted_at IS NULL"));
  if (matched == 0) throw errors::Make<article::RevisionConflictError>(currentRevision(db, row.ID));
}

// The instant an update is stamped with.
timeutil::Time updateInstant(const article::Update& u) { return u.At.IsZero() ? now() : u.At; }

}  // namespace

// A retry repeats updateOnce as a whole, including its unlocked read of the site. The byline is
// loaded after the commit, since the row that comes back carries no authors.
article::Article ArticleRepository::Update(const context::Context& ctx, uint32_t id, const article::Update& change) {
  const sql::DB db = db_.WithContext(ctx);
  article::Article stored = retryOnContention(db, ctx, [&] { return updateOnce(db, id, change); });
  withAuthorsOne(readBack(db), stored);
  return stored;
}

article::Article ArticleRepository::updateOnce(const sql::DB& db, uint32_t id, const article::Update& change) {
  for (int pass = 0; pass < kMovedPasses; ++pass) {
    // Read without a lock, just to learn which site to lock first; a version without a site counts
    // as site 0. updateAt checks the value again under the lock.
    auto row =
        db.QueryRow("SELECT id, site_id FROM articles WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {id});
    if (!row) throw article::ErrArticleNotFound;
    auto siteID = (*row)[1].As<std::optional<uint32_t>>().value_or(0);
    try {
      return updateAt(db, id, siteID, change);
    } catch (const errors::Error& e) {
      // Only a move earns another pass; conflicts, a missing article and database errors leave at
      // once.
      if (!errors::Is(e, errArticleMovedWhileLocking)) throw;
    }
  }
  throw domain::transaction::ErrLockTimeout;
}

article::Article ArticleRepository::updateAt(const sql::DB& db, uint32_t id, uint32_t expectedSiteID,
                                             const article::Update& change) {
  // Declared outside the transaction because both the error handling and the returned article need
  // it afterwards.
  models::Article after;
  try {
    db.Transaction([&](const sql::DB& tx) {
      models::Article before = lockArticleBehindSites(tx, id, expectedSiteID, change);
      // Checked under the lock, so the revision cannot change before the write. A caller expecting
      // 4 when 5 is stored gets a conflict carrying 5; without IfRevision the update applies to
      // whatever is stored.
      if (change.IfRevision && *change.IfRevision != before.EditRevision) {
        throw errors::Make<article::RevisionConflictError>(before.EditRevision);
      }
      after = applyUpdate(before, change);
      bool creditsChanged = authorsDiffer(tx, id, change.AuthorIDs);
      article::Article beforeVersion = articleToDomain(before);
      // Credits live in their own table and would not show when the two rows are compared, so
      // their change is passed in separately. Only the two counters are taken from the revised
      // version.
      article::Article revised =
          articleToDomain(after).Revised(article::ImpactOf(beforeVersion, articleToDomain(after), creditsChanged));
      after.EditRevision = revised.EditRevision;
      after.ContentRevision = revised.ContentRevision;
      after.UpdatedAt = updateInstant(change);
      writeArticleColumns(tx, before.EditRevision, after);
      // In the same transaction as the row, so the text and its credits are committed or rolled
      // back together.
      if (change.AuthorIDs) replaceCredits(tx, id, *change.AuthorIDs);
    });
  } catch (const errors::Error& e) {
    // These two carry meaning for the callers and pass unchanged. Other errors go through
    // explainUniqueViolation, which is given db because the transaction is over by then.
    if (errors::Is(e, article::ErrArticleChanged) || errors::Is(e, errArticleMovedWhileLocking)) throw;
    throw explainUniqueViolation(db, id, e, after);
  }
  // The row as written (its byline is read by the caller): the statement
  // also emptied the SEO status and raised its version.
  after.SEOStatus.clear();
  after.SEOVersion += 1;
  return articleToDomain(after);
}

}  // namespace kestrune::infrastructure::persistence::repositories
