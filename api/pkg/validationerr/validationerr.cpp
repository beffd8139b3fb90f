/*
 * Chooses the text of a 400 answer by going through the choices in order of rank: a bad slug, a
 * bad site, a format mismatch, then the error's own text. A match writes and returns at once, so
 * one answer goes out. An error that holds no field failures goes straight to the last step.
 */
#include "api/pkg/validationerr/validationerr.h"

#include <map>
#include <string>

#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::pkg::validationerr {

namespace http = platform::http;
namespace errors = platform::errors;

namespace {

// A failure of this tag on this field reads as a body of the wrong shape.
const std::map<std::string, std::string, std::less<>>& formatMismatchRules() {
  static const std::map<std::string, std::string, std::less<>> rules = {
      {"Copy", "required"},
      {"IfRevision", "min"},
      {"AuthorIDs", "unique"},
  };
  return rules;
}

}  // namespace

void Write(http::ResponseWriter& w, const errors::Error& err) {
  if (const auto* list = errors::As<validator::ValidationErrors>(err)) {
    const auto& failures = list->Failures();
    for (const auto& f : failures) {
      if (f.Tag == "articleslug") {
        http::Error(w, "invalid_slug", 400);
        return;
      }
    }
    for (const auto& f : failures) {
      if (f.Field == "Site") {
        http::Error(w, "invalid_site_key", 400);
        return;
      }
    }
    if (!failures.empty()) {
      // Just the first failure counts here: Copy failing "required" after a failure of Lang gets
      // the full text instead.
      auto rule = formatMismatchRules().find(failures.front().Field);
      if (rule != formatMismatchRules().end() && rule->second == failures.front().Tag) {
        http::Error(w, response::BadBody, 400);
        return;
      }
    }
  }
  http::Error(w, err.Text(), 400);
}

}  // namespace kestrune::api::pkg::validationerr
