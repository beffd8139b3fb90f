#pragma once
// Authenticator data: the bytes an authenticator signs, as it reports them
// in a registration (with the attested credential) and in each sign-in.
//   rpIdHash (32) | flags (1) | signCount (4, big-endian)
//   [AT] aaguid (16) | credentialIdLength (2) | credentialId | COSE key
//   [ED] extensions (a CBOR map)
// Parsing is bounded: the credential id is at most 1023 bytes, the key and
// the extensions are decoded within the CBOR decoder's limits, and nothing
// may follow them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::webauthn {

using Bytes = std::vector<uint8_t>;

// The flag bits, numbered as WebAuthn numbers them.
inline constexpr uint8_t kFlagUserPresent = 1 << 0;
inline constexpr uint8_t kFlagUserVerified = 1 << 2;
inline constexpr uint8_t kFlagBackupEligible = 1 << 3;
inline constexpr uint8_t kFlagBackupState = 1 << 4;
inline constexpr uint8_t kFlagAttestedCredential = 1 << 6;
inline constexpr uint8_t kFlagExtensions = 1 << 7;

// The longest credential id WebAuthn allows.
inline constexpr size_t kMaxCredentialIDBytes = 1023;

// Authenticator data that cannot be read; matches ErrMalformedResponse.
extern const errors::Error ErrMalformedAuthenticatorData;

struct AttestedCredential {
  std::array<uint8_t, 16> AAGUID{};
  Bytes CredentialID;
  // The COSE key exactly as the authenticator encoded it.
  Bytes PublicKey;
};

struct AuthenticatorData {
  std::array<uint8_t, 32> RPIDHash{};
  uint8_t Flags = 0;
  uint32_t SignCount = 0;
  std::optional<AttestedCredential> Attested;
  // The raw extensions map, when the ED flag is set.
  Bytes Extensions;

  bool Has(uint8_t flag) const { return (Flags & flag) != 0; }
};

// Throws ErrMalformedAuthenticatorData.
AuthenticatorData ParseAuthenticatorData(std::span<const uint8_t> data);

}  // namespace kestrune::platform::webauthn
