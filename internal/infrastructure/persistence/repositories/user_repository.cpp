/*
 * Lookups select the model's column list and turn the row into a domain User; most single-account
 * updates go through updateColumns, which writes, checks the matched rows and reads the account
 * back. Every public method first binds the stored handle to the caller's context. Guarded changes
 * put their conditions in the WHERE clause and turn a count of zero matched rows into a domain
 * error. Changes of several steps run in a transaction, where throwing such an error abandons the
 * steps already done.
 */
#include "internal/infrastructure/persistence/repositories/user_repository.h"

#include "internal/domain/role/role.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
using platform::context::Context;
using user::User;

// Columns are taken by position, so the row must come from a SELECT built with
// cols::SelectList<models::User>().
User scanUser(const std::vector<sql::Value>& values) { return mappers::UserToDomain(cols::Scan<models::User>(values)); }

User insertUser(const sql::DB& db, const User& u) {
  User out = u;
  // An id set by the caller is dropped; the one returned comes from the insert.
  out.ID = 0;
  // One reading of the clock serves both times, so a record without times gets equal CreatedAt and
  // UpdatedAt, while times already set are kept.
  timeutil::Time now = cols::Now();
  if (out.CreatedAt.IsZero()) out.CreatedAt = now;
  if (out.UpdatedAt.IsZero()) out.UpdatedAt = now;
  auto ins = cols::InsertOf(mappers::UserToModel(out), false);
  auto res = db.Insert("INSERT INTO users (" + ins.columns + ") VALUES (" + ins.placeholders + ")", ins.args);
  out.ID = static_cast<uint32_t>(res.last_insert_id.value_or(0));
  return out;
}

// Matching no rows is not an error here, so accounts without passkeys need no special case.
void deletePasskeysOf(const sql::DB& tx, uint32_t userID) {
  tx.Exec("DELETE FROM passkeys WHERE user_id = ?", {userID});
  tx.Exec("DELETE FROM passkey_challenges WHERE user_id = ?", {userID});
}

namespace {

// Kept until any data changes: every signed-in request reads its account.
User getWhere(const sql::DB& db, std::string_view where, std::initializer_list<sql::Value> args) {
  // The condition is joined into the statement text, so it must be fixed text with placeholders
  // and the values go in args. If several rows match, the one with the lowest id is returned.
  auto row = db.QueryRowUntilChanged(
      "SELECT " + cols::SelectList<models::User>() + " FROM users WHERE " + std::string(where) + " ORDER BY id LIMIT 1",
      args);
  if (!row) throw user::ErrUserNotFound;
  return scanUser(row->Values());
}

User getByID(const sql::DB& db, uint32_t id) { return getWhere(db, "id = ?", {id}); }

// Writes the given assignments and the update time to one account; the
// account as read afterwards.
User updateColumns(const sql::DB& db, uint32_t id, std::string_view assignments, std::vector<sql::Value> args) {
  // The two values appended here fill the last two placeholders, so args must hold exactly one
  // value for each placeholder in assignments. For "password = ?" the final order is hash, time,
  // id.
  args.emplace_back(cols::Now());
  args.emplace_back(id);
  auto res = db.Exec("UPDATE users SET " + std::string(assignments) + ", updated_at = ? WHERE id = ?", args);
  if (res.rows_affected == 0) throw user::ErrUserNotFound;
  return getByID(readBack(db), id);
}

// The same pending-change assignments without a check of the matched rows:
// a missing account surfaces from the read afterwards.
User updatePendingEmailChange(const sql::DB& db, uint32_t id, const sql::Value& email, const sql::Value& code,
                              timeutil::Time expiry) {
  // A NULL email and code clear the pending change, which lets setting and clearing share this
  // statement.
  db.Exec(
      "UPDATE users SET pending_email = ?, email_change_code = ?, email_change_expiration = ?, updated_at = ? "
      "WHERE id = ?",
      {email, code, expiry, cols::Now(), id});
  return getByID(readBack(db), id);
}

bool isEmailInUse(const sql::DB& db, std::string_view email, uint32_t ignoreUserID) {
  // Lowering both sides makes addresses that differ only in letter case collide. The id condition
  // keeps an account's own address from counting against it.
  auto row = db.QueryRow("SELECT COUNT(*) FROM users WHERE LOWER(email) = LOWER(?) AND id <> ?", {email, ignoreUserID});
  return row && (*row)[0].As<int64_t>() > 0;
}

// At most one verified account holds the owner role. Registration creates
// owner accounts until one of them is verified; this keeps a second one from
// being verified. The owner role's row lock serialises concurrent checks.
void refuseSecondVerifiedOwner(const sql::DB& tx, const User& u) {
  // All three conditions must match, so a custom role that is merely named "Owner" locks nothing
  // and skips the check.
  if (lockRows(tx, "roles", "id", Conditions("id = ? AND built_in = ? AND name = ?", {u.RoleID, true, "Owner"}))
          .empty()) {
    return;
  }
  // The account itself is left out of the count, so verifying the sole verified owner again is not
  // refused.
  auto row = tx.QueryRow("SELECT COUNT(*) FROM users WHERE role_id = ? AND is_verified = ? AND id <> ?",
                         {u.RoleID, true, u.ID});
  // Callers get the same error as for a bad code, even though the account's code may be correct.
  if (row && (*row)[0].As<int64_t>() > 0) throw user::ErrInvalidVerificationCode;
}

}  // namespace

User UserRepository::Get(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  return getByID(db, userID);
}

std::vector<User> UserRepository::GetAll(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<User> out;
  for (auto rows = db.Query("SELECT " + cols::SelectList<models::User>() + " FROM users ORDER BY id"); rows.Next();) {
    out.push_back(scanUser(rows.Values()));
  }
  return out;
}

std::vector<User> UserRepository::FindByIDs(const Context& ctx, const std::vector<uint32_t>& ids) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<User> out;
  // Splitting the ids keeps each IN list within sql::kInListChunk. Unknown ids are simply absent
  // from the result, and its order need not follow ids. An id repeated within one chunk yields one
  // user, while repeats in different chunks yield one each.
  sql::ForEachChunk(ids, sql::kInListChunk, [&](std::span<const uint32_t> chunk) {
    std::vector<uint32_t> part(chunk.begin(), chunk.end());
    for (auto rows = db.Query("SELECT id, username, display_name FROM users WHERE id IN (?)", {sql::In(part)});
         rows.Next();) {
      // The reader hands out columns in turn, so these calls must keep the order of the select
      // list. Fields not selected stay at their defaults, so these users must not be written back
      // as full records.
      cols::Reader r(rows.Values());
      User u;
      u.ID = r.Next<uint32_t>();
      u.Username = r.Next<std::string>();
      u.DisplayName = r.Next<std::string>();
      out.push_back(std::move(u));
    }
  });
  return out;
}

User UserRepository::GetByUsername(const Context& ctx, std::string_view username) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "username = ?", {username});
}

User UserRepository::GetByEmail(const Context& ctx, std::string_view email) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "email = ?", {email});
}

User UserRepository::GetByEmailInsensitive(const Context& ctx, std::string_view email) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<User> found;
  // Two rows are enough to tell none, one and several matches apart, so the query stops there.
  for (auto rows = db.Query("SELECT " + cols::SelectList<models::User>() +
                                " FROM users WHERE LOWER(email) = LOWER(?) ORDER BY id LIMIT 2",
                            {email});
       rows.Next();) {
    found.push_back(scanUser(rows.Values()));
  }
  if (found.empty()) throw user::ErrUserNotFound;
  if (found.size() > 1) throw user::ErrAmbiguousEmail;
  return found.front();
}

bool UserRepository::IsEmailInUse(const Context& ctx, std::string_view email, uint32_t ignoreUserID) {
  const sql::DB db = db_.WithContext(ctx);
  return isEmailInUse(db, email, ignoreUserID);
}

User UserRepository::Create(const Context& ctx, const User& u) {
  const sql::DB db = db_.WithContext(ctx);
  // Registration stores only what it decides; the rest starts empty.
  User r;
  r.Username = u.Username;
  r.Password = u.Password;
  r.PasswordResetCode = u.PasswordResetCode;
  r.Email = u.Email;
  r.IsVerified = u.IsVerified;
  r.RoleID = u.RoleID;
  r.VerificationCode = u.VerificationCode;
  r.VerificationExpiration = u.VerificationExpiration;
  // r carries no times, so insertUser stamps both.
  return insertUser(db, r);
}

User UserRepository::UpdateVerificationStatus(const Context& ctx, uint32_t userID, bool verified) {
  const sql::DB db = db_.WithContext(ctx);
  // Only the flag and update time change; ClearVerificationCode is the path that also removes the
  // code and checks for another verified owner.
  return updateColumns(db, userID, "is_verified = ?", {verified});
}

User UserRepository::UpdatePassword(const Context& ctx, uint32_t userID, std::string_view passwordHash) {
  const sql::DB db = db_.WithContext(ctx);
  // The token version and any outstanding reset code stay as they are, unlike in ResetPassword.
  return updateColumns(db, userID, "password = ?", {passwordHash});
}

User UserRepository::UpdatePasswordResetCode(const Context& ctx, uint32_t userID, std::string_view codeDigest,
                                             timeutil::Time expiry) {
  const sql::DB db = db_.WithContext(ctx);
  // An empty digest is stored as NULL, so no reset code remains.
  return updateColumns(db, userID, "password_reset_code = ?, password_reset_expiration = ?",
                       {cols::TextOrNull(codeDigest), expiry});
}

// The reset code is spent together with the password change, and its expiry goes back to the zero
// time. Since the database does the counting, two resets starting from version 4 end at 6 even
// when they overlap.
User UserRepository::ResetPassword(const Context& ctx, uint32_t userID, std::string_view passwordHash) {
  const sql::DB db = db_.WithContext(ctx);
  // The token version is raised in the statement itself: issued tokens must
  // stop working even when another change of the account runs at once.
  return updateColumns(db, userID,
                       "password = ?, password_reset_code = NULL, password_reset_expiration = ?, "
                       "token_version = token_version + 1",
                       {passwordHash, timeutil::Time()});
}

User UserRepository::UpdateDisplayName(const Context& ctx, uint32_t userID, std::string_view name) {
  const sql::DB db = db_.WithContext(ctx);
  return updateColumns(db, userID, "display_name = ?", {name});
}

User UserRepository::ClearVerificationCode(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  User out;
  // Read committed, so that the count of verified owners sees a verification
  // committed while this one waited for the owner role's lock.
  db.Transaction(
      [&](const sql::DB& tx) {
        // Reading first reports a missing account before anything is written and supplies the role
        // for the owner check.
        User u = getByID(tx, userID);
        // A role id of 0 means no role, so there is no owner role to lock.
        if (u.RoleID != 0) refuseSecondVerifiedOwner(tx, u);
        // The verification expiration is left as it was. This write must come after the owner
        // check, while the role's lock is still held.
        tx.Exec("UPDATE users SET is_verified = ?, verification_code = NULL, updated_at = ? WHERE id = ?",
                {true, cols::Now(), userID});
        // The read goes through tx, so it sees the update that is not yet committed.
        out = getByID(tx, userID);
      },
      sql::TxOptions{.isolation = sql::Isolation::kReadCommitted});
  return out;
}

User UserRepository::SetPendingEmailChange(const Context& ctx, uint32_t userID, std::string_view email,
                                           std::string_view codeDigest, timeutil::Time expiry) {
  const sql::DB db = db_.WithContext(ctx);
  return updatePendingEmailChange(db, userID, cols::TextOrNull(email), cols::TextOrNull(codeDigest), expiry);
}

User UserRepository::ClearPendingEmailChange(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  // Default sql::Value objects are stored as NULL, and the expiry becomes the zero time.
  return updatePendingEmailChange(db, userID, sql::Value(), sql::Value(), timeutil::Time());
}

User UserRepository::ConfirmEmailChange(const Context& ctx, uint32_t userID, std::string_view newEmail,
                                        std::string_view codeDigest, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  // The result decides whether the address is assigned below; it is not reported until the code
  // has proved valid.
  bool inUse = isEmailInUse(db, newEmail, userID);
  std::string assignments =
      "pending_email = NULL, email_change_code = NULL, email_change_expiration = ?, updated_at = ?";
  // The values must follow the placeholders in text order: expiry, update time, the new address if
  // it is assigned, then id, pending address, code and now.
  std::vector<sql::Value> args{timeutil::Time(), cols::Now()};
  // With the address in use the update still runs, only without the email assignment, so a valid
  // code is spent without changing the address.
  if (!inUse) {
    assignments += ", email = ?";
    args.emplace_back(newEmail);
  }
  // Both updates name the pending change by account, address and code, so neither touches a newer
  // one that was requested with another code.
  const std::string pendingChangeOf = "id = ? AND pending_email = ? AND email_change_code = ?";
  args.insert(args.end(), {userID, newEmail, codeDigest, now});
  sql::Result res;
  try {
    // The comparison is strict: a change that expires at 1'700'003'600 can be confirmed one second
    // earlier but not at that second.
    res = db.Exec("UPDATE users SET " + assignments + " WHERE " + pendingChangeOf + " AND email_change_expiration > ?",
                  args);
  } catch (const errors::Error& e) {
    // Other database errors pass through and leave the pending change in place.
    if (!database::IsUniqueViolation(db, e)) throw;
    // Another account took the address after the check above: the pending
    // change is spent either way.
    db.Exec(
        "UPDATE users SET pending_email = NULL, email_change_code = NULL, email_change_expiration = ?, "
        "updated_at = ? WHERE " +
            pendingChangeOf,
        {timeutil::Time(), cols::Now(), userID, newEmail, codeDigest});
    throw user::ErrEmailUnavailable;
  }
  // This test comes before the one for a used address, so a wrong or expired code gives the code
  // error even when the address is taken.
  if (res.rows_affected == 0) throw user::ErrInvalidEmailChangeCode;
  if (inUse) throw user::ErrEmailUnavailable;
  return getByID(readBack(db), userID);
}

User UserRepository::UpdateRole(const Context& ctx, uint32_t userID, uint32_t expectedRoleID, uint32_t newRoleID,
                                uint32_t assignedByID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    // Testing for the new role inside the update ties its existence and the assignment to one
    // statement.
    std::string where = "id = ? AND EXISTS (SELECT 1 FROM roles WHERE id = ?)";
    // newRoleID appears twice: first as the value to assign, last for the EXISTS test. The
    // expected role, if there is one, follows it.
    std::vector<sql::Value> args{newRoleID, cols::IDOrNull(assignedByID), cols::Now(), userID, newRoleID};
    // An expected role of 0 means the account should have none, which the table may hold as NULL
    // or as 0; comparing with = would miss the NULL rows.
    if (expectedRoleID != 0) {
      where += " AND role_id = ?";
      args.emplace_back(expectedRoleID);
    } else {
      where += " AND (role_id IS NULL OR role_id = 0)";
    }
    auto res = tx.Exec("UPDATE users SET role_id = ?, role_assigned_by_id = ?, updated_at = ? WHERE " + where, args);
    if (res.rows_affected > 0) return;
    // Why nothing matched: the member is gone, or it holds another role than
    // the caller saw, or the new role does not exist.
    auto member = tx.QueryRow("SELECT 1 FROM users WHERE id = ?", {userID});
    if (!member) throw user::ErrUserNotFound;
    // If both the new role is missing and the expectation is wrong, the missing role is what gets
    // reported.
    auto target = tx.QueryRow("SELECT 1 FROM roles WHERE id = ?", {newRoleID});
    if (target) throw user::ErrUserRoleChanged;
    throw domain::role::ErrRoleNotFound;
  });
  return getByID(readBack(db), userID);
}

void UserRepository::TransferOwnership(const Context& ctx, uint32_t currentOwnerID, uint32_t newOwnerID,
                                       uint32_t ownerRoleID, uint32_t formerOwnerRoleID) {
  const sql::DB db = db_.WithContext(ctx);
  // Refused up front, because for a single account the second update would hand back the role that
  // the first one took.
  if (currentOwnerID == newOwnerID) throw user::ErrInvalidOwnershipTransfer;
  db.Transaction([&](const sql::DB& tx) {
    timeutil::Time now = cols::Now();
    // The outgoing owner is demoted only while still holding the owner role, so of two competing
    // transfers the later one finds no match.
    auto res =
        tx.Exec("UPDATE users SET role_id = ?, role_assigned_by_id = NULL, updated_at = ? WHERE id = ? AND role_id = ?",
                {formerOwnerRoleID, now, currentOwnerID, ownerRoleID});
    if (res.rows_affected == 0) throw user::ErrUserRoleChanged;
    res = tx.Exec(
        "UPDATE users SET role_id = ?, role_assigned_by_id = ?, updated_at = ? WHERE id = ? AND is_verified = ?",
        {ownerRoleID, currentOwnerID, now, newOwnerID, true});
    // The demotion has already run here; throwing undoes it, so the old owner keeps the role when
    // the successor is missing or unverified.
    if (res.rows_affected == 0) throw user::ErrInvalidOwnershipTransfer;
  });
}

void UserRepository::Delete(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    auto res = tx.Exec("DELETE FROM users WHERE id = ?", {userID});
    // Throwing here skips the passkey cleanup; otherwise both deletions belong to one transaction
    // and take effect together.
    if (res.rows_affected == 0) throw user::ErrUserNotFound;
    deletePasskeysOf(tx, userID);
  });
}

void UserRepository::DeleteIfRole(const Context& ctx, uint32_t userID, uint32_t roleID) {
  const sql::DB db = db_.WithContext(ctx);
  db.Transaction([&](const sql::DB& tx) {
    auto res = tx.Exec("DELETE FROM users WHERE id = ? AND role_id = ?", {userID, roleID});
    // Nothing was deleted, so a second query tells an account with another role from one that does
    // not exist.
    if (res.rows_affected == 0) {
      auto member = tx.QueryRow("SELECT COUNT(*) FROM users WHERE id = ?", {userID});
      if (member && (*member)[0].As<int64_t>() > 0) throw user::ErrUserRoleChanged;
      throw user::ErrUserNotFound;
    }
    deletePasskeysOf(tx, userID);
  });
}

std::unique_ptr<UserRepository> NewUserRepository(const sql::DB& db) { return std::make_unique<UserRepository>(db); }

}  // namespace kestrune::infrastructure::persistence::repositories
