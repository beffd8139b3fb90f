/*
 * Searches for NUL separately, since UTF-8 validity alone would let one through.
 */
#include "api/pkg/decode/text.h"

#include "platform/text/text.h"

namespace kestrune::api::pkg::decode {

bool ValidText(std::string_view s) { return s.find('\0') == std::string_view::npos && platform::text::ValidUTF8(s); }

}  // namespace kestrune::api::pkg::decode
