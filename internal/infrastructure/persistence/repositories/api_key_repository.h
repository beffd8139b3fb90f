/*
 * Implements the domain's key repository interface on a SQL database. Lookups and listings return
 * revoked and expired keys too, so a caller that needs a usable key has to look at RevokedAt and
 * ExpiresAt itself.
 */
#pragma once
// The API key store. Only the digest of a key is kept; revocation is final
// and keeps its first time.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/domain/apikey/apikey.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class APIKeyRepository final : public domain::apikey::Repository {
 public:
  explicit APIKeyRepository(sql::DB db) : db_(std::move(db)) {}

  // Returns the key as stored, with its new id and creation time; the argument stays unchanged.
  domain::apikey::APIKey Create(const platform::context::Context& ctx, const domain::apikey::APIKey& key) override;
  domain::apikey::APIKey Get(const platform::context::Context& ctx, uint32_t id) override;
  // Takes the digest, not the key: it is compared with the stored text as given.
  domain::apikey::APIKey GetByHashedKey(const platform::context::Context& ctx, std::string_view digest) override;
  domain::apikey::KeyOwner GetWithOwner(const platform::context::Context& ctx, std::string_view digest) override;
  std::vector<domain::apikey::APIKey> ListAll(const platform::context::Context& ctx) override;
  std::vector<domain::apikey::APIKey> ListByUser(const platform::context::Context& ctx, uint32_t userID) override;
  void Revoke(const platform::context::Context& ctx, uint32_t id, platform::timeutil::Time now) override;
  void RevokeAllByUser(const platform::context::Context& ctx, uint32_t userID, platform::timeutil::Time now) override;
  void TouchLastUsed(const platform::context::Context& ctx, uint32_t id, platform::timeutil::Time now) override;

 private:
  sql::DB db_;
};

// The caller owns the store, which holds its own copy of the handle.
std::unique_ptr<APIKeyRepository> NewAPIKeyRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
