#pragma once
// What the database keeps instead of secrets: bcrypt hashes of passwords and
// one-time codes, and SHA-256 digests of API keys.
//
// bcrypt is deliberately slow (cost 12 is a sizeable fraction of a second of
// processor time), so every hash and comparison runs on a small pool of its
// own threads with at most half the processors busy: a burst of sign-ins
// queues there instead of taking every processor from the other requests.
#include <string>
#include <string_view>

#include "internal/domain/apikey/apikey.h"
#include "internal/domain/hash/hash.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::hashing {

namespace context = platform::context;
namespace errors = platform::errors;

inline constexpr int kBcryptCost = 12;
// bcrypt reads at most this many bytes of a secret.
inline constexpr size_t kMaxBcryptBytes = 72;

// "bcrypt: password length exceeds 72 bytes"
extern const errors::Error ErrBcryptPasswordTooLong;
// "bcrypt: password contains a NUL byte": the library reads C strings, so
// the rest of such a secret would silently not count.
extern const errors::Error ErrBcryptPasswordHasNUL;
// "crypto/bcrypt: hashedPassword is not the hash of the given password"
extern const errors::Error ErrMismatchedHashAndPassword;
// "crypto/bcrypt: hashedSecret is not a bcrypt hash"
extern const errors::Error ErrNotABcryptHash;

// bcrypt with cost 12 and a fresh 16-byte salt, written in the "$2a$" form.
class BcryptHasher final : public domain::hash::Hasher {
 public:
  // Throws ErrMismatchedHashAndPassword or ErrNotABcryptHash unless password
  // matches. Only the first 72 bytes of password count.
  void Compare(const context::Context& ctx, std::string_view storedHash, std::string_view password) override;
  // Throws ErrBcryptPasswordTooLong above 72 bytes, ErrBcryptPasswordHasNUL.
  std::string Hash(const context::Context& ctx, std::string_view password) override;
};

// API keys: "ktrn_" and the unpadded base64url of 32 random bytes (48
// characters), shown by their first 12 characters and stored as the
// lower-case hexadecimal SHA-256 of the whole key.
class SHA256KeyGenerator final : public domain::apikey::KeyGenerator {
 public:
  domain::apikey::GeneratedKey Generate() const override;
  std::string Hash(std::string_view key) const override;
};

inline constexpr std::string_view kAPIKeyMarker = "ktrn_";
inline constexpr size_t kAPIKeyDisplayPrefix = 12;

}  // namespace kestrune::infrastructure::hashing
