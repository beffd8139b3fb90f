#pragma once
// Typed readers of the verified claims of a request (a session token, or the
// claims made for an API key's owner).
#include <cstdint>
#include <optional>

#include "platform/http/request.h"

namespace kestrune::api::pkg::claims {

namespace http = platform::http;

// The user_id claim: present only when it is an integral JSON number from 0
// to 4294967295 and the verdict is valid.
std::optional<uint32_t> UserId(const http::Request& r);
// The token_version claim: its integer part, low 32 bits, when it is a JSON
// number and the verdict is valid (no range check).
std::optional<uint32_t> TokenVersion(const http::Request& r);

}  // namespace kestrune::api::pkg::claims
