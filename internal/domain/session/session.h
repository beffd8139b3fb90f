#pragma once
// Revoked sign-in tokens, kept until the token would have expired anyway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/access/caller.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::session {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

struct Revocation {
  // The token id.
  std::string ID;
  timeutil::Time ExpiresAt;
};

extern const errors::Error ErrInvalidSessionID;

// The revocation store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  // Removes revocations whose expiry is at or before now; returns how many.
  virtual int64_t DeleteExpired(const context::Context& ctx, timeutil::Time now) = 0;
  virtual bool IsRevoked(const context::Context& ctx, std::string_view tokenID) = 0;
  // IsRevoked of tokenID together with the account userID (when given) and
  // its role, in one statement: what every signed-in request checks first.
  virtual access::SessionRows ReadSession(const context::Context& ctx, std::string_view tokenID,
                                          std::optional<uint32_t> userID) = 0;
  virtual void Revoke(const context::Context& ctx, const Revocation& revocation) = 0;
};

}  // namespace kestrune::domain::session
