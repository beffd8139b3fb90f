// Tokens from outside: a forged or malformed token is refused with the error
// type and nothing else. With the first byte odd, the rest is signed with the
// secret first, so the claims reader behind the signature check is reached
// as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/pkg/authtoken/authtoken.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"

namespace authtoken = kestrune::api::pkg::authtoken;
namespace encoding = kestrune::platform::encoding;
namespace errors = kestrune::platform::errors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string secret = "fuzz-secret-0123456789abcdefghijklmnop";
  static const authtoken::Auth auth(secret);
  if (size == 0) return 0;
  std::string token(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // header JSON '\n' payload JSON, each encoded and signed as issued.
    auto nl = token.find('\n');
    std::string head = token.substr(0, nl);
    std::string body = nl == std::string::npos ? std::string() : token.substr(nl + 1);
    token = encoding::Base64Encode(head, encoding::Base64::RawURL) + "." +
            encoding::Base64Encode(body, encoding::Base64::RawURL);
    token +=
        "." + encoding::Base64Encode(kestrune::platform::crypto::HmacSha256(secret, token), encoding::Base64::RawURL);
  }
  try {
    (void)auth.Decode(kestrune::platform::context::Background(), token);
  } catch (const errors::Error&) {
  }
  return 0;
}
