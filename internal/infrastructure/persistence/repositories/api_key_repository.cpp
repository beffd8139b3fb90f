/*
 * Keeps API keys in the api_keys table and reads them back. Each repository method binds the
 * caller's context to the shared handle and runs a single statement on it. Rows become keys
 * through scanKey, reached by way of getWhere for one key, list for several, or directly when the
 * owner is read along. A lookup of one key that finds no row throws ErrAPIKeyNotFound, while an
 * update that matches no row passes silently.
 */
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"

#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/user_access.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
using domain::apikey::APIKey;
using platform::context::Context;

namespace {

// The table's columns in order, as scanKey reads them.
const std::string& keyColumns = cols::SelectList<models::APIKey>();

// Values are taken by position, so these reads must stay in step with the model's select list. The
// row may be longer than a key: GetWithOwner passes one with the caller's columns behind, which
// are left unread.
APIKey scanKey(const std::vector<sql::Value>& values) {
  cols::Reader r(values);
  APIKey k;
  k.ID = r.Next<uint32_t>();
  k.UserID = r.Next<uint32_t>();
  k.Name = r.Next<std::string>();
  k.Prefix = r.Next<std::string>();
  k.HashedKey = r.Next<std::string>();
  k.ExpiresAt = r.Next<std::optional<timeutil::Time>>();
  k.RevokedAt = r.Next<std::optional<timeutil::Time>>();
  k.LastUsedAt = r.Next<std::optional<timeutil::Time>>();
  k.CreatedAt = r.Next<timeutil::Time>();
  return k;
}

// The condition becomes part of the statement's text, so values belong in args, one for each
// placeholder.
APIKey getWhere(const sql::DB& db, std::string_view where, std::initializer_list<sql::Value> args) {
  auto row =
      db.QueryRow("SELECT " + keyColumns + " FROM api_keys WHERE " + std::string(where) + " ORDER BY id LIMIT 1", args);
  if (!row) throw domain::apikey::ErrAPIKeyNotFound;
  return scanKey(row->Values());
}

// Revoked and expired keys included; the newest first, and of keys created at
// one instant the higher id first.
std::vector<APIKey> list(const sql::DB& db, std::string_view where, std::initializer_list<sql::Value> args) {
  // Here where is either empty or starts with " WHERE ", leading space included, as it directly
  // follows the table name; getWhere supplies that keyword itself.
  std::vector<APIKey> out;
  for (auto rows = db.Query(
           "SELECT " + keyColumns + " FROM api_keys" + std::string(where) + " ORDER BY created_at DESC, id DESC", args);
       rows.Next();) {
    out.push_back(scanKey(rows.Values()));
  }
  return out;
}

}  // namespace

APIKey APIKeyRepository::Create(const Context& ctx, const APIKey& key) {
  const sql::DB db = db_.WithContext(ctx);
  APIKey out = key;
  // A creation time set by the caller is kept, and with it the key's place in the listings.
  if (out.CreatedAt.IsZero()) out.CreatedAt = cols::Now();
  // An unset revocation time has to be stored as NULL, because both revoking statements match on
  // revoked_at IS NULL.
  auto res = db.Insert(
      "INSERT INTO api_keys (user_id, name, prefix, hashed_key, expires_at, revoked_at, last_used_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {out.UserID, out.Name, out.Prefix, out.HashedKey, cols::TimeOrNull(out.ExpiresAt),
       cols::TimeOrNull(out.RevokedAt), cols::TimeOrNull(out.LastUsedAt), out.CreatedAt});
  // Any id in the given key is ignored by the insert and replaced here; it becomes 0 if the
  // database reports none.
  out.ID = static_cast<uint32_t>(res.last_insert_id.value_or(0));
  return out;
}

APIKey APIKeyRepository::Get(const Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "id = ?", {id});
}

APIKey APIKeyRepository::GetByHashedKey(const Context& ctx, std::string_view digest) {
  const sql::DB db = db_.WithContext(ctx);
  return getWhere(db, "hashed_key = ?", {digest});
}

domain::apikey::KeyOwner APIKeyRepository::GetWithOwner(const Context& ctx, std::string_view digest) {
  const sql::DB db = db_.WithContext(ctx);
  // Read afresh on every request, as the key alone was: a key's last use
  // is written while it is used. The digest is unique.
  static const std::string query = "SELECT " + models::Codec<models::APIKey>().SelectList("k") + ", " +
                                   callerColumns() + " FROM api_keys k LEFT JOIN users a ON a.id = k.user_id" +
                                   callerJoins() + " WHERE k.hashed_key = ?" + std::string(kCallerOrder);
  // The joins can yield several rows for one key, so all are collected before the caller is put
  // together from them.
  std::vector<std::vector<sql::Value>> rows;
  for (auto r = db.Query(query, {digest}); r.Next();) rows.push_back(r.Values());
  if (rows.empty()) throw domain::apikey::ErrAPIKeyNotFound;
  // The key's columns are the same in each row, so the first is enough. The count of key fields is
  // where the caller's columns begin: scanKey takes indexes 0 to 8, so they start at 9.
  return domain::apikey::KeyOwner{scanKey(rows.front()),
                                  scanCaller(rows, models::Codec<models::APIKey>().Fields().size())};
}

std::vector<APIKey> APIKeyRepository::ListAll(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return list(db, "", {});
}

std::vector<APIKey> APIKeyRepository::ListByUser(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  return list(db, " WHERE user_id = ?", {userID});
}

void APIKeyRepository::Revoke(const Context& ctx, uint32_t id, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  // The test for an earlier revocation is part of the update, so no read has to come first.
  db.Exec("UPDATE api_keys SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {now, id});
}

void APIKeyRepository::RevokeAllByUser(const Context& ctx, uint32_t userID, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  db.Exec("UPDATE api_keys SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL", {now, userID});
}

void APIKeyRepository::TouchLastUsed(const Context& ctx, uint32_t id, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  // Neither revocation nor the previous value is checked: the last write wins, even with an
  // earlier time.
  db.Exec("UPDATE api_keys SET last_used_at = ? WHERE id = ?", {now, id});
}

std::unique_ptr<APIKeyRepository> NewAPIKeyRepository(const sql::DB& db) {
  return std::make_unique<APIKeyRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
