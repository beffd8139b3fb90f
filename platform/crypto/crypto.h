#pragma once
// Digests and message authentication over OpenSSL. Digests are returned as
// raw bytes; the Hex variants give lower-case hex.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace kestrune::platform::crypto {

// SHA-256 of data (32 bytes).
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// HMAC-SHA256 of data under key (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// HMAC-SHA256 under one key used for many messages (a token signing key):
// the key is prepared once, so a message costs its hashing alone rather
// than the algorithm lookups and key set-up of HmacSha256. Safe to use from
// several threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  std::string Sum(std::string_view data) const;

 private:
  struct Free {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_mac_ctx_st, Free> prepared_;
};

// Compares in time independent of the contents (Go's
// subtle.ConstantTimeCompare); texts of different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// CRC-32 with the IEEE 802.3 polynomial (the checksum of PNG chunks).
uint32_t CRC32(std::string_view data);

// Plain Ed25519 (no pre-hash, no context) over message. False for a key that
// is not 32 bytes, a signature that is not 64 bytes, or one that does not
// verify.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace kestrune::platform::crypto
