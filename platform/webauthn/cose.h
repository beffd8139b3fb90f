#pragma once
// Credential public keys in their COSE form (RFC 9053) and the checking of
// signatures made with them. The algorithms are those a relying party asks
// for: ES256, ES384, ES512 (ECDSA, DER signatures), EdDSA (Ed25519), RS256,
// RS384, RS512 (RSASSA-PKCS1-v1_5) and PS256, PS384, PS512 (RSASSA-PSS).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::webauthn {

// COSE algorithm identifiers.
inline constexpr int64_t kAlgES256 = -7;
inline constexpr int64_t kAlgES384 = -35;
inline constexpr int64_t kAlgES512 = -36;
inline constexpr int64_t kAlgEdDSA = -8;
inline constexpr int64_t kAlgRS256 = -257;
inline constexpr int64_t kAlgRS384 = -258;
inline constexpr int64_t kAlgRS512 = -259;
inline constexpr int64_t kAlgPS256 = -37;
inline constexpr int64_t kAlgPS384 = -38;
inline constexpr int64_t kAlgPS512 = -39;

// A key that cannot be read, or one of an unsupported kind.
extern const errors::Error ErrInvalidPublicKey;  // "webauthn: invalid credential public key"

class PublicKey {
 public:
  // Throws ErrInvalidPublicKey.
  static PublicKey ParseCOSE(std::span<const uint8_t> cose);
  ~PublicKey();
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;

  int64_t Algorithm() const { return alg_; }
  // Whether signature is a valid signature of data under this key.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const;

 private:
  friend struct AttestationCertificate ParseAttestationCertificate(std::span<const uint8_t>, int64_t);
  struct Key;
  PublicKey(std::unique_ptr<Key> key, int64_t alg);
  std::unique_ptr<Key> key_;
  int64_t alg_ = 0;
};

// What a packed attestation statement's leaf certificate tells.
struct AttestationCertificate {
  PublicKey Key;
  // X.509 version (3 for the form attestation requires).
  long Version = 0;
  bool IsCA = false;
  bool HasCountry = false;
  bool HasOrganization = false;
  bool HasCommonName = false;
  std::string OrganizationalUnit;
  // The id-fido-gen-ce-aaguid extension's value, when present.
  std::optional<std::vector<uint8_t>> AAGUID;
};

// Throws ErrInvalidPublicKey for a certificate that cannot be read or whose
// key does not fit alg.
AttestationCertificate ParseAttestationCertificate(std::span<const uint8_t> der, int64_t alg);

}  // namespace kestrune::platform::webauthn
