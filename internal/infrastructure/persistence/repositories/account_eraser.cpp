#include "internal/infrastructure/persistence/repositories/account_eraser.h"

#include "internal/domain/author/author.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace errors = platform::errors;
namespace user = domain::user;
using platform::context::Context;

namespace {

int64_t countOf(const sql::DB& tx, std::string_view query, std::initializer_list<sql::Value> args) {
  auto row = tx.QueryRow(query, args);
  return row ? (*row)[0].As<int64_t>() : 0;
}

// Another verified holder of a guarded role must remain. The roles are
// locked first and then the other holders, each in ascending id, so that two
// last holders leaving at once are serialised: the second finds the first
// gone.
void recheckHolders(const sql::DB& tx, uint32_t userID, const std::vector<uint32_t>& guardRoleIDs) {
  lockRoles(tx, guardRoleIDs);
  auto others = lockRows(tx, "users", "id",
                         Conditions("role_id IN (?) AND is_verified = ? AND id <> ?",
                                    {sql::In(sortedUnique(guardRoleIDs)), true, userID}));
  if (others.empty()) throw user::ErrAccountNotDeletable;
}

// Cuts the account's author profile loose: kept anonymous while articles
// credit it, removed otherwise. Returns the author's id, if there was one.
std::optional<uint32_t> releaseAuthor(const sql::DB& tx, uint32_t userID) {
  auto row = tx.QueryRow("SELECT id FROM authors WHERE user_id = ? ORDER BY id LIMIT 1", {userID});
  if (!row) return std::nullopt;
  auto authorID = (*row)[0].As<uint32_t>();
  if (countOf(tx, "SELECT COUNT(*) FROM article_authors WHERE author_id = ?", {authorID}) > 0) {
    std::string slug = freeDeletedSlug(tx, authorID);
    tx.Exec(
        "UPDATE authors SET avatar_id = NULL, website = NULL, user_id = NULL, name = ?, slug = ?, bio = '', "
        "social_links = '[]', updated_at = ? WHERE id = ?",
        {kDeletedUserName, slug, cols::Now(), authorID});
  } else {
    tx.Exec("DELETE FROM authors WHERE id = ?", {authorID});
  }
  return authorID;
}

}  // namespace

std::string freeDeletedSlug(const sql::DB& tx, uint32_t authorID) {
  for (int64_t n = 1;; ++n) {
    std::string slug = domain::author::DeletedSlugAttempt(authorID, n);
    if (countOf(tx, "SELECT COUNT(*) FROM authors WHERE slug = ? AND id <> ?", {slug, authorID}) == 0) return slug;
  }
}

void AccountEraser::Erase(const Context& ctx, const user::Erasure& erasure) {
  const sql::DB db = db_.WithContext(ctx);
  try {
    db.Transaction([&](const sql::DB& tx) {
      if (!erasure.GuardRoleIDs.empty()) recheckHolders(tx, erasure.UserID, erasure.GuardRoleIDs);
      tx.Exec("DELETE FROM api_keys WHERE user_id = ?", {erasure.UserID});
      deletePasskeysOf(tx, erasure.UserID);
      std::optional<uint32_t> authorID = releaseAuthor(tx, erasure.UserID);
      if (erasure.AvatarImageID) {
        // Images are soft-deleted: the row stays, marked.
        tx.Exec("UPDATE images SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                {cols::Now(), *erasure.AvatarImageID});
      }
      AuditEventRepository(tx).AnonymiseUser(ctx, erasure.UserID, authorID, kDeletedUserName);
      if (tx.Exec("DELETE FROM users WHERE id = ?", {erasure.UserID}).rows_affected == 0) {
        throw user::ErrUserNotFound;
      }
    });
  } catch (const errors::Error& e) {
    // Locks that cannot be taken in time refuse like a missing holder: the
    // other holder may be leaving at this moment.
    if (!erasure.GuardRoleIDs.empty() && database::IsLockContention(db, e)) {
      throw user::ErrAccountNotDeletable;
    }
    throw;
  }
}

std::unique_ptr<AccountEraser> NewAccountEraser(const sql::DB& db) { return std::make_unique<AccountEraser>(db); }

}  // namespace kestrune::infrastructure::persistence::repositories
