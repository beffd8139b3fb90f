/*
 * Answers a restore by reading the version number and body format, running the use case as the
 * caller and writing the saved version's header, then the article. writeRestoreError adds one case
 * to the ordinary article errors: a version that does not exist is a 404.
 */
#include "api/handlers/article/version.h"

#include "api/handlers/history/history.h"
#include "api/pkg/access/access.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "internal/domain/history/history.h"
#include "platform/log/log.h"

namespace kestrune::api::handlers::article {

namespace errors = platform::errors;
namespace response = pkg::response;

void writeRestoreError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, domain::history::ErrVersionNotFound)) {
    http::Error(w, "version_not_found", 404);
    return;
  }
  writeArticleErrorResponse(w, err);
}

void VersionHandler::Restore(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  auto number = history::VersionNumber(w, r);
  // An empty number or format ends the request before the use case runs, so nothing is restored.
  if (!number) return;
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  const auto restored = restoreUseCase->RestoreArticle(r.Context(), id, *number, pkg::access::CallerOf(r), *format);
  // Must precede the article, because headers cannot follow the body.
  history::WriteSavedVersion(w, restored.second);
  writeArticleResponse(
      w, r, *describeUseCase, 200, *format, [](std::string_view line) { platform::log::Println(line); },
      restored.first);
}

}  // namespace kestrune::api::handlers::article
