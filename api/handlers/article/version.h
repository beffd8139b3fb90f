#pragma once
// The restore of a saved article version: the old content goes through the
// ordinary edit, so it is refused and answered like an edit, and the number
// of the version it saved is named in the answer's header.
#include <memory>

#include "api/handlers/article/article.h"
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"

namespace kestrune::api::handlers::article {

struct VersionHandler {
  std::shared_ptr<useCases::RestoreVersionUseCase> restoreUseCase;
  std::shared_ptr<useCases::DescribeArticleUseCase> describeUseCase;

  // POST /{id}/versions/{number}/restore: 200 with the restored version.
  void Restore(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace kestrune::api::handlers::article
