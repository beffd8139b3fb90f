#include "internal/infrastructure/persistence/repositories/revoked_session_repository.h"

#include "internal/infrastructure/persistence/repositories/user_access.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
using platform::context::Context;

void RevokedSessionRepository::Revoke(const Context& ctx, const domain::session::Revocation& revocation) {
  const sql::DB db = db_.WithContext(ctx);
  // An id already stored keeps its row and first expiry; nothing is reported.
  std::string query = "INSERT INTO revoked_sessions (id, expires_at) VALUES (?, ?)";
  query += db.dialect() == sql::Dialect::kMySQL ? " ON DUPLICATE KEY UPDATE id = id" : " ON CONFLICT (id) DO NOTHING";
  db.Exec(query, {revocation.ID, revocation.ExpiresAt});
}

bool RevokedSessionRepository::IsRevoked(const Context& ctx, std::string_view tokenID) {
  const sql::DB db = db_.WithContext(ctx);
  // The expiry is not consulted: a revocation holds until it is removed.
  // Kept until any data changes, so a revocation counts from its commit on,
  // whichever process made it.
  auto row = db.QueryRowUntilChanged("SELECT COUNT(*) FROM revoked_sessions WHERE id = ?", {tokenID});
  return row && (*row)[0].As<int64_t>() > 0;
}

domain::access::SessionRows RevokedSessionRepository::ReadSession(const Context& ctx, std::string_view tokenID,
                                                                  std::optional<uint32_t> userID) {
  const sql::DB db = db_.WithContext(ctx);
  // Kept as the revocation count and the caller's own reads were, under
  // every table it reads: a revocation, an account, role or grant change
  // counts from its commit on, whichever process made it. The count's one
  // row is there whatever the account.
  static const std::string query = "SELECT s.revoked, " + callerColumns() +
                                   " FROM (SELECT COUNT(*) AS revoked FROM revoked_sessions WHERE id = ?) s"
                                   " LEFT JOIN users a ON a.id = ?" +
                                   callerJoins() + std::string(kCallerOrder);
  auto answer = db.QueryUntilChanged(query, {tokenID, userID ? sql::Value(*userID) : sql::Value()});
  domain::access::SessionRows out;
  if (answer->rows.empty()) return out;
  out.Revoked = answer->rows.front().at(0).As<int64_t>() > 0;
  out.Caller = scanCaller(answer->rows, 1);
  return out;
}

int64_t RevokedSessionRepository::DeleteExpired(const Context& ctx, timeutil::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  return db.Exec("DELETE FROM revoked_sessions WHERE expires_at <= ?", {now}).rows_affected;
}

std::unique_ptr<RevokedSessionRepository> NewRevokedSessionRepository(const sql::DB& db) {
  return std::make_unique<RevokedSessionRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
