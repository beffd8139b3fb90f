/*
 * Defines the API key errors and works out a key's status from its stored times.
 */
#include "internal/domain/apikey/apikey.h"

namespace kestrune::domain::apikey {

const errors::Error ErrAPIKeyNotFound = errors::New("api key not found");
const errors::Error ErrAPIKeyInvalid = errors::New("api key invalid");
const errors::Error ErrAPIKeyExpiryNotInFuture = errors::New("api key expiry not in the future");

Status APIKey::StatusAt(timeutil::Time now) const {
  if (RevokedAt) return Status(StatusRevoked);
  // ExpiresAt must be known to hold a value before it is dereferenced.
  if (!ExpiresAt || now.Before(*ExpiresAt)) return Status(StatusActive);
  return Status(StatusExpired);
}

}  // namespace kestrune::domain::apikey
