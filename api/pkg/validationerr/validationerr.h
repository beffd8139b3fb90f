#pragma once
// The 400 answer to a request record that failed validation: a few failures
// have codes of their own, a few are answered like an undecodable body, and
// the rest with the validator's text.
#include "platform/errors/errors.h"
#include "platform/http/response.h"

namespace kestrune::api::pkg::validationerr {

void Write(platform::http::ResponseWriter& w, const platform::errors::Error& err);

}  // namespace kestrune::api::pkg::validationerr
