/*
 * Reads and writes the rows of the invites table. Each query method binds the caller's context to
 * the stored handle, runs its SQL there and, where it reads an invite, goes through one shared
 * column list and one scanner. Renewal and acceptance carry the pending condition inside their
 * UPDATE and judge by the affected row count, so a missing invite and an already accepted one end
 * in the same ErrInviteNotFound.
 */
#include "internal/infrastructure/persistence/repositories/invite_repository.h"

#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
using domain::invite::Invite;
using platform::context::Context;

namespace {

// scanInvite reads these columns by position, so a column added or moved here must be added or
// moved there too.
const std::string inviteColumns =
    "id, email, hashed_code, expires_at, invited_by, role_id, accepted_at, created_at, code_digest";

Invite scanInvite(const std::vector<sql::Value>& values) {
  cols::Reader r(values);
  Invite i;
  i.ID = r.Next<uint32_t>();
  i.Email = r.Next<std::string>();
  i.HashedCode = r.Next<std::string>();
  i.ExpiresAt = r.Next<timeutil::Time>();
  i.InvitedBy = r.Next<uint32_t>();
  i.RoleID = r.Next<uint32_t>();
  i.AcceptedAt = r.Next<std::optional<timeutil::Time>>();
  i.CreatedAt = r.Next<timeutil::Time>();
  // NULL comes back as an empty string, the reverse of TextOrNull in Create and Renew.
  i.CodeDigest = r.Next<std::optional<std::string>>().value_or("");
  return i;
}

}  // namespace

Invite InviteRepository::Create(const Context& ctx, const Invite& invite) {
  const sql::DB db = db_.WithContext(ctx);
  Invite out = invite;
  // The time is set on the copy, so the caller gets back the same creation time that was stored.
  if (out.CreatedAt.IsZero()) out.CreatedAt = cols::Now();
  // Role id 0 and an empty digest go in as NULL. ListUndigestedUnexpired depends on that, since it
  // selects with IS NULL.
  auto res = db.Insert(
      "INSERT INTO invites (email, hashed_code, expires_at, invited_by, role_id, accepted_at, created_at, "
      "code_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {out.Email, out.HashedCode, out.ExpiresAt, out.InvitedBy, cols::IDOrNull(out.RoleID),
       cols::TimeOrNull(out.AcceptedAt), out.CreatedAt, cols::TextOrNull(out.CodeDigest)});
  out.ID = static_cast<uint32_t>(res.last_insert_id.value_or(0));
  return out;
}

std::vector<Invite> InviteRepository::GetAll(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<Invite> out;
  for (auto rows = db.Query("SELECT " + inviteColumns + " FROM invites ORDER BY id"); rows.Next();) {
    out.push_back(scanInvite(rows.Values()));
  }
  return out;
}

// Expiry is not part of the condition: a pending invite past its time is still returned, with
// ExpiresAt for the caller to judge. An empty digest finds nothing, because undigested rows hold
// NULL and NULL equals no value.
std::optional<Invite> InviteRepository::FindPendingByCodeDigest(const Context& ctx, std::string_view digest) {
  const sql::DB db = db_.WithContext(ctx);
  auto row = db.QueryRow(
      "SELECT " + inviteColumns + " FROM invites WHERE code_digest = ? AND accepted_at IS NULL ORDER BY id LIMIT 1",
      {digest});
  if (!row) return std::nullopt;
  return scanInvite(row->Values());
}

// The comparison is strict, so an invite whose expiry equals now is left out.
std::vector<Invite> InviteRepository::ListUndigestedUnexpired(const Context& ctx, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<Invite> out;
  for (auto rows = db.Query("SELECT " + inviteColumns +
                                " FROM invites WHERE code_digest IS NULL AND accepted_at IS NULL AND expires_at > ? "
                                "ORDER BY id",
                            {now});
       rows.Next();) {
    out.push_back(scanInvite(rows.Values()));
  }
  return out;
}

void InviteRepository::Delete(const Context& ctx, uint32_t inviteID) {
  const sql::DB db = db_.WithContext(ctx);
  if (db.Exec("DELETE FROM invites WHERE id = ?", {inviteID}).rows_affected == 0) {
    throw domain::invite::ErrInviteNotFound;
  }
}

// Replaces the code and restarts both times on the same row, keeping its id, email, inviter and
// role. The row is then read back, because those kept values are not among the arguments.
Invite InviteRepository::Renew(const Context& ctx, uint32_t inviteID, std::string_view hashedCode,
                               std::string_view codeDigest, timeutil::Time expiry, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  // An accepted invite is never renewed.
  auto res = db.Exec(
      "UPDATE invites SET hashed_code = ?, code_digest = ?, expires_at = ?, created_at = ? WHERE id = ? AND "
      "accepted_at IS NULL",
      {hashedCode, cols::TextOrNull(codeDigest), expiry, now, inviteID});
  if (res.rows_affected == 0) throw domain::invite::ErrInviteNotFound;
  auto row = db.QueryRow("SELECT " + inviteColumns + " FROM invites WHERE id = ? ORDER BY id LIMIT 1", {inviteID});
  if (!row) throw domain::invite::ErrInviteNotFound;
  return scanInvite(row->Values());
}

domain::user::User InviteRepository::AcceptWithUser(const Context& ctx, uint32_t inviteID, timeutil::Time now,
                                                    const domain::user::User& newUser) {
  const sql::DB db = db_.WithContext(ctx);
  domain::user::User stored;
  db.Transaction([&](const sql::DB& tx) {
    // The pending condition is the guard between two acceptances of one
    // invite: the second finds nothing and creates no account.
    auto res = tx.Exec("UPDATE invites SET accepted_at = ? WHERE id = ? AND accepted_at IS NULL", {now, inviteID});
    // Throwing inside the callback leaves the transaction before the insert below is reached.
    if (res.rows_affected == 0) throw domain::invite::ErrInviteNotFound;
    domain::user::User u = newUser;
    // An id set by the caller is dropped, so it has no say in the new account's id.
    u.ID = 0;
    stored = insertUser(tx, u);
  });
  return stored;
}

std::unique_ptr<InviteRepository> NewInviteRepository(const sql::DB& db) {
  return std::make_unique<InviteRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
