#pragma once
// Byte-to-text encodings with Go's alphabets, padding and error texts:
// base64 (standard and URL alphabets, padded or raw), lower-case hex and
// RFC 4648 base32. Decoders throw errors::Error ("illegal base64 data at
// input byte 4", "encoding/hex: invalid byte: U+0067 'g'") matching ErrCorrupt.
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace kestrune::platform::encoding {

extern const errors::Error ErrCorrupt;  // matched by every decoding error

enum class Base64 {
  Std,     // A-Z a-z 0-9 + /, padded with =
  URL,     // A-Z a-z 0-9 - _, padded with =
  RawStd,  // standard alphabet without padding
  RawURL,  // URL alphabet without padding
};

std::string Base64Encode(std::string_view data, Base64 variant = Base64::Std);
// Go's decoder: line feeds and carriage returns are skipped, padding must be
// exact for the padded variants and absent for the raw ones.
std::string Base64Decode(std::string_view text, Base64 variant = Base64::Std);

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Either case; "encoding/hex: odd length hex string" for an odd length.
std::string HexDecode(std::string_view text);

// RFC 4648 base32 with the upper-case standard alphabet (A-Z 2-7), padded with
// = unless padding is false.
std::string Base32Encode(std::string_view data, bool padding = true);
std::string Base32Decode(std::string_view text, bool padding = true);

}  // namespace kestrune::platform::encoding
