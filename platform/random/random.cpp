/*
 * Draws every value from Bytes and changes only how the bytes are written, so a failing source
 * throws out of whichever function was called.
 */
#include "platform/random/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/encoding/encoding.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::platform::random {

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so a request above INT_MAX is filled in several chunks. With
    // n of 0 the loop is skipped and the result is empty.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      throw errors::New(std::string("crypto/rand: reading random bytes failed: ") + buf);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string Base32Text() { return text::ToLower(encoding::Base32Encode(Bytes(16), false)); }

std::string Hex(size_t n) { return encoding::HexEncode(Bytes(n)); }

std::string Base64URL(size_t n) { return encoding::Base64Encode(Bytes(n), encoding::Base64::RawURL); }

std::string UUIDv4() {
  std::string b = Bytes(16);
  // Only the fixed bits are overwritten: 0xAB becomes 0x4B here, and 0xFF in b[8] becomes 0xBF,
  // which leaves 122 random bits.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = encoding::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace kestrune::platform::random
