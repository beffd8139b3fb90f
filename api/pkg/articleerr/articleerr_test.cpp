/*
 * Runs Write against a response recorder and checks the status, body, content type and detail
 * headers it leaves. One test walks a table of known errors, the other makes sure that unknown
 * ones are reported as unhandled with nothing in the body.
 */
#include "api/pkg/articleerr/articleerr.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/domain/role/role.h"
#include "internal/domain/transaction/transaction.h"

namespace kestrune::api::pkg::articleerr {
namespace {

namespace article = domain::article;
namespace errors = platform::errors;
namespace http = platform::http;

TEST(ArticleErr, AnswersTypedErrorsWithTheirHeaderAndSentinelsFromTheTables) {
  // header names the detail header a case is about and value what it must hold. An empty value
  // means the header is expected to be left out, and an empty name that the case concerns none of
  // them.
  struct Case {
    std::string name;
    errors::Error err;
    int status;
    std::string body;
    std::string header;
    std::string value;
  };
  // Spelt out instead of taken from response::BadBody, so a change of the text clients receive
  // fails here.
  const std::string bad = "The request cannot be processed due to a mismatch in the format of the body.\n";
  // Expected bodies end in a newline that the tables do not hold, because http::Error adds it. The
  // first case also pins two rules: the typed error wins over the sentinel joined to it, and
  // revision 0 is sent as a header, not taken for a missing one.
  std::vector<Case> cases = {
      {"revision conflict wrapping a sentinel",
       errors::Join({errors::Make<article::RevisionConflictError>(0), article::ErrArticleNotFound}), 409,
       "revision_conflict\n", "X-Current-Revision", "0"},
      {"language exists", errors::Make<article::LanguageExistsError>(42), 409, "language_exists\n",
       "X-Existing-Article-Id", "42"},
      {"languages missing", errors::Make<article::LanguageNotEnabledError>(std::vector<std::string>{"fr", "pt-BR"}),
       422, "language_not_enabled\n", "X-Missing-Languages", "fr,pt-BR"},
      {"no language listed", errors::Make<article::LanguageNotEnabledError>(std::vector<std::string>{}), 422,
       "language_not_enabled\n", "X-Missing-Languages", ""},
      {"conflicting versions", errors::Make<article::SlugConflictError>(std::vector<uint32_t>{12, 7, 30}), 409,
       "slug_conflict\n", "X-Conflicting-Articles", "12,7,30"},
      {"no conflicting version shown", errors::Make<article::SlugConflictError>(std::vector<uint32_t>{}), 409,
       "slug_conflict\n", "X-Conflicting-Articles", ""},
      {"slug with a suggestion", errors::Wrap("edit", errors::Make<article::SlugTakenError>("a-2")), 409,
       "slug_taken\n", "X-Slug-Suggestion", "a-2"},
      {"slug without one", article::ErrSlugTaken, 409, "slug_taken\n", "X-Slug-Suggestion", ""},
      {"empty suggestion", errors::Make<article::SlugTakenError>(""), 409, "slug_taken\n", "X-Slug-Suggestion", ""},
      {"not found", article::ErrArticleNotFound, 404, "Article not found\n", "", ""},
      {"title", article::ErrTitleLength, 400, "Article title must be between 3 and 200 characters.\n", "", ""},
      {"canonical url", article::ErrInvalidCanonicalURL, 422, "invalid_url\n", "", ""},
      {"language unavailable", article::ErrLanguageCannotBeUsed, 409, "language_unavailable\n", "", ""},
      {"story holds language", article::ErrStoryHoldsLanguage, 409, "language_unavailable\n", "", ""},
      {"invalid publish time", article::ErrInvalidPublishTime, 400, bad, "", ""},
      {"invalid translation request", article::ErrInvalidTranslationRequest, 400, bad, "", ""},
      {"lock contention", domain::transaction::LockTimeout(errors::New("deadlock")), 409, "story_busy\n", "", ""},
      {"site deleted", article::ErrTargetSiteDeleted, 409, "target_site_deleted\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case keeps the headers of one answer out of the next.
    http::ResponseRecorder w;
    EXPECT_TRUE(Write(w, c.err));
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; charset=utf-8");
    // Each case reads all five headers, so one set by the wrong branch fails too. Comparing h with
    // a std::string compares text, not pointers, and Get gives an empty text for a header that was
    // not set.
    for (const char* h : {"X-Current-Revision", "X-Existing-Article-Id", "X-Missing-Languages",
                          "X-Conflicting-Articles", "X-Slug-Suggestion"}) {
      EXPECT_EQ(w.Result().Get(h), h == c.header ? c.value : "") << h;
    }
  }
}

TEST(ArticleErr, LeavesUnknownErrorsToTheCaller) {
  // The permission error is a typed one that access::WriteIfMissingPermission answers, so Write
  // has to leave it alone just like a plain error.
  for (const auto& err : {errors::New("connection refused"), errors::Make<domain::role::MissingPermissionError>("x")}) {
    http::ResponseRecorder w;
    EXPECT_FALSE(Write(w, err));
    EXPECT_TRUE(w.Body().empty());
  }
}

}  // namespace
}  // namespace kestrune::api::pkg::articleerr
