/*
 * Turns an error into the answer of the first row that matches it, or leaves the answer to the
 * caller.
 */
#include "api/pkg/response/errortable.h"

namespace kestrune::api::pkg::response {

bool WriteFirstMatch(platform::http::ResponseWriter& w, const platform::errors::Error& err,
                     const std::vector<ErrorAnswer>& rows) {
  for (const auto& row : rows) {
    if (platform::errors::Is(err, row.cause)) {
      // The client gets row.body alone, so a server failure's own text is noted; a 404 row notes
      // nothing.
      if (row.status >= 500) platform::http::NoteFailureCause(w, err.Text());
      platform::http::Error(w, row.body, row.status);
      return true;
    }
  }
  // The caller answers 500: the error is why.
  platform::http::NoteFailureCause(w, err.Text());
  return false;
}

}  // namespace kestrune::api::pkg::response
