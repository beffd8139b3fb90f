/*
 * Stores passkeys and the short-lived challenges used with them. Passkey reads share one scanner,
 * and single-row reads also share a lookup that throws when nothing matches. Where two requests
 * can compete, for a sign-in counter or a challenge, the decision lies in one conditional
 * statement whose affected row count tells the winner, not in an earlier read.
 */
#include "internal/infrastructure/persistence/repositories/passkey_repository.h"

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
namespace passkey = domain::passkey;
using passkey::Challenge;
using passkey::Passkey;
using platform::context::Context;

namespace {

passkey::Bytes fromBytes(const sql::Bytes& b) { return passkey::Bytes(b.data.begin(), b.data.end()); }

// A passkeys row field by field; the credential hash is not part of the
// domain record.
Passkey scanPasskey(const std::vector<sql::Value>& values) {
  auto row = cols::Scan<models::Passkey>(values);
  Passkey p;
  p.ID = row.ID;
  p.UserID = row.UserID;
  p.Name = row.Name;
  p.CredentialID = fromBytes(row.CredentialID);
  p.PublicKey = fromBytes(row.PublicKey);
  p.SignCount = row.SignCount;
  p.Flags = row.Flags;
  p.LastUsedAt = row.LastUsedAt;
  p.CreatedAt = row.CreatedAt;
  return p;
}

// The condition becomes part of the SQL text, so it must be fixed text from the code, with values
// passed through args. No match throws, so callers need no check for an empty result.
Passkey getWhere(const sql::DB& db, std::string_view where, std::initializer_list<sql::Value> args) {
  auto row = db.QueryRow("SELECT " + cols::SelectList<models::Passkey>() + " FROM passkeys WHERE " +
                             std::string(where) + " ORDER BY id LIMIT 1",
                         args);
  if (!row) throw passkey::ErrPasskeyNotFound;
  return scanPasskey(row->Values());
}

}  // namespace

Passkey PasskeyRepository::Create(const Context& ctx, const Passkey& p) {
  const sql::DB db = db_.WithContext(ctx);
  Passkey out = p;
  if (out.CreatedAt.IsZero()) out.CreatedAt = cols::Now();
  // The database always assigns the id.
  out.ID = 0;
  auto ins = cols::InsertOf(mappers::PasskeyToModel(out), false);
  auto res = db.Insert("INSERT INTO passkeys (" + ins.columns + ") VALUES (" + ins.placeholders + ")", ins.args);
  out.ID = static_cast<uint32_t>(res.last_insert_id.value_or(0));
  return out;
}

Passkey PasskeyRepository::Get(const Context& ctx, uint32_t passkeyID) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "id = ?", {passkeyID});
}

// Searches by the hash from mappers::CredentialHash, not by the raw id bytes, so that function
// must keep giving the values already stored in credential_hash.
Passkey PasskeyRepository::GetByCredentialID(const Context& ctx, const passkey::Bytes& credentialID) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "credential_hash = ?", {mappers::CredentialHash(credentialID)});
}

// The id settles the order of passkeys created at the same time, so the list is stable between
// calls.
std::vector<Passkey> PasskeyRepository::ListByUser(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<Passkey> out;
  for (auto rows = db.Query("SELECT " + cols::SelectList<models::Passkey>() +
                                " FROM passkeys WHERE user_id = ? ORDER BY created_at ASC, id ASC",
                            {userID});
       rows.Next();) {
    out.push_back(scanPasskey(rows.Values()));
  }
  return out;
}

Passkey PasskeyRepository::Rename(const Context& ctx, uint32_t userID, uint32_t passkeyID, std::string_view name) {
  const sql::DB db = db_.WithContext(ctx);
  // A passkey of another user is never touched.
  auto res = db.Exec("UPDATE passkeys SET name = ? WHERE id = ? AND user_id = ?", {name, passkeyID, userID});
  // A passkey that belongs to someone else gives the same error as one that does not exist.
  if (res.rows_affected == 0) throw passkey::ErrPasskeyNotFound;
  return Get(readBack(ctx), passkeyID);
}

void PasskeyRepository::Delete(const Context& ctx, uint32_t userID, uint32_t passkeyID) {
  const sql::DB db = db_.WithContext(ctx);
  // The owner is part of the condition, so knowing a passkey's id is not enough to delete it.
  auto res = db.Exec("DELETE FROM passkeys WHERE id = ? AND user_id = ?", {passkeyID, userID});
  if (res.rows_affected == 0) throw passkey::ErrPasskeyNotFound;
}

// Stores the new counter only if the row still has the one the caller read. Say the row has 5 and
// two sign-ins read it, bringing 6 and 7: the first stores 6, then the second looks for 5, matches
// no row and ends in ErrSignCounterNotIncreased.
void PasskeyRepository::RecordLogin(const Context& ctx, uint32_t passkeyID, uint32_t previousSignCount,
                                    uint32_t newSignCount, uint8_t flags, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  // Of two sign-ins that read the same counter only the first matches.
  auto res = db.Exec("UPDATE passkeys SET sign_count = ?, flags = ?, last_used_at = ? WHERE id = ? AND sign_count = ?",
                     {newSignCount, flags, now, passkeyID, previousSignCount});
  if (res.rows_affected > 0) return;
  Get(ctx, passkeyID);  // a passkey deleted meanwhile is not found
  // Reached when the passkey still exists, which leaves the changed counter as the reason that no
  // row matched.
  throw passkey::ErrSignCounterNotIncreased;
}

// The caller supplies the id here, unlike for passkeys, and later passes it to Take.
void PasskeyChallengeRepository::Create(const Context& ctx, const Challenge& c) {
  const sql::DB db = db_.WithContext(ctx);
  db.Exec("INSERT INTO passkey_challenges (id, purpose, user_id, session, expires_at) VALUES (?, ?, ?, ?, ?)",
          {c.ID, c.Purpose, c.UserID, sql::Bytes{c.Session}, c.ExpiresAt});
}

// Hands out a challenge once and removes it. The row is read first, because its values are gone
// after the delete. Expiry is not checked here; the caller gets ExpiresAt with the challenge.
Challenge PasskeyChallengeRepository::Take(const Context& ctx, std::string_view challengeID) {
  const sql::DB db = db_.WithContext(ctx);
  auto row = db.QueryRow(
      "SELECT id, purpose, user_id, session, expires_at FROM passkey_challenges WHERE id = ? ORDER BY id LIMIT 1",
      {challengeID});
  if (!row) throw passkey::ErrPasskeyChallengeNotFound;
  // Only the caller whose delete removes the row gets the challenge.
  if (db.Exec("DELETE FROM passkey_challenges WHERE id = ?", {challengeID}).rows_affected == 0) {
    throw passkey::ErrPasskeyChallengeNotFound;
  }
  // The reads follow the column order of the SELECT above and must change together with it.
  cols::Reader r(row->Values());
  Challenge c;
  c.ID = r.Next<std::string>();
  c.Purpose = r.Next<std::string>();
  c.UserID = r.Next<uint32_t>();
  c.Session = r.Next<sql::Bytes>().data;
  c.ExpiresAt = r.Next<timeutil::Time>();
  return c;
}

// A challenge that expires exactly at now is removed as well.
void PasskeyChallengeRepository::DeleteExpired(const Context& ctx, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  db.Exec("DELETE FROM passkey_challenges WHERE expires_at <= ?", {now});
}

std::unique_ptr<PasskeyRepository> NewPasskeyRepository(const sql::DB& db) {
  return std::make_unique<PasskeyRepository>(db);
}

std::unique_ptr<PasskeyChallengeRepository> NewPasskeyChallengeRepository(const sql::DB& db) {
  return std::make_unique<PasskeyChallengeRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
