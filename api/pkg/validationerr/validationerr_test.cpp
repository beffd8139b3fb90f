/*
 * Checks which body a validation error is answered with, and that the status is 400 throughout.
 * Two helpers build the failure lists by hand, so no record or rule has to run, and each case goes
 * through Write into a fresh recorder.
 */
#include "api/pkg/validationerr/validationerr.h"

#include <gtest/gtest.h>

#include "api/pkg/validator/validator.h"

namespace kestrune::api::pkg::validationerr {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
using validator::FieldError;

errors::Error failures(std::vector<FieldError> list) {
  return errors::Make<validator::ValidationErrors>(std::move(list));
}

FieldError on(std::string record, std::string field, std::string tag) {
  // on("P", "Site", "sitekey") gives the namespace P.Site; the parameter stays empty, as the
  // failure text does not print it.
  return FieldError{record + "." + field, field, tag, ""};
}

TEST(ValidationErr, PicksCodesThenFormatMismatchesThenTheValidatorsText) {
  // Spelled out here, so that a change to the shared text fails the test.
  const std::string bad = "The request cannot be processed due to a mismatch in the format of the body.\n";
  struct Case {
    std::string name;
    errors::Error err;
    std::string body;
  };
  // Order inside a list matters: the slug wins though Site failed first, while Copy reads as a
  // mismatch when it leads and not when it follows Lang. AuthorIDs[1] is not the name AuthorIDs,
  // so it keeps the validator's text.
  std::vector<Case> cases = {
      {"slug before site", failures({on("P", "Site", "sitekey"), on("P", "Slug", "articleslug")}), "invalid_slug\n"},
      {"site anywhere", failures({on("P", "Title", "min"), on("P", "Site", "sitekey")}), "invalid_site_key\n"},
      {"copy first", failures({on("PostTranslation", "Copy", "required")}), bad},
      {"copy after lang",
       failures({on("PostTranslation", "Lang", "required"), on("PostTranslation", "Copy", "required")}),
       "Key: 'PostTranslation.Lang' Error:Field validation for 'Lang' failed on the 'required' tag\n"
       "Key: 'PostTranslation.Copy' Error:Field validation for 'Copy' failed on the 'required' tag\n"},
      {"revision min", failures({on("U", "IfRevision", "min")}), bad},
      {"repeated authors", failures({on("U", "AuthorIDs", "unique")}), bad},
      {"author zero", failures({FieldError{"U.AuthorIDs[1]", "AuthorIDs[1]", "min", "1"}}),
       "Key: 'U.AuthorIDs[1]' Error:Field validation for 'AuthorIDs[1]' failed on the 'min' tag\n"},
      {"another error", errors::New("boom"), "boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    Write(w, c.err);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.Body(), c.body);
  }
}

}  // namespace
}  // namespace kestrune::api::pkg::validationerr
