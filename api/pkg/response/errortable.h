#pragma once
// The ordered error tables of handlers: the first row whose cause the error
// is (or wraps) decides the answer, so the order of the rows is part of the
// contract.
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/response.h"

namespace kestrune::api::pkg::response {

struct ErrorAnswer {
  platform::errors::Error cause;
  int status = 0;
  // The plain-text body.
  std::string_view body;
};

// Writes the first matching row as plain text and gives true; writes nothing
// and gives false when no row matches, noting err as the cause of the 500
// the caller answers then.
bool WriteFirstMatch(platform::http::ResponseWriter& w, const platform::errors::Error& err,
                     const std::vector<ErrorAnswer>& rows);

}  // namespace kestrune::api::pkg::response
