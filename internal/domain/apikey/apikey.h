#pragma once
// API keys. A key acts with its owner's permissions; only its display prefix
// and a digest are stored, never the key itself, and the record has no JSON
// form of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/access/caller.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::apikey {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

// "active", "revoked" or "expired".
using Status = std::string;
inline constexpr std::string_view StatusActive = "active";
inline constexpr std::string_view StatusRevoked = "revoked";
inline constexpr std::string_view StatusExpired = "expired";

struct APIKey {
  uint32_t ID = 0;
  // The owner, whose permissions the key uses.
  uint32_t UserID = 0;
  std::string Name;
  // The first 12 characters of the key, shown to identify it.
  std::string Prefix;
  // Lower-case hexadecimal SHA-256 of the whole key.
  std::string HashedKey;
  std::optional<timeutil::Time> ExpiresAt;
  std::optional<timeutil::Time> RevokedAt;
  std::optional<timeutil::Time> LastUsedAt;
  timeutil::Time CreatedAt;

  // A revoked key stays revoked whatever its expiry; a key expires at its
  // expiry instant.
  Status StatusAt(timeutil::Time now) const;
};

extern const errors::Error ErrAPIKeyNotFound;
extern const errors::Error ErrAPIKeyInvalid;
extern const errors::Error ErrAPIKeyExpiryNotInFuture;

// A key with its owner and the owner's role, as one statement read them.
struct KeyOwner {
  APIKey Key;
  access::AccountRole Owner;
};

// The API key store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual APIKey Create(const context::Context& ctx, const APIKey& key) = 0;
  // ErrAPIKeyNotFound.
  virtual APIKey Get(const context::Context& ctx, uint32_t id) = 0;
  // ErrAPIKeyNotFound.
  virtual APIKey GetByHashedKey(const context::Context& ctx, std::string_view digest) = 0;
  // GetByHashedKey together with the key's owner and the owner's role, in
  // one statement: what every request with a key checks first.
  virtual KeyOwner GetWithOwner(const context::Context& ctx, std::string_view digest) = 0;
  // Newest first (creation time, then id, descending).
  virtual std::vector<APIKey> ListAll(const context::Context& ctx) = 0;
  virtual std::vector<APIKey> ListByUser(const context::Context& ctx, uint32_t userID) = 0;
  // Sets the revocation time of a key not yet revoked.
  virtual void Revoke(const context::Context& ctx, uint32_t id, timeutil::Time now) = 0;
  virtual void RevokeAllByUser(const context::Context& ctx, uint32_t userID, timeutil::Time now) = 0;
  virtual void TouchLastUsed(const context::Context& ctx, uint32_t id, timeutil::Time now) = 0;
};

// A freshly made key: the key itself (shown once), its display prefix and the
// digest under which it is stored.
struct GeneratedKey {
  std::string Key;
  std::string Prefix;
  std::string Digest;
};

class KeyGenerator {
 public:
  virtual ~KeyGenerator() = default;
  virtual GeneratedKey Generate() const = 0;
  // The lower-case hexadecimal SHA-256 of a presented key (64 characters).
  virtual std::string Hash(std::string_view key) const = 0;
};

}  // namespace kestrune::domain::apikey
