/*
 * Authenticates, creates, lists and revokes API keys, judging expiry and status by an injected
 * clock. A presented key is hashed and found by its digest, then its status and its owner's
 * account decide whether it is accepted. Creating and revoking change the store first and record
 * the audit event afterwards, so a failed change leaves no record. Listing and revoking check the
 * caller's grants before they read any key, and revoking ends by cancelling the schedules made
 * with the key.
 */
#include "internal/infrastructure/useCases/apiKeyUseCases.h"

#include <algorithm>
#include <map>

#include "internal/domain/transaction/transaction.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace role = domain::role;
namespace user = domain::user;

namespace {

// The event's target is built from the ID and name, so k must be a key that already has its ID
// from the store.
audit::Event keyEvent(std::string action, const apikey::APIKey& k) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategoryAPIKeys);
  e.Target = audit::NewTarget("api_key", std::to_string(k.ID), k.Name);
  return e;
}

}  // namespace

domain::access::AuthenticatedKey AuthenticateAPIKeyUseCase::AuthenticateAPIKey(const platform::context::Context& ctx,
                                                                               std::string_view key) {
  if (!key.starts_with(domain::access::APIKeyPrefix)) throw apikey::ErrAPIKeyInvalid;
  apikey::KeyOwner found;
  try {
    found = apiKeyRepository_->GetWithOwner(ctx, keyGenerator_->Hash(key));
  } catch (const std::exception& ex) {
    auto e = errors::From(ex);
    // An unknown key gets the same error as an expired or revoked one. Other store errors pass
    // through, so an outage does not look like a bad key.
    if (errors::Is(e, apikey::ErrAPIKeyNotFound)) throw apikey::ErrAPIKeyInvalid;
    throw e;
  }
  apikey::APIKey& k = found.Key;
  platform::timeutil::Time now = now_();
  if (k.StatusAt(now) != apikey::StatusActive) throw apikey::ErrAPIKeyInvalid;
  if (!found.Owner.Account || !found.Owner.Account->IsVerified) throw apikey::ErrAPIKeyInvalid;
  domain::access::CallerAccount owner = domain::access::ResolveCaller(k.UserID, found.Owner);
  // A key last used at 12:00:00 is not written again at 12:00:59, but is at 12:01:00. A key never
  // used is written at once.
  if (!k.LastUsedAt || now.Sub(*k.LastUsedAt) >= kLastUsedGranularity) {
    try {
      apiKeyRepository_->TouchLastUsed(ctx, k.ID, now);
    } catch (const std::exception&) {
      // A missed last-use time never fails the request.
    }
  }
  // k refers into found, so it is moved only here, after its last use. Its LastUsedAt is still the
  // value read before the touch.
  return domain::access::AuthenticatedKey{std::move(k), std::move(*owner.Account), std::move(owner.Grants)};
}

CreatedAPIKey CreateAPIKeyUseCase::CreateAPIKey(const platform::context::Context& ctx, uint32_t ownerID,
                                                std::string_view name,
                                                std::optional<platform::timeutil::Time> expiresAt) {
  platform::timeutil::Time now = now_();
  // An expiry equal to now is refused too.
  if (expiresAt && !expiresAt->After(now)) throw apikey::ErrAPIKeyExpiryNotInFuture;
  apikey::GeneratedKey g = keyGenerator_->Generate();
  apikey::APIKey k;
  k.UserID = ownerID;
  k.Name = name;
  k.Prefix = g.Prefix;
  k.HashedKey = g.Digest;
  k.ExpiresAt = expiresAt;
  k.CreatedAt = now;
  apikey::APIKey stored = apiKeyRepository_->Create(ctx, k);
  recorder_->Record(ctx, keyEvent("api_key.create", stored));
  return CreatedAPIKey{std::move(stored), std::move(g.Key)};
}

std::vector<APIKeyEntry> ListAPIKeysUseCase::ListAPIKeys(const platform::context::Context& ctx, uint32_t callerID,
                                                         const role::GrantSet& grants) {
  role::Scope scope = grants.ScopeFor("apikeys.view");
  if (scope == role::ScopeNone) throw errors::Make<role::MissingPermissionError>("apikeys.view");
  // Throws for a caller who no longer exists, even in the "own" scope, where the account is not
  // otherwise used.
  user::User caller = userRepository_->Get(ctx, callerID);
  bool all = scope == role::ScopeAll;
  std::vector<apikey::APIKey> keys =
      all ? apiKeyRepository_->ListAll(ctx) : apiKeyRepository_->ListByUser(ctx, callerID);
  std::stable_sort(keys.begin(), keys.end(), [](const apikey::APIKey& a, const apikey::APIKey& b) {
    // Keys created at the same instant are ordered by higher ID first, which keeps the list stable
    // between calls.
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  // Holds one name per owner, so ten keys of three owners, the caller among them, cost two
  // lookups.
  std::map<uint32_t, std::string> names;
  if (all) {
    names[caller.ID] = caller.NameOrUsername();
    for (const auto& k : keys) {
      if (names.count(k.UserID)) continue;
      try {
        names[k.UserID] = userRepository_->Get(ctx, k.UserID).NameOrUsername();
      } catch (const std::exception& ex) {
        auto e = errors::From(ex);
        if (!errors::Is(e, user::ErrUserNotFound)) throw e;
        // A missing owner leaves an empty name instead of failing the whole list, and is not
        // looked up again.
        names[k.UserID] = "";
      }
    }
  }
  platform::timeutil::Time now = now_();
  std::vector<APIKeyEntry> out;
  out.reserve(keys.size());
  for (auto& k : keys) {
    APIKeyEntry e;
    e.Status = k.StatusAt(now);
    e.CreatorName = all ? names[k.UserID] : "";
    e.ListsCreator = all;
    // Moved last, because the status and the creator's name are read from k.
    e.Key = std::move(k);
    out.push_back(std::move(e));
  }
  return out;
}

void RevokeAPIKeyUseCase::RevokeAPIKey(const platform::context::Context& ctx, uint32_t callerID, uint32_t keyID,
                                       const role::GrantSet& grants) {
  if (grants.ScopeFor("apikeys.revoke") == role::ScopeNone) {
    throw errors::Make<role::MissingPermissionError>("apikeys.revoke");
  }
  apikey::APIKey k = apiKeyRepository_->Get(ctx, keyID);
  // Ownership is known only once the key is loaded, hence this second check after the one on
  // scope.
  if (!grants.Permits("apikeys.revoke", "", callerID, k.UserID)) throw apikey::ErrAPIKeyNotFound;
  // Repeating a revocation neither moves its time nor records a second event.
  if (!k.RevokedAt) {
    apiKeyRepository_->Revoke(ctx, k.ID, now_());
    recorder_->Record(ctx, keyEvent("api_key.revoke", k));
  }
  // The key is revoked, by this request or an earlier one: what was queued
  // with it is cancelled even if the client has left.
  const platform::context::Context committed = domain::transaction::AfterCommit(ctx);
  schedules_(committed, {k.ID});
}

}  // namespace kestrune::infrastructure::useCases
