#pragma once
// The answers of the article and story routes to the errors of their use
// cases: a status and a plain-text code or sentence, with the detail a client
// needs to recover in a response header.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/response.h"

namespace kestrune::api::pkg::articleerr {

// Writes the answer for a known error and reports true; writes nothing and
// reports false for any other error.
bool Write(platform::http::ResponseWriter& w, const platform::errors::Error& err);

// The ids in decimal joined by "," without spaces.
std::string joinIDs(const std::vector<uint32_t>& ids);

}  // namespace kestrune::api::pkg::articleerr
