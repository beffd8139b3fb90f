#pragma once
// Passkeys (WebAuthn credentials) and their pending ceremonies.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::passkey {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

using Bytes = std::vector<uint8_t>;

// A stored credential.
struct Passkey {
  uint32_t ID = 0;
  uint32_t UserID = 0;
  Bytes CredentialID;
  Bytes PublicKey;
  uint32_t SignCount = 0;
  uint8_t Flags = 0;
  std::string Name;
  timeutil::Time CreatedAt;
  std::optional<timeutil::Time> LastUsedAt;

  // id, name, created_at, last_used_at; the owner, credential, key, counter
  // and flags are never written out.
  void WriteJSON(json::Writer& w) const;
};

// A pending ceremony.
struct Challenge {
  std::string ID;
  // "register" or "login", set by the use cases.
  std::string Purpose;
  // 0 for a sign-in.
  uint32_t UserID = 0;
  // The ceremony's session data.
  std::string Session;
  timeutil::Time ExpiresAt;

  // A challenge expires at its expiry instant.
  bool ExpiredAt(timeutil::Time now) const;
};

// Who registers a passkey.
struct Account {
  uint32_t ID = 0;
  std::string Username;
  std::string DisplayName;
};

// What a ceremony start gives: the options document for the browser and the
// session data kept in a Challenge until the ceremony finishes.
struct Start {
  std::string Options;
  std::string Session;
};

// The result of a registration.
struct Credential {
  Bytes CredentialID;
  Bytes PublicKey;
  uint32_t SignCount = 0;
  uint8_t Flags = 0;
};

// The result of a sign-in.
struct Assertion {
  uint32_t UserID = 0;
  Bytes CredentialID;
  uint32_t SignCount = 0;
  uint8_t Flags = 0;
};

// Finds the stored credential of a sign-in (credential id, user id).
using CredentialLookup = std::function<Credential(const Bytes& credentialID, uint32_t userID)>;

extern const errors::Error ErrPasskeyChallengeNotFound;
extern const errors::Error ErrPasskeyNotFound;
extern const errors::Error ErrPasskeyAlreadyRegistered;
extern const errors::Error ErrInvalidPasskey;
extern const errors::Error ErrInvalidPasskeyName;
// "invalid passkey: the sign counter did not increase"; matches ErrInvalidPasskey.
extern const errors::Error ErrSignCounterNotIncreased;

// The trimmed name when it holds 1 to 60 characters, else ErrInvalidPasskeyName.
std::string NormalizeName(std::string_view name);
// A user handle is the user id as 4 bytes, most significant first.
Bytes UserHandle(uint32_t userID);
// The user id of a 4-byte handle; nothing for any other length.
std::optional<uint32_t> ParseUserHandle(const Bytes& handle);

// The passkey store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Passkey Create(const context::Context& ctx, const Passkey& passkey) = 0;
  // ErrPasskeyNotFound.
  virtual void Delete(const context::Context& ctx, uint32_t userID, uint32_t passkeyID) = 0;
  virtual Passkey Get(const context::Context& ctx, uint32_t passkeyID) = 0;
  // ErrPasskeyNotFound.
  virtual Passkey GetByCredentialID(const context::Context& ctx, const Bytes& credentialID) = 0;
  virtual std::vector<Passkey> ListByUser(const context::Context& ctx, uint32_t userID) = 0;
  // Compare-and-set on the sign counter: stores the new counter, the flags
  // and the time of use only while the stored counter is still
  // previousSignCount. ErrPasskeyNotFound, ErrSignCounterNotIncreased.
  virtual void RecordLogin(const context::Context& ctx, uint32_t passkeyID, uint32_t previousSignCount,
                           uint32_t newSignCount, uint8_t flags, timeutil::Time now) = 0;
  virtual Passkey Rename(const context::Context& ctx, uint32_t userID, uint32_t passkeyID, std::string_view name) = 0;
};

// The store of pending ceremonies (implemented by the data-access layer).
class ChallengeRepository {
 public:
  virtual ~ChallengeRepository() = default;
  virtual void Create(const context::Context& ctx, const Challenge& challenge) = 0;
  // Removes challenges whose expiry is at or before now.
  virtual void DeleteExpired(const context::Context& ctx, timeutil::Time now) = 0;
  // Reads and deletes in one step, so a challenge serves once;
  // ErrPasskeyChallengeNotFound.
  virtual Challenge Take(const context::Context& ctx, std::string_view challengeID) = 0;
};

// The WebAuthn relying party (implemented by the accounts layer).
class Ceremony {
 public:
  virtual ~Ceremony() = default;
  // A sign-in with a discoverable credential.
  virtual Start BeginLogin() = 0;
  virtual Start BeginRegistration(const Account& account, const std::vector<Bytes>& excludeCredentialIDs) = 0;
  // A failed check is ErrInvalidPasskey.
  virtual Assertion FinishLogin(std::string_view session, std::string_view response,
                                const CredentialLookup& lookup) = 0;
  virtual Credential FinishRegistration(const Account& account, std::string_view session,
                                        std::string_view response) = 0;
};

}  // namespace kestrune::domain::passkey
