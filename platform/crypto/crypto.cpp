/*
 * Wraps OpenSSL's digests, MACs and signature check, and zlib's CRC, in functions that take string
 * views. The hashing functions throw errors::Error when OpenSSL reports a failure, while the
 * comparison and the signature check answer false. The Hex variants pass the raw result through
 * encoding::HexEncode. HmacSha256Key holds one initialised MAC context, which Sum copies for each
 * message.
 */
#include "platform/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <zlib.h>

#include <algorithm>

#include "platform/encoding/encoding.h"
#include "platform/errors/errors.h"

namespace kestrune::platform::crypto {

std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    throw errors::New("sha256: digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256Hex(std::string_view data) { return encoding::HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    throw errors::New("hmac-sha256: computation failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return encoding::HexEncode(HmacSha256(key, data));
}

// Defined here because the header only forward-declares evp_mac_ctx_st and does not pull in
// OpenSSL.
void HmacSha256Key::Free::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

HmacSha256Key::HmacSha256Key(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw errors::New("hmac-sha256: no HMAC in OpenSSL");
  prepared_.reset(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!prepared_) throw errors::New("hmac-sha256: out of memory");
  // The params hold a pointer to this array, so it must live until EVP_MAC_init has read it. The
  // length 0 makes OpenSSL take the string's own length.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  static const unsigned char kEmpty = 0;
  // A null key would tell EVP_MAC_init to keep a key set earlier, so an empty key goes in as a
  // non-null pointer with size 0.
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(prepared_.get(), k, key.size(), params) != 1) throw errors::New("hmac-sha256: bad key");
}

std::string HmacSha256Key::Sum(std::string_view data) const {
  // Work on a copy so that prepared_ stays as it was right after the key set-up. Updating it
  // directly would carry one message into the next and make concurrent calls race.
  std::unique_ptr<evp_mac_ctx_st, Free> ctx(EVP_MAC_CTX_dup(prepared_.get()));
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) {
    throw errors::New("hmac-sha256: computation failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length, so the sizes must agree first. Only the contents are
  // compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

uint32_t CRC32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    // zlib's length type can be narrower than size_t, so long input goes in pieces of at most 2^30
    // bytes, each continuing the running crc. An input of 2.5 GiB takes three rounds.
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument is null and the message goes through the
  // one-shot call. Only a result of 1 counts, since OpenSSL also has negative error results.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both free functions accept null, so this clean-up also serves a failed EVP_MD_CTX_new.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace kestrune::platform::crypto
