/*
 * Serves the move, delete and schedule routes of a story. A request passes the router-wide
 * middleware, then the sign-in checks of the group, then the permission of its own route, and only
 * then reaches a handler, which reads the id and body, calls one use case and writes the answer.
 * The handlers catch nothing: an error thrown by a use case is left to the writer that failedAs
 * built for that route. Scheduling differs in that a version's own error is data in a 200 answer,
 * turned into a short code.
 */
#include "api/handlers/story/story.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/articleerr/articleerr.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/schedulewire/schedulewire.h"
#include "api/pkg/validationerr/validationerr.h"
#include "api/pkg/validator/validator.h"
#include "internal/domain/article/errors.h"
#include "internal/domain/role/role.h"

namespace kestrune::api::handlers::story {

namespace errors = platform::errors;
namespace json = platform::json;
namespace middleware = api::middleware;
namespace response = pkg::response;
using pkg::access::CallerOf;

namespace {

// 1 << 20 is 1,048,576 bytes. The limit is set once on the router, so it covers the bodies of all
// three routes.
constexpr int64_t kBodyLimit = 1 << 20;
constexpr std::string_view kMoveFailed = "Failed to move story";
constexpr std::string_view kDeleteFailed = "Failed to delete article";
constexpr std::string_view kScheduleFailed = "Failed to schedule story";

// Site is optional so that a body without the field still decodes; Move then refuses a missing
// site and an empty one alike.
struct moveRequest {
  std::optional<std::string> Site;
  void ReadJSON(pkg::decode::Object& o) { o.Field("site", Site); }
};

// Holds a reference, so the result has to outlive the response object. Move keeps it in a local
// variable until the JSON is written; passing the use case's return value straight in and storing
// the response would leave it dangling.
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

// Both fields are optional so that the validator can tell an absent field from a present one.
// Schedule dereferences them without a check of its own, which holds only as long as both rules
// keep "required".
struct scheduleStoryRequest {
  std::optional<std::string> PublishAt;
  std::optional<std::vector<uint32_t>> Versions;

  static constexpr std::string_view ValidationName = "scheduleStoryRequest";
  void ValidationFields(pkg::validator::Fields& f) const {
    f.Add("PublishAt", PublishAt, "required,publishat");
    // The rules before "dive" apply to the list, the one after it to each element: 1 to 50
    // different ids, none of them 0. So [4, 9] passes, [4, 4] fails on unique and [0] on the last
    // min=1.
    f.Add("Versions", Versions, "required,min=1,max=50,unique,dive,min=1");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("publish_at", PublishAt);
    o.Field("versions", Versions);
  }
};

struct scheduleErrorCode {
  errors::Error cause;
  std::string_view code;
};

// The code of a version that could not be scheduled: the first row whose
// cause its error is or wraps.
const std::vector<scheduleErrorCode>& scheduleErrorCodes() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. An error that wraps two of these causes gets the code of the upper row.
  static const std::vector<scheduleErrorCode> rows = {
      {domain::article::ErrLanguageDisabled, "language_disabled"},
      {domain::article::ErrSlugTaken, "slug_taken"},
      {domain::article::ErrAlreadyPublished, "already_published"},
      {domain::role::ErrMissingPermission, "missing_permission"},
      {domain::article::ErrArticleNotFound, "not_found"},
  };
  return rows;
}

struct scheduleVersionResponse {
  uint32_t ArticleID = 0;
  std::string Lang;
  bool Scheduled = false;
  std::optional<pkg::schedulewire::Schedule> Schedule;
  std::optional<std::string> Error;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("article_id", ArticleID);
    w.Field("lang", Lang);
    w.Field("status", std::string_view(Scheduled ? "scheduled" : "failed"));
    w.Field("schedule", Schedule);
    w.Field("error", Error);
    w.EndObject();
  }
};

// Success is the absence of Err. A scheduled version therefore has no error code, and a failed one
// always has one.
scheduleVersionResponse toScheduleVersionResponse(const useCases::ScheduleStoryVersionResult& r) {
  scheduleVersionResponse out;
  out.ArticleID = r.ArticleID;
  out.Lang = r.Lang;
  out.Scheduled = !r.Err;
  out.Schedule = pkg::schedulewire::From(r.Schedule);
  if (r.Err) {
    // Set before the search, so an error that matches no row still gets a code instead of an empty
    // error field.
    out.Error = "unknown";
    for (const auto& row : scheduleErrorCodes()) {
      if (errors::Is(r.Err, row.cause)) {
        out.Error = std::string(row.code);
        break;
      }
    }
  }
  return out;
}

struct scheduleStoryResponse {
  uint32_t StoryID = 0;
  platform::timeutil::Time PublishAt;
  std::vector<scheduleVersionResponse> Results;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("story_id", StoryID);
    w.Field("publish_at", PublishAt);
    w.Key("results");
    // Written by hand as an array, so an empty list comes out as [] and not as null.
    w.BeginArray();
    for (const auto& r : Results) r.WriteJSON(w);
    w.EndArray();
    w.EndObject();
  }
};

// A missing permission, then the article table; each route names its own
// 500 text.
response::ErrorWriter failedAs(std::string_view fallback) {
  // The lambda keeps only a view of the text and outlives this call, so the fallback must have
  // static storage, as the constants above do. A temporary string would dangle by the time a
  // request fails.
  return [fallback](http::ResponseWriter& w, const errors::Error& err) {
    if (pkg::access::WriteIfMissingPermission(w, err)) return;
    if (pkg::articleerr::Write(w, err)) return;
    http::Error(w, fallback, 500);
  };
}

}  // namespace

void Handler::Move(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r, "story_id");
  moveRequest req;
  // Unreadable JSON, a missing site and an empty site share this branch; {"site":""} gets 400.
  // BodyTooLarge is asked afterwards because the decoder's false does not say which failure it
  // was.
  if (!pkg::decode::JSONBody(r, req) || !req.Site || req.Site->empty()) {
    if (r.BodyTooLarge()) {
      http::Error(w, "http: request body too large", 413);
    } else {
      http::Error(w, response::BadBody, 400);
    }
    return;
  }
  const useCases::MoveStoryResult result =
      MoveUseCase->MoveStory(r.Context(), useCases::MoveStoryCommand{id, *req.Site, CallerOf(r), 0});
  response::WriteJSON(w, 200, moveResponse{result});
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r, "story_id");
  DeleteUseCase->DeleteStory(r.Context(), useCases::DeleteStoryCommand{id, CallerOf(r)});
  // Reached only when DeleteStory returns; if it throws, no 204 has been sent and the route's
  // error writer can still choose the status.
  w.WriteHeader(204);
}

void Handler::Schedule(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r, "story_id");
  scheduleStoryRequest req;
  if (!pkg::decode::JSONBody(r, req)) {
    pkg::decode::WriteBodyFailure(w, r);
    return;
  }
  // Validation comes after decoding and before the use case, since the call below dereferences
  // both optionals.
  if (auto err = pkg::validator::SharedValidator().Struct(req)) {
    pkg::validationerr::Write(w, err);
    return;
  }
  const useCases::ScheduleStoryResult result =
      ScheduleUseCase->ScheduleStory(r.Context(), id, CallerOf(r), *req.PublishAt, *req.Versions);
  // The publication time comes from the result, not from the request text, so the client sees the
  // time the use case worked with.
  scheduleStoryResponse out{result.StoryID, result.PublishAt, {}};
  for (const auto& v : result.Results) out.Results.push_back(toScheduleVersionResponse(v));
  // Headers have to be in place before WriteJSON starts the answer.
  w.Header().Set("Content-Type", "application/json");
  response::WriteJSON(w, 200, out);
}

http::Router NewStoryRouter(const StoryRoutes& uc, const std::vector<std::string>& trustedProxies) {
  // Shared by the three bound routes, which keeps the handler alive after this function has
  // returned the router.
  auto h =
      std::make_shared<const Handler>(Handler{uc.MoveStoryUseCase, uc.DeleteStoryUseCase, uc.ScheduleStoryUseCase});
  // Captures uc by reference, so it may only be called while the router is being built here.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequireTypedPermission(uc.CheckPermissionUseCase, key,
                                                                                     middleware::ArticleTypeKey));
  };
  http::Router r;
  // The guard comes first so that it surrounds the middleware after it as well as the routes; its
  // fallback is the general text, while each route below has its own.
  r.Use({response::Guard(failedAs(response::InternalError)), uc.APIKeyAuth,
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), http::LimitBody(kBodyLimit)});
  // The sign-in checks belong to the routes: a path with no route answers
  // 404 whoever asks.
  r.Group([&](http::Router& g) {
    g.Use({pkg::authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
           middleware::RequireVerifiedUser(uc.GetUserUseCase)});
    // With adds the permission to this one route; a new route needs its own require call, as the
    // group only checks the sign-in.
    g.With({require("content.update")})
        .Post("/{story_id}/move", response::Guarded(failedAs(kMoveFailed), http::BindMethod(h, &Handler::Move)));
    g.With({require("content.delete")})
        .Delete("/{story_id}", response::Guarded(failedAs(kDeleteFailed), http::BindMethod(h, &Handler::Delete)));
    g.With({require("content.publish")})
        .Post("/{story_id}/schedule",
              response::Guarded(failedAs(kScheduleFailed), http::BindMethod(h, &Handler::Schedule)));
  });
  return r;
}

}  // namespace kestrune::api::handlers::story
