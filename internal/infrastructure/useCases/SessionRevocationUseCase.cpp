#include "internal/infrastructure/useCases/SessionRevocationUseCase.h"

namespace kestrune::infrastructure::useCases {

namespace {

void checkID(std::string_view id) {
  if (id.empty() || id.size() > 64) throw domain::session::ErrInvalidSessionID;
}

}  // namespace

bool SessionRevocationUseCase::IsRevoked(const platform::context::Context& ctx, std::string_view id) {
  checkID(id);
  return sessions_->IsRevoked(ctx, id);
}

domain::access::RevocationStore::SessionCheck SessionRevocationUseCase::CheckSession(
    const platform::context::Context& ctx, std::string_view id, std::optional<uint32_t> userID) {
  checkID(id);
  domain::access::SessionRows rows;
  try {
    rows = sessions_->ReadSession(ctx, id, userID);
  } catch (const platform::errors::Error&) {
    // Asked as before the caller was read with it: a failing revocation
    // check refuses the token, while a session that checks out leaves the
    // account to its own reads, whose failure is the server's (500), not
    // the caller's (401).
    return SessionCheck{sessions_->IsRevoked(ctx, id), nullptr};
  }
  SessionCheck out{rows.Revoked, nullptr};
  if (userID) out.Caller = std::make_shared<const domain::access::CallerAccount>(ResolveCaller(*userID, rows.Caller));
  return out;
}

void SessionRevocationUseCase::Revoke(const platform::context::Context& ctx, std::string_view id,
                                      platform::timeutil::Time expiry) {
  checkID(id);
  if (!expiry.After(now_())) return;
  sessions_->Revoke(ctx, domain::session::Revocation{std::string(id), expiry});
}

std::shared_ptr<SessionRevocationUseCase> NewSessionRevocationUseCase(
    std::shared_ptr<domain::session::Repository> sessions, std::function<platform::timeutil::Time()> now) {
  return std::make_shared<SessionRevocationUseCase>(std::move(sessions), std::move(now));
}

}  // namespace kestrune::infrastructure::useCases
