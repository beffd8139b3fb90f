#pragma once
// The invite store. Only the hash and the digest of an invitation code are
// kept; the digest is indexed. Accepting an invite and creating the invited
// member's account happen in one transaction, guarded by the invite still
// being pending, so one invite makes one account.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/domain/invite/invite.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class InviteRepository final : public domain::invite::Repository {
 public:
  explicit InviteRepository(sql::DB db) : db_(std::move(db)) {}

  domain::user::User AcceptWithUser(const platform::context::Context& ctx, uint32_t inviteID,
                                    platform::timeutil::Time now, const domain::user::User& newUser) override;
  domain::invite::Invite Create(const platform::context::Context& ctx, const domain::invite::Invite& invite) override;
  void Delete(const platform::context::Context& ctx, uint32_t inviteID) override;
  std::vector<domain::invite::Invite> GetAll(const platform::context::Context& ctx) override;
  std::optional<domain::invite::Invite> FindPendingByCodeDigest(const platform::context::Context& ctx,
                                                                std::string_view digest) override;
  std::vector<domain::invite::Invite> ListUndigestedUnexpired(const platform::context::Context& ctx,
                                                              platform::timeutil::Time now) override;
  domain::invite::Invite Renew(const platform::context::Context& ctx, uint32_t inviteID, std::string_view hashedCode,
                               std::string_view codeDigest, platform::timeutil::Time expiry,
                               platform::timeutil::Time now) override;

 private:
  sql::DB db_;
};

std::unique_ptr<InviteRepository> NewInviteRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
