#pragma once
// API keys: programs call the API with a key that acts with exactly its
// owner's current permissions. Only the key's display prefix and its digest
// are stored; the key itself exists only in the answer to its creation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/apikey/apikey.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace apikey = domain::apikey;
using Now = std::function<platform::timeutil::Time()>;

// A key's last use is written at most once in this time.
inline constexpr platform::timeutil::Duration kLastUsedGranularity = std::chrono::seconds(60);

class AuthenticateAPIKeyUseCase final : public domain::access::APIKeyAuthenticator {
 public:
  AuthenticateAPIKeyUseCase(std::shared_ptr<apikey::Repository> keys, std::shared_ptr<apikey::KeyGenerator> generator,
                            Now now)
      : apiKeyRepository_(std::move(keys)), keyGenerator_(std::move(generator)), now_(std::move(now)) {}

  // The active key and its verified owner with the owner's grants, read in
  // one statement; ErrAPIKeyInvalid for every refused key, store errors as
  // they come.
  domain::access::AuthenticatedKey AuthenticateAPIKey(const platform::context::Context& ctx,
                                                      std::string_view key) override;

 private:
  std::shared_ptr<apikey::Repository> apiKeyRepository_;
  std::shared_ptr<apikey::KeyGenerator> keyGenerator_;
  Now now_;
};

struct CreatedAPIKey {
  apikey::APIKey Key;
  // Shown once.
  std::string Plain;
};

class CreateAPIKeyUseCase {
 public:
  CreateAPIKeyUseCase(std::shared_ptr<apikey::Repository> keys, std::shared_ptr<domain::audit::Recorder> recorder,
                      std::shared_ptr<apikey::KeyGenerator> generator, Now now)
      : apiKeyRepository_(std::move(keys)),
        recorder_(std::move(recorder)),
        keyGenerator_(std::move(generator)),
        now_(std::move(now)) {}

  // ErrAPIKeyExpiryNotInFuture when an expiry is not after now.
  CreatedAPIKey CreateAPIKey(const platform::context::Context& ctx, uint32_t ownerID, std::string_view name,
                             std::optional<platform::timeutil::Time> expiresAt);

 private:
  std::shared_ptr<apikey::Repository> apiKeyRepository_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<apikey::KeyGenerator> keyGenerator_;
  Now now_;
};

struct APIKeyEntry {
  apikey::APIKey Key;
  apikey::Status Status;
  std::string CreatorName;
  // Whether the creator's name is to be shown (callers who see every key).
  bool ListsCreator = false;
};

class ListAPIKeysUseCase {
 public:
  ListAPIKeysUseCase(std::shared_ptr<apikey::Repository> keys, std::shared_ptr<domain::user::Repository> users, Now now)
      : apiKeyRepository_(std::move(keys)), userRepository_(std::move(users)), now_(std::move(now)) {}

  // The caller's keys, or every key for scope "all" of apikeys.view; newest
  // first. MissingPermissionError, ErrUserNotFound, store errors.
  std::vector<APIKeyEntry> ListAPIKeys(const platform::context::Context& ctx, uint32_t callerID,
                                       const domain::role::GrantSet& grants);

 private:
  std::shared_ptr<apikey::Repository> apiKeyRepository_;
  std::shared_ptr<domain::user::Repository> userRepository_;
  Now now_;
};

// Cancels the pending article schedules made through the given keys and
// records each cancellation; throws the first store error.
using CancelKeySchedules = std::function<void(const platform::context::Context&, const std::vector<uint32_t>&)>;

class RevokeAPIKeyUseCase {
 public:
  RevokeAPIKeyUseCase(std::shared_ptr<apikey::Repository> keys, CancelKeySchedules schedules,
                      std::shared_ptr<domain::audit::Recorder> recorder, Now now)
      : apiKeyRepository_(std::move(keys)),
        schedules_(std::move(schedules)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}

  // A key the caller may not revoke answers as a missing one
  // (ErrAPIKeyNotFound). A key already revoked keeps its first revocation;
  // its remaining schedules are cancelled either way.
  void RevokeAPIKey(const platform::context::Context& ctx, uint32_t callerID, uint32_t keyID,
                    const domain::role::GrantSet& grants);

 private:
  std::shared_ptr<apikey::Repository> apiKeyRepository_;
  CancelKeySchedules schedules_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  Now now_;
};

}  // namespace kestrune::infrastructure::useCases
