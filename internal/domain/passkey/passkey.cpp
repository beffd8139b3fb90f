/*
 * Holds the passkey errors and the small rules around them: the JSON form, challenge expiry, name
 * checking, and a user handle whose two functions are inverses of each other.
 */
#include "internal/domain/passkey/passkey.h"

#include "platform/text/text.h"

namespace kestrune::domain::passkey {

const errors::Error ErrPasskeyChallengeNotFound = errors::New("passkey challenge not found");
const errors::Error ErrPasskeyNotFound = errors::New("passkey not found");
const errors::Error ErrPasskeyAlreadyRegistered = errors::New("passkey already registered");
const errors::Error ErrInvalidPasskey = errors::New("invalid passkey");
const errors::Error ErrInvalidPasskeyName = errors::New("invalid passkey name");
// Defined after ErrInvalidPasskey in the same file, so it is built after it.
const errors::Error ErrSignCounterNotIncreased =
    errors::WithText(ErrInvalidPasskey.Text() + ": the sign counter did not increase", ErrInvalidPasskey);

namespace {
constexpr size_t kMaxNameRunes = 60;
}

void Passkey::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("created_at", CreatedAt);
  w.Field("last_used_at", LastUsedAt);
  w.EndObject();
}

// The expiry instant itself already counts as expired.
bool Challenge::ExpiredAt(timeutil::Time now) const { return !now.Before(ExpiresAt); }

// Trims before counting, so blanks alone are refused and padding does not use up the limit. The
// limit counts runes, not bytes, and a longer name is refused rather than cut.
std::string NormalizeName(std::string_view name) {
  std::string_view trimmed = platform::text::TrimSpace(name);
  size_t runes = platform::text::RuneCount(trimmed);
  if (runes < 1 || runes > kMaxNameRunes) throw ErrInvalidPasskeyName;
  return std::string(trimmed);
}

// Four bytes, highest first: user 258 becomes 0, 0, 1, 2. Changing this layout would orphan
// handles already issued.
Bytes UserHandle(uint32_t userID) {
  return {static_cast<uint8_t>(userID >> 24), static_cast<uint8_t>(userID >> 16), static_cast<uint8_t>(userID >> 8),
          static_cast<uint8_t>(userID)};
}

std::optional<uint32_t> ParseUserHandle(const Bytes& handle) {
  // Must come first, as the bytes are indexed unchecked below.
  if (handle.size() != 4) return std::nullopt;
  // Widening before the shift keeps a first byte of 128 or more from overflowing a signed int.
  return (uint32_t{handle[0]} << 24) | (uint32_t{handle[1]} << 16) | (uint32_t{handle[2]} << 8) | uint32_t{handle[3]};
}

}  // namespace kestrune::domain::passkey
