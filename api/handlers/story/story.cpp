#include "api/handlers/story/story.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/articleerr/articleerr.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::story {

namespace errors = platform::errors;
namespace json = platform::json;
namespace middleware = api::middleware;
namespace response = pkg::response;
using pkg::access::CallerOf;

namespace {

constexpr int64_t kBodyLimit = 1 << 20;
constexpr std::string_view kMoveFailed = "Failed to move story";
constexpr std::string_view kDeleteFailed = "Failed to delete article";

struct moveRequest {
  std::optional<std::string> Site;
  void ReadJSON(pkg::decode::Object& o) { o.Field("site", Site); }
};

struct moveResponse {
  const useCases::MoveStoryResult& Result;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("story_id", Result.StoryID);
    w.Field("site", Result.Site.Key);
    w.Field("site_id", Result.Site.ID);
    w.Field("article_ids", Result.ArticleIDs);
    w.EndObject();
  }
};

void writeError(http::ResponseWriter& w, const errors::Error& err, std::string_view fallback) {
  if (pkg::access::WriteIfMissingPermission(w, err)) return;
  if (pkg::articleerr::Write(w, err)) return;
  http::Error(w, fallback, 500);
}

}  // namespace

std::optional<uint32_t> parseStoryID(const http::Request& r) {
  try {
    return static_cast<uint32_t>(platform::text::ParseUint(http::URLParam(r, "story_id"), 10, 32));
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

void Handler::Move(http::ResponseWriter& w, http::Request& r) const {
  auto id = parseStoryID(r);
  if (!id) {
    http::Error(w, response::BadID, 400);
    return;
  }
  moveRequest req;
  if (!pkg::decode::JSONBody(r, req) || !req.Site || req.Site->empty()) {
    if (r.BodyTooLarge()) {
      http::Error(w, "http: request body too large", 413);
    } else {
      http::Error(w, response::BadBody, 400);
    }
    return;
  }
  useCases::MoveStoryResult result;
  try {
    result = MoveUseCase->MoveStory(r.Context(), useCases::MoveStoryCommand{*id, *req.Site, CallerOf(r), 0});
  } catch (...) {
    writeError(w, errors::FromCurrentException(), kMoveFailed);
    return;
  }
  response::WriteJSON(w, 200, moveResponse{result});
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  auto id = parseStoryID(r);
  if (!id) {
    http::Error(w, response::BadID, 400);
    return;
  }
  try {
    DeleteUseCase->DeleteStory(r.Context(), useCases::DeleteStoryCommand{*id, CallerOf(r)});
  } catch (...) {
    writeError(w, errors::FromCurrentException(), kDeleteFailed);
    return;
  }
  w.WriteHeader(204);
}

http::Router NewStoryRouter(const StoryRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(Handler{uc.MoveStoryUseCase, uc.DeleteStoryUseCase});
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequireTypedPermission(uc.CheckPermissionUseCase, key,
                                                                                     middleware::ArticleTypeKey));
  };
  http::Router r;
  r.Use({uc.APIKeyAuth, middleware::AuditContext(uc.GetUserUseCase, trustedProxies), http::LimitBody(kBodyLimit),
         pkg::authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.With({require("content.update")}).Post("/{story_id}/move", http::BindMethod(h, &Handler::Move));
  r.With({require("content.delete")}).Delete("/{story_id}", http::BindMethod(h, &Handler::Delete));
  // Here: POST /{story_id}/schedule.
  return r;
}

}  // namespace kestrune::api::handlers::story
