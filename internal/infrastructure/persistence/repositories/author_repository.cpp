#include "internal/infrastructure/persistence/repositories/author_repository.h"

#include <string>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace author = domain::author;
namespace errors = platform::errors;
using platform::context::Context;

std::unique_ptr<AuthorRepository> NewAuthorRepository(const sql::DB& db) {
  return std::make_unique<AuthorRepository>(db);
}

namespace {

// The live articles crediting each author (a credit whose article row is gone
// or soft-deleted does not count); authors without credits are absent.
std::map<uint32_t, int64_t> creditCounts(const sql::DB& db, const std::vector<uint32_t>& ids) {
  std::map<uint32_t, int64_t> out;
  // The ids go to the database in chunks, which keeps each IN list bounded. An author belongs to
  // one group per query, so plain assignment is enough.
  forEachChunk(ids, [&](sql::Value chunk) {
    for (auto rows = db.Query("SELECT article_authors.author_id AS author_id, COUNT(*) AS total FROM article_authors "
                              "JOIN articles ON articles.id = article_authors.article_id "
                              "WHERE articles.deleted_at IS NULL AND article_authors.author_id IN (?) "
                              "GROUP BY article_authors.author_id",
                              {std::move(chunk)});
         rows.Next();) {
      uint32_t id = 0;
      int64_t total = 0;
      rows.Scan(id, total);
      out[id] = total;
    }
  });
  return out;
}

// Counts the credits for all rows together instead of once per author, and keeps the order of the
// rows. An author missing from the counts gets 0.
std::vector<author::Author> toDomain(const sql::DB& db, const std::vector<models::Author>& rows) {
  std::vector<uint32_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.ID);
  auto counts = creditCounts(db, ids);
  std::vector<author::Author> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto it = counts.find(r.ID);
    out.push_back(mappers::AuthorToDomain(r, it == counts.end() ? 0 : it->second));
  }
  return out;
}

// The tail is appended straight after the table name, so it must start with a space.
std::vector<models::Author> selectAuthors(const sql::DB& db, const std::string& tail,
                                          std::span<const sql::Value> args) {
  return queryRows<models::Author>(db, "SELECT " + selectColumns<models::Author>() + " FROM authors" + tail, args);
}

std::vector<models::Author> selectAuthors(const sql::DB& db, const std::string& tail,
                                          std::initializer_list<sql::Value> args) {
  return selectAuthors(db, tail, std::span<const sql::Value>(args.begin(), args.size()));
}

// The condition is SQL text and belongs to the code; values go through args. Throws
// ErrAuthorNotFound when nothing matches.
author::Author loadOne(const sql::DB& db, const std::string& condition, std::initializer_list<sql::Value> args) {
  auto rows = selectAuthors(db, " WHERE " + condition + " ORDER BY id LIMIT 1", args);
  if (rows.empty()) throw author::ErrAuthorNotFound;
  return toDomain(db, rows).front();
}

// Where a page of size items starts among total ones: past the end it is
// the total (the division comes first, so nothing overflows); with size 0
// the window is empty.
int64_t windowOffset(int64_t total, int64_t page, int64_t size) {
  // With 7 items in pages of 3, page 3 starts at 6 (2 is not above 7 / 3 = 2), and page 4 gets 7,
  // the end (3 is above 2).
  if (size <= 0) return total;
  if (page - 1 > total / size) return total;
  return (page - 1) * size;
}

// Matches names and slugs in this code, with the same folding for the needle and both texts. It
// therefore reads every author's name and slug, but loads full rows just for the requested page.
author::Page findMatching(const sql::DB& db, std::string_view q, int64_t page, int64_t size) {
  const std::string needle = foldForSearch(q);
  std::vector<uint32_t> matching;
  for (auto rows = db.Query("SELECT id, name, slug FROM authors ORDER BY id DESC"); rows.Next();) {
    uint32_t id = 0;
    std::string name, slug;
    rows.Scan(id, name, slug);
    if (foldForSearch(name).find(needle) != std::string::npos ||
        foldForSearch(slug).find(needle) != std::string::npos) {
      matching.push_back(id);
    }
  }
  author::Page out;
  out.Total = static_cast<int64_t>(matching.size());
  const int64_t from = windowOffset(out.Total, page, size);
  // The inner minimum is taken before adding, so a huge size cannot overflow. With 7 matches, page
  // 3 and size 3: from is 6, one item is left, and to is 7.
  const int64_t to = size <= 0 ? from : std::min(out.Total, from + std::min(size, out.Total - from));
  if (from >= to) return out;
  std::vector<uint32_t> window(matching.begin() + from, matching.begin() + to);
  // An IN list gives no order of its own, so the newest-first order has to be asked for again.
  out.Items = toDomain(db, selectAuthors(db, " WHERE id IN (?) ORDER BY id DESC", {sql::In(window)}));
  return out;
}

// ErrAuthorSlugExists before ErrUserHasAuthor, leaving out the author itself.
void ensureUnique(const sql::DB& db, const author::Author& a, uint32_t leaveOut) {
  // Create passes 0 as leaveOut, having no id yet; Update passes the author's own id, so keeping
  // the slug is no conflict.
  if (queryInt(db, "SELECT COUNT(*) FROM authors WHERE slug = ? AND id <> ?", {a.Slug, leaveOut}) > 0) {
    throw author::ErrAuthorSlugExists;
  }
  // Authors without a user are not checked, so many of them can exist.
  if (a.UserID &&
      queryInt(db, "SELECT COUNT(*) FROM authors WHERE user_id = ? AND id <> ?", {*a.UserID, leaveOut}) > 0) {
    throw author::ErrUserHasAuthor;
  }
}

// After a failed write: a conflict with another author, as the checks find it
// now, replaces the failure (a concurrent writer's row refused by the unique
// index becomes the domain error); otherwise the failure stands.
[[noreturn]] void rethrowAsConflict(const sql::DB& db, const author::Author& a, uint32_t leaveOut,
                                    const errors::Error& failure) {
  try {
    ensureUnique(db, a, leaveOut);
  } catch (const errors::Error& e) {
    // Just the two conflicts leave from here. When the check itself fails for another reason, that
    // error is dropped and the original failure is thrown below.
    if (errors::Is(e, author::ErrAuthorSlugExists) || errors::Is(e, author::ErrUserHasAuthor)) throw;
  }
  throw failure;
}

// A row lock lasts until the transaction ends, so callers pass the transaction's handle, not the
// plain connection.
void lockAuthor(const sql::DB& db, uint32_t id) {
  if (lockRows(db, "authors", "id", Conditions("id = ?", {id})).empty()) throw author::ErrAuthorNotFound;
}

void removeAuthor(const sql::DB& db, uint32_t id) {
  // Has to run before the credits are deleted, because the subquery finds the affected articles
  // through them.
  db.Exec(
      "UPDATE articles SET seo_status = '', seo_version = seo_version + 1 WHERE deleted_at IS NULL AND "
      "id IN (SELECT article_id FROM article_authors WHERE author_id = ?)",
      {id});
  db.Exec("DELETE FROM article_authors WHERE author_id = ?", {id});
  if (db.Exec("DELETE FROM authors WHERE id = ?", {id}).rows_affected == 0) throw author::ErrAuthorNotFound;
}

// The destination keeps its own credit (and position) on articles both
// authors are credited on; the other credits move with their positions.
void moveCredits(const sql::DB& db, uint32_t from, uint32_t to) {
  // Example: the old author is on articles 1 and 2, the destination on 2 and 3. The old credit on
  // 2 is deleted, then the one on 1 moves, so the destination ends up on 1, 2 and 3, each once.
  // Without the deletion, article 2 would get the same author twice.
  auto shared = pluckIDs(db, "SELECT article_id FROM article_authors WHERE author_id = ?", {to});
  forEachChunk(shared, [&](sql::Value chunk) {
    db.Exec("DELETE FROM article_authors WHERE author_id = ? AND article_id IN (?)", {from, std::move(chunk)});
  });
  db.Exec("UPDATE article_authors SET author_id = ? WHERE author_id = ?", {to, from});
}

// SQLite lets a transaction that has read fail at once instead of waiting
// for the write lock; taking the lock first makes a concurrent writer wait.
void takeWriteLock(const sql::DB& db) {
  // The condition matches no row, so no data changes; other dialects skip the statement.
  if (db.dialect() == sql::Dialect::kSQLite) db.Exec("UPDATE authors SET id = id WHERE 1 = 0");
}

}  // namespace

author::Page AuthorRepository::List(const Context& ctx, const author::ListQuery& query) {
  const sql::DB db = db_.WithContext(ctx);
  const std::string q(platform::text::TrimSpace(query.Q));
  // A negative size becomes 0 and yields no items. Passed on as it is, SQLite would read a
  // negative LIMIT as no limit at all.
  const int64_t size = query.Size < 0 ? 0 : query.Size;
  const int64_t page = query.Page <= 0 ? 1 : query.Page;
  // A query of nothing but spaces is empty after trimming and takes the plain paged list below.
  if (!q.empty()) return findMatching(db, q, page, size);
  author::Page out;
  out.Total = queryInt(db, "SELECT COUNT(*) FROM authors");
  // Past the last page the offset equals the total, so the items are empty while the total is
  // still reported.
  const int64_t offset = windowOffset(out.Total, page, size);
  out.Items = toDomain(db, selectAuthors(db, " ORDER BY id DESC LIMIT ? OFFSET ?", {size, offset}));
  return out;
}

author::Author AuthorRepository::Get(const Context& ctx, uint32_t authorID) {
  const sql::DB db = db_.WithContext(ctx);
  return loadOne(db, "id = ?", {authorID});
}

author::Author AuthorRepository::GetBySlug(const Context& ctx, const std::string& slug) {
  const sql::DB db = db_.WithContext(ctx);
  return loadOne(db, "slug = ?", {slug});
}

author::Author AuthorRepository::GetByUserID(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  return loadOne(db, "user_id = ?", {userID});
}

author::Author AuthorRepository::Create(const Context& ctx, const author::Author& a) {
  const sql::DB db = db_.WithContext(ctx);
  models::Author row = mappers::AuthorToModel(a);
  // Clears an id given by the caller, so that the database assigns the key.
  row.ID = 0;
  row.CreatedAt = row.UpdatedAt = now();
  try {
    db.Transaction([&](const sql::DB& tx) {
      // Must come before ensureUnique, whose reads would otherwise open the transaction without
      // the write lock.
      takeWriteLock(tx);
      ensureUnique(tx, a, 0);
      row.ID = static_cast<uint32_t>(insertRow(tx, "authors", row));
    });
  } catch (const errors::Error& e) {
    // Runs after the transaction has ended, on the plain connection, so it sees the row another
    // writer has committed meanwhile.
    rethrowAsConflict(db, a, 0, e);
  }
  // A new author cannot have credits yet, so the count is 0 without a query.
  return mappers::AuthorToDomain(row, 0);
}

author::Author AuthorRepository::Update(const Context& ctx, const author::Author& a) {
  const sql::DB db = db_.WithContext(ctx);
  models::Author row = mappers::AuthorToModel(a);
  try {
    db.Transaction([&](const sql::DB& tx) {
      // Comes first so that a missing author is reported as not found, even if its slug would
      // clash as well.
      lockAuthor(tx, a.ID);
      ensureUnique(tx, a, a.ID);
      // The creation time is left out on purpose of the list, so it keeps its stored value.
      updateWhere(tx, "authors",
                  {Set("name", row.Name), Set("slug", row.Slug), Set("bio", row.Bio), Set("avatar_id", row.AvatarID),
                   Set("website", row.Website), Set("social_links", row.SocialLinks), Set("user_id", row.UserID),
                   Set("updated_at", now())},
                  Conditions("id = ?", {a.ID}));
    });
  } catch (const errors::Error& e) {
    rethrowAsConflict(db, a, a.ID, e);
  }
  // Reads the author again, so the answer carries the stored values and the current credit count.
  return Get(readBack(ctx), a.ID);
}

void AuthorRepository::DeleteMovingCredits(const Context& ctx, uint32_t authorID,
                                           std::optional<uint32_t> destinationID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    // The lock comes before the count of credits, and a missing author is reported before anything
    // else is checked.
    lockAuthor(tx, authorID);
    if (!destinationID) {
      // Credits on soft-deleted articles hold the author too.
      if (queryInt(tx, "SELECT COUNT(*) FROM article_authors WHERE author_id = ?", {authorID}) > 0) {
        throw author::ErrAuthorStillCredited;
      }
      removeAuthor(tx, authorID);
      return;
    }
    // The author being deleted is locked first, whatever the ids.
    lockAuthor(tx, *destinationID);
    // Must come before removeAuthor, which deletes whatever credits are still under the old id.
    moveCredits(tx, authorID, *destinationID);
    removeAuthor(tx, authorID);
  });
}

void AuthorRepository::DeleteUncrediting(const Context& ctx, uint32_t authorID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    // Unlike the deletion above, existing credits are no obstacle here; removeAuthor drops them
    // and resets the articles' seo_status.
    lockAuthor(tx, authorID);
    removeAuthor(tx, authorID);
  });
}

std::map<uint32_t, int64_t> AuthorRepository::AvatarUsage(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  // Images that no author uses are absent from the map, not listed with 0.
  std::map<uint32_t, int64_t> out;
  for (auto rows =
           db.Query("SELECT avatar_id, COUNT(*) AS total FROM authors WHERE avatar_id IS NOT NULL GROUP BY avatar_id");
       rows.Next();) {
    uint32_t id = 0;
    int64_t total = 0;
    rows.Scan(id, total);
    out[id] = total;
  }
  return out;
}

std::vector<author::Author> AuthorRepository::FindByAvatar(const Context& ctx, uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  return toDomain(db, selectAuthors(db, " WHERE avatar_id = ? ORDER BY id ASC", {imageID}));
}

std::vector<uint32_t> AuthorRepository::ClearAvatar(const Context& ctx, uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<uint32_t> ids;
  db.Transaction([&](const sql::DB& tx) {
    takeWriteLock(tx);
    // The ids have to be read before the update, which clears the very column they are found by.
    // The write lock taken first keeps both steps on the same rows.
    ids = pluckIDs(tx, "SELECT id FROM authors WHERE avatar_id = ? ORDER BY id ASC", {imageID});
    forEachChunk(ids, [&](sql::Value chunk) {
      tx.Exec("UPDATE authors SET avatar_id = NULL WHERE id IN (?)", {std::move(chunk)});
    });
  });
  return ids;
}

std::vector<uint32_t> AuthorRepository::AssignAvatar(const Context& ctx, const std::vector<uint32_t>& authorIDs,
                                                     uint32_t imageID) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<uint32_t> assigned;
  db.Transaction([&](const sql::DB& tx) {
    takeWriteLock(tx);
    forEachChunk(authorIDs, [&](sql::Value chunk) {
      // Picks the authors that exist and have no avatar. With ids 1, 2 and 3, where 2 already has
      // one, 1 and 3 are assigned and answered. The chunk is copied here because the update needs
      // it again.
      auto ids = pluckIDs(tx, "SELECT id FROM authors WHERE id IN (?) AND avatar_id IS NULL", {chunk});
      // Leaves just this chunk; the following ones are still handled.
      if (ids.empty()) return;
      tx.Exec("UPDATE authors SET avatar_id = ? WHERE id IN (?) AND avatar_id IS NULL", {imageID, std::move(chunk)});
      assigned.insert(assigned.end(), ids.begin(), ids.end());
    });
  });
  // The query asks for no order and chunks follow the caller's list, so the ids are put in order
  // here.
  return sortedUnique(std::move(assigned));
}

int64_t AuthorRepository::RepointAvatar(const Context& ctx, const std::vector<uint32_t>& oldImageIDs,
                                        uint32_t newImageID) {
  const sql::DB db = db_.WithContext(ctx);
  int64_t changed = 0;
  forEachChunk(oldImageIDs, [&](sql::Value chunk) {
    // Adds up the rows over the chunks, so the result counts authors, not images: two authors
    // sharing one old image count as 2.
    changed += db.Exec("UPDATE authors SET avatar_id = ? WHERE avatar_id IN (?)", {newImageID, std::move(chunk)})
                   .rows_affected;
  });
  return changed;
}

}  // namespace kestrune::infrastructure::persistence::repositories
