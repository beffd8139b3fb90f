#include "api/handlers/article/version.h"

#include "api/handlers/history/history.h"
#include "api/pkg/access/access.h"
#include "api/pkg/response/response.h"
#include "internal/domain/history/history.h"
#include "platform/log/log.h"

namespace kestrune::api::handlers::article {

namespace errors = platform::errors;
namespace response = pkg::response;

void VersionHandler::Restore(http::ResponseWriter& w, http::Request& r) const {
  auto id = parseArticleId(r);
  if (!id) {
    http::Error(w, response::BadID, 400);
    return;
  }
  auto number = history::VersionNumber(w, r);
  if (!number) return;
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  std::pair<domain::article::Article, uint32_t> restored;
  try {
    restored = restoreUseCase->RestoreArticle(r.Context(), *id, *number, pkg::access::CallerOf(r), *format);
  } catch (...) {
    errors::Error err = errors::FromCurrentException();
    if (errors::Is(err, domain::history::ErrVersionNotFound)) {
      http::Error(w, "version_not_found", 404);
    } else {
      writeArticleErrorResponse(w, err);
    }
    return;
  }
  history::WriteSavedVersion(w, restored.second);
  writeArticleResponse(
      w, r, *describeUseCase, 200, *format, [](std::string_view line) { platform::log::Println(line); },
      restored.first);
}

}  // namespace kestrune::api::handlers::article
