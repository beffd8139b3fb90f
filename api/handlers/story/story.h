#pragma once
// The handlers of /v1/story: a story (every language version of one
// article) moved to another site as a whole, deleted as a whole, or several
// of its versions scheduled for one publication time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/ScheduleArticleUseCase.h"
#include "internal/infrastructure/useCases/storyUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::story {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::MoveStoryUseCase> MoveUseCase;
  std::shared_ptr<useCases::DeleteStoryUseCase> DeleteUseCase;
  std::shared_ptr<useCases::ScheduleStoryUseCase> ScheduleUseCase;

  // POST /{story_id}/move: 200 with the destination and the moved versions.
  void Move(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{story_id}: 204.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  // POST /{story_id}/schedule: 200 with one result per version, even when
  // every version failed.
  void Schedule(http::ResponseWriter& w, http::Request& r) const;
};

struct StoryRoutes {
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  http::Middleware APIKeyAuth;
  std::shared_ptr<useCases::MoveStoryUseCase> MoveStoryUseCase;
  std::shared_ptr<useCases::DeleteStoryUseCase> DeleteStoryUseCase;
  std::shared_ptr<useCases::ScheduleStoryUseCase> ScheduleStoryUseCase;
};

// Mounted at /story below the token verifier: verified accounts and API keys
// with the route's permission on articles.
http::Router NewStoryRouter(const StoryRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::story
