#pragma once
// Ids of sign-in tokens revoked before their expiry, kept until the token
// would have expired anyway.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/domain/session/session.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class RevokedSessionRepository final : public domain::session::Repository {
 public:
  explicit RevokedSessionRepository(sql::DB db) : db_(std::move(db)) {}

  int64_t DeleteExpired(const platform::context::Context& ctx, platform::timeutil::Time now) override;
  bool IsRevoked(const platform::context::Context& ctx, std::string_view tokenID) override;
  domain::access::SessionRows ReadSession(const platform::context::Context& ctx, std::string_view tokenID,
                                          std::optional<uint32_t> userID) override;
  // Revoking an id already stored succeeds and keeps the stored expiry.
  void Revoke(const platform::context::Context& ctx, const domain::session::Revocation& revocation) override;

 private:
  sql::DB db_;
};

std::unique_ptr<RevokedSessionRepository> NewRevokedSessionRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
