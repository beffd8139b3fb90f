#pragma once
// The revoked sign-in tokens: the store the token verifier asks on every
// request that carries a token, and the one sign-out and account deletion
// write to. A token id is revoked while its row exists; a token that has
// expired anyway needs no row.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/domain/access/access.h"
#include "internal/domain/session/session.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

class SessionRevocationUseCase final : public domain::access::RevocationStore {
 public:
  SessionRevocationUseCase(std::shared_ptr<domain::session::Repository> sessions,
                           std::function<platform::timeutil::Time()> now)
      : sessions_(std::move(sessions)), now_(std::move(now)) {}

  // ErrInvalidSessionID for an empty id or one longer than 64 bytes.
  bool IsRevoked(const platform::context::Context& ctx, std::string_view id) override;
  // The revocation and, for userID, the caller, from one statement.
  SessionCheck CheckSession(const platform::context::Context& ctx, std::string_view id,
                            std::optional<uint32_t> userID) override;
  void Revoke(const platform::context::Context& ctx, std::string_view id, platform::timeutil::Time expiry) override;

 private:
  std::shared_ptr<domain::session::Repository> sessions_;
  std::function<platform::timeutil::Time()> now_;
};

std::shared_ptr<SessionRevocationUseCase> NewSessionRevocationUseCase(
    std::shared_ptr<domain::session::Repository> sessions,
    std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); });

}  // namespace kestrune::infrastructure::useCases
