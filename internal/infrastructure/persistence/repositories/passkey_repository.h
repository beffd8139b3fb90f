/*
 * Declares two SQL stores behind the domain's passkey interfaces, one for credentials and one for
 * challenges. Each keeps its own database handle and no other state, so what one call leaves for
 * the next lives in the tables. Both take a Context on each call. Failures reach the caller as
 * exceptions, since the writing methods return either nothing or the stored passkey.
 */
#pragma once
// Registered passkey credentials and the pending ceremonies of passkey
// sign-in and registration. A credential is found by the digest of its id; a
// ceremony is taken exactly once.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/domain/passkey/passkey.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class PasskeyRepository final : public domain::passkey::Repository {
 public:
  explicit PasskeyRepository(sql::DB db) : db_(std::move(db)) {}

  domain::passkey::Passkey Create(const platform::context::Context& ctx,
                                  const domain::passkey::Passkey& passkey) override;
  // The passkey must belong to userID. Another user's passkey is answered as not found and stays
  // in place; Rename keeps the same rule.
  void Delete(const platform::context::Context& ctx, uint32_t userID, uint32_t passkeyID) override;
  domain::passkey::Passkey Get(const platform::context::Context& ctx, uint32_t passkeyID) override;
  domain::passkey::Passkey GetByCredentialID(const platform::context::Context& ctx,
                                             const domain::passkey::Bytes& credentialID) override;
  std::vector<domain::passkey::Passkey> ListByUser(const platform::context::Context& ctx, uint32_t userID) override;
  // previousSignCount must equal the stored counter. With 3 stored, a call with 3 and 4 stores 4,
  // and a second call still passing 3 is refused even if its new value is 5.
  void RecordLogin(const platform::context::Context& ctx, uint32_t passkeyID, uint32_t previousSignCount,
                   uint32_t newSignCount, uint8_t flags, platform::timeutil::Time now) override;
  domain::passkey::Passkey Rename(const platform::context::Context& ctx, uint32_t userID, uint32_t passkeyID,
                                  std::string_view name) override;

 private:
  sql::DB db_;
};

std::unique_ptr<PasskeyRepository> NewPasskeyRepository(const sql::DB& db);

class PasskeyChallengeRepository final : public domain::passkey::ChallengeRepository {
 public:
  explicit PasskeyChallengeRepository(sql::DB db) : db_(std::move(db)) {}

  void Create(const platform::context::Context& ctx, const domain::passkey::Challenge& challenge) override;
  // The bound is inclusive: a challenge that expires exactly at now is removed.
  void DeleteExpired(const platform::context::Context& ctx, platform::timeutil::Time now) override;
  domain::passkey::Challenge Take(const platform::context::Context& ctx, std::string_view challengeID) override;

 private:
  sql::DB db_;
};

std::unique_ptr<PasskeyChallengeRepository> NewPasskeyChallengeRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
