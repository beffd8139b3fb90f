// Ending versions and changing them in bulk: deletion of a version or a
// story (retirement frees the version's slug and its language slot), story
// listing, moves to another site, image references, languages for versions
// without one, and what belongs to an account.
#include <algorithm>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

// The retired row leaves both unique keys: no valid slug begins with "#",
// and live rows have retired_id 0.
void retireVersion(const sql::DB& db, uint32_t id) {
  // The schedule columns are emptied in the same update that gives up the slug, so a retired row
  // keeps no pending publication time.
  auto sets = scheduleColumns(std::nullopt);
  // Version 42, for example, ends with slug "#deleted-42" and retired_id 42. Building both from
  // the row's own ID keeps two retired rows from colliding, even if they had the same slug before.
  sets.push_back(Set("slug", "#deleted-" + std::to_string(id)));
  sets.push_back(Set("retired_id", id));
  updateWhere(db, "articles", sets, Conditions("id = ?", {id}).Add("deleted_at IS NULL"));
  // This update has to come second: both statements match on deleted_at IS NULL, so setting
  // deleted_at first would leave the slug and retired_id update without a row. Its count decides
  // whether a live version was there, and the throw reaches the caller's transaction.
  if (updateWhere(db, "articles", {Set("deleted_at", now())}, Conditions("id = ?", {id}).Add("deleted_at IS NULL")) ==
      0) {
    throw article::ErrArticleNotFound;
  }
  // The articles row itself stays in the table, so its author links are removed by hand.
  db.Exec("DELETE FROM article_authors WHERE article_id = ?", {id});
}

// Must run after retireVersion in the same transaction, because it counts live versions only.
// Retired rows may keep the story_id of a story that no longer exists. A storyID of 0 stands for
// no story.
void closeEmptyStory(const sql::DB& db, uint32_t storyID) {
  if (storyID == 0) return;
  if (queryInt(db, "SELECT COUNT(*) FROM articles WHERE story_id = ? AND deleted_at IS NULL", {storyID}) == 0) {
    db.Exec("DELETE FROM stories WHERE id = ?", {storyID});
  }
}

// Adds the live condition to a copy of the caller's conditions, so readers that go through here
// cannot forget it. Results come by ascending ID and carry neither author nor scheduler names;
// callers load those when they need them.
std::vector<article::Article> liveWhere(const sql::DB& db, const Conditions& where) {
  Conditions c = where;
  c.Add("deleted_at IS NULL");
  return queryArticles(db, "SELECT " + articleColumns() + " FROM articles WHERE " + c.Joined() + " ORDER BY id ASC",
                       c.Args());
}

// The live versions whose column is the image, then the column cleared.
std::vector<uint32_t> clearColumn(const sql::DB& db, std::string_view column, uint32_t imageID) {
  // The IDs are read before the update, since afterwards the column no longer names the image.
  // ClearImage hands them out so that RestoreImage can later undo the change.
  auto ids = pluckIDs(
      db, "SELECT id FROM articles WHERE " + std::string(column) + " = ? AND deleted_at IS NULL ORDER BY id ASC",
      {imageID});
  forEachChunk(ids, [&](const sql::Value& chunk) {
    auto sets = seoReset();
    sets.insert(sets.begin(), Set(column, nullptr));
    updateWhere(db, "articles", sets, Conditions("id IN (?)", {chunk}).Add("deleted_at IS NULL"));
  });
  return ids;
}

// The listed live versions whose column is still empty get the image;
// answers those, ascending.
std::vector<uint32_t> assignColumn(const sql::DB& db, std::string_view column, const std::vector<uint32_t>& ids,
                                   uint32_t imageID) {
  std::vector<uint32_t> assigned;
  const std::string empty = std::string(column) + " IS NULL";
  forEachChunk(ids, [&](const sql::Value& chunk) {
    // Read before the update for the same reason: once the column is filled, nothing tells the
    // newly assigned versions from those that already had an image.
    auto found =
        pluckIDs(db, "SELECT id FROM articles WHERE id IN (?) AND " + empty + " AND deleted_at IS NULL", {chunk});
    if (found.empty()) return;
    auto sets = seoReset();
    sets.insert(sets.begin(), Set(column, imageID));
    // The update repeats the emptiness check instead of relying on the IDs just read, so a column
    // that holds an image is not overwritten.
    updateWhere(db, "articles", sets, Conditions("id IN (?)", {chunk}).Add(empty).Add("deleted_at IS NULL"));
    assigned.insert(assigned.end(), found.begin(), found.end());
  });
  // The input may be unsorted or hold an ID twice in different chunks, so order and uniqueness are
  // settled once at the end.
  return sortedUnique(std::move(assigned));
}

}  // namespace

void ArticleRepository::Delete(const context::Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    // Throws ErrArticleNotFound for an unknown or already retired ID. The row is read before
    // retirement because its site and story are needed by the steps below.
    models::Article row = liveArticleRow(tx, id);
    // A version may belong to no site, stored as 0, and then there is no site to lock.
    if (row.SiteID != 0) lockSite(tx, row.SiteID);
    retireVersion(tx, id);
    // Runs last, so the version just retired no longer counts as one of the story's live versions.
    closeEmptyStory(tx, row.StoryID);
  });
}

void ArticleRepository::DeleteStory(const context::Context& ctx, uint32_t storyID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    auto ids =
        pluckIDs(tx, "SELECT id FROM articles WHERE story_id = ? AND deleted_at IS NULL ORDER BY id ASC", {storyID});
    // A story without live versions is reported as not found, the same answer a second deletion
    // gets.
    if (ids.empty()) throw article::ErrArticleNotFound;
    for (uint32_t id : ids) retireVersion(tx, id);
    // A missing stories row also throws, and the exception undoes the retirements made in this
    // transaction.
    if (tx.Exec("DELETE FROM stories WHERE id = ?", {storyID}).rows_affected == 0) throw article::ErrArticleNotFound;
  });
}

// An unknown story gives an empty list, not an error. Scheduler names are filled in but bylines
// are not.
std::vector<article::Article> ArticleRepository::ListByStory(const context::Context& ctx, uint32_t storyID) {
  const sql::DB db = db_.WithContext(ctx);
  auto items = liveWhere(db, Conditions("story_id = ?", {storyID}));
  withSchedulerNames(db, items);
  return items;
}

void ArticleRepository::MoveToSite(const context::Context& ctx, const std::vector<uint32_t>& ids, uint32_t siteID) {
  const sql::DB db = db_.WithContext(ctx);
  // Declared outside the transaction so that the handler still knows which version was being moved
  // when the database refused.
  models::Article moving;
  try {
    db.Transaction([&](const sql::DB& tx) {
      for (uint32_t id : ids) {
        moving = liveArticleRow(tx, id);
        // The row in memory gets the new site too, so that a conflict is explained by the keys the
        // version was about to take, not by those it had.
        moving.SiteID = siteID;
        std::vector<Assignment> sets{Set("site_id", siteID), SetExpr("edit_revision", "edit_revision + 1")};
        for (auto& s : seoReset()) sets.push_back(std::move(s));
        sets.push_back(Set("updated_at", now()));
        updateWhere(tx, "articles", sets, Conditions("id = ?", {id}).Add("deleted_at IS NULL"));
      }
    });
  } catch (const errors::Error& e) {
    // The transaction has been rolled back by now, so the lookup runs on db and not on tx. A slug
    // already used on the target site comes out as ErrSlugTaken, and none of the versions has
    // moved.
    throw explainUniqueViolation(db, moving.ID, e, moving);
  }
}

std::vector<article::Article> ArticleRepository::FindByBodyContaining(const context::Context& ctx,
                                                                      const std::string& text) {
  const sql::DB db = db_.WithContext(ctx);
  return liveWhere(db, Conditions().Add(containsCaseSensitive(db, "body", text)));
}

std::vector<article::Article> ArticleRepository::FindByImage(const context::Context& ctx, uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  // The OR is bracketed because liveWhere adds a further condition, and AND binds tighter than OR
  // in SQL.
  return liveWhere(db, Conditions("(cover_image_id = ? OR social_image_id = ?)", {imageID, imageID}));
}

article::ImageReferences ArticleRepository::ClearImage(const context::Context& ctx, uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  article::ImageReferences refs;
  db.Transaction([&](const sql::DB& tx) {
    refs.Cover = clearColumn(tx, "cover_image_id", imageID);
    refs.Social = clearColumn(tx, "social_image_id", imageID);
  });
  return refs;
}

// Gives the image back only where the column is still empty, and answers the references really
// restored, which can be fewer than those passed in.
article::ImageReferences ArticleRepository::RestoreImage(const context::Context& ctx,
                                                         const article::ImageReferences& refs, uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  article::ImageReferences restored;
  db.Transaction([&](const sql::DB& tx) {
    restored.Cover = assignColumn(tx, "cover_image_id", refs.Cover, imageID);
    restored.Social = assignColumn(tx, "social_image_id", refs.Social, imageID);
  });
  return restored;
}

std::vector<uint32_t> ArticleRepository::RepointImage(const context::Context& ctx,
                                                      const std::vector<uint32_t>& oldImageIDs, uint32_t newImageID) {
  const sql::DB db = db_.WithContext(ctx);
  // With no old images there is nothing to match, so no transaction is opened.
  if (oldImageIDs.empty()) return {};
  std::vector<uint32_t> touched;
  db.Transaction([&](const sql::DB& tx) {
    // All affected IDs are gathered before the first update, since the updates erase the old image
    // IDs this query looks for.
    forEachChunk(oldImageIDs, [&](const sql::Value& chunk) {
      auto ids = pluckIDs(tx,
                          "SELECT id FROM articles WHERE (cover_image_id IN (?) OR social_image_id IN (?)) "
                          "AND deleted_at IS NULL ORDER BY id ASC",
                          {chunk, chunk});
      touched.insert(touched.end(), ids.begin(), ids.end());
    });
    // The columns are updated one at a time so that only the matching one changes: replacing 7 by
    // 9 on a version with cover 7 and social image 12 leaves the 12 alone.
    for (std::string_view column : {"cover_image_id", "social_image_id"}) {
      forEachChunk(oldImageIDs, [&](const sql::Value& chunk) {
        auto sets = seoReset();
        sets.insert(sets.begin(), Set(column, newImageID));
        updateWhere(tx, "articles", sets,
                    Conditions(std::string(column) + " IN (?)", {chunk}).Add("deleted_at IS NULL"));
      });
    }
  });
  // A version can turn up in two chunks, once for its cover and once for its social image, and is
  // still listed once.
  return sortedUnique(std::move(touched));
}

int64_t ArticleRepository::AssignUnassignedLanguage(const context::Context& ctx, uint32_t siteID,
                                                    const std::string& lang) {
  const sql::DB db = db_.WithContext(ctx);
  auto sets = seoReset();
  sets.insert(sets.begin(), Set("lang", lang));
  // There is no deleted_at condition here, unlike the other writes in bulk, so retired versions
  // get the language as well and are included in the count.
  return updateWhere(db, "articles", sets, Conditions("site_id = ? AND lang = ?", {siteID, ""}));
}

std::vector<article::Article> ArticleRepository::ListForAccount(const context::Context& ctx, uint32_t userID,
                                                                std::optional<uint32_t> authorID) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions where;
  // With an author, the list also takes in versions by other creators that credit this author, but
  // only while they are online. Versions the account created are listed whether online or not.
  if (authorID) {
    where.Add(
        "(created_by = ? OR (is_online = ? AND id IN (SELECT article_id FROM article_authors WHERE author_id = ?)))",
        {userID, true, *authorID});
  } else {
    where.Add("created_by = ?", {userID});
  }
  auto items = liveWhere(db, where);
  withAuthors(db, items);
  return items;
}

}  // namespace kestrune::infrastructure::persistence::repositories
