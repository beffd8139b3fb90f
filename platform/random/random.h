#pragma once
// Cryptographic randomness (OpenSSL RAND_bytes). Throws errors::Error when the
// source fails; never falls back to a weak generator.
#include <cstddef>
#include <string>

namespace kestrune::platform::random {

std::string Bytes(size_t n);
// 26 characters of lower-case RFC 4648 base32 without padding (16 bytes).
std::string Base32Text();
// Lower-case hex of n random bytes.
std::string Hex(size_t n);
// Base64url without padding of n random bytes.
std::string Base64URL(size_t n);
// A version 4 UUID in its canonical lower-case form.
std::string UUIDv4();

}  // namespace kestrune::platform::random
