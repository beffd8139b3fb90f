/*
 * Sets, cancels and retries the publication schedule of a version over HTTP. A handler reads the
 * ID, and where it answers with a version also the body format, then hands over to its use case;
 * PatchSchedule decodes and validates a body in between. Failures of the use cases are not caught
 * here: they reach the guard around the route, which calls writeScheduleError. That tries the JSON
 * conflict answer first and falls back to the plain article errors.
 */
#include "api/handlers/article/schedule.h"

#include "api/pkg/decode/decode.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/schedulewire/schedulewire.h"
#include "api/pkg/validationerr/validationerr.h"
#include "api/pkg/validator/validator.h"
#include "internal/domain/article/errors.h"
#include "platform/log/log.h"

namespace kestrune::api::handlers::article {

namespace article = domain::article;
namespace errors = platform::errors;
namespace response = pkg::response;
namespace decode = pkg::decode;
using pkg::access::CallerOf;
using platform::timeutil::Time;

namespace {

constexpr std::string_view kScheduleChanged = "schedule_changed";

// The body of PATCH /{id}/schedule. "if_publish_at" is the publication
// instant the caller last saw: null when it saw none, absent when it does
// not want the check.
struct PatchSchedule {
  std::optional<std::string> PublishAt;
  article::Nullable<Time> IfPublishAt;

  static constexpr std::string_view ValidationName = "PatchSchedule";
  void ValidationFields(pkg::validator::Fields& f) const { f.Add("PublishAt", PublishAt, "required,publishat"); }
  // Keeps three cases of "if_publish_at" apart: absent leaves Set false, null gives Set without a
  // Value, and a time gives both. A value such as 5 or an unreadable string marks the body as
  // mismatched.
  void ReadJSON(decode::Object& o) {
    o.Field("publish_at", PublishAt);
    const platform::json::Value* seen = o.Raw("if_publish_at");
    if (seen == nullptr) return;
    // Set before the null test, or null would look the same as absent and the check would be
    // skipped.
    IfPublishAt.Set = true;
    if (seen->IsNull()) return;
    std::optional<Time> at;
    if (seen->IsString()) at = platform::timeutil::ParseRFC3339(seen->AsString());
    if (!at) {
      o.Mismatched();
      return;
    }
    IfPublishAt.Value = *at;
  }
};

struct scheduleConflictResponse {
  std::optional<pkg::schedulewire::Schedule> Schedule;
  void WriteJSON(platform::json::Writer& w) const {
    w.BeginObject();
    w.Field("error", kScheduleChanged);
    w.Field("schedule", Schedule);
    w.EndObject();
  }
};

void logLine(std::string_view line) { platform::log::Println(line); }

}  // namespace

// The return value says whether an answer was sent, so it is true even when encoding failed and a
// 500 went out; a caller must then write nothing more.
bool writeScheduleConflict(http::ResponseWriter& w, const errors::Error& err) {
  const auto* e = errors::As<article::ScheduleChangedError>(err);
  if (e == nullptr) return false;
  std::string body;
  try {
    // Encoded before the header is touched, so that a failure can still be answered with a 500.
    body = platform::json::Marshal(scheduleConflictResponse{pkg::schedulewire::From(e->Current)});
  } catch (const errors::Error&) {
    http::Error(w, response::InternalError, 500);
    return true;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(409);
  if (errors::Error failed = w.Write(body)) platform::log::Println("Failed to write response: " + failed.Text());
  return true;
}

void writeScheduleError(http::ResponseWriter& w, const errors::Error& err) {
  if (writeScheduleConflict(w, err)) return;
  writeArticleErrorResponse(w, err);
}

void ScheduleHandler::PatchSchedule(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  // The keyword struct is needed: inside this method the bare name means the method itself.
  struct PatchSchedule req;
  if (!decode::JSONBody(r, req)) {
    writeBadBody(w, r);
    return;
  }
  if (auto err = pkg::validator::SharedValidator().Struct(req)) {
    pkg::validationerr::Write(w, err);
    return;
  }
  useCases::ScheduleArticleCommand cmd;
  cmd.ID = id;
  cmd.Caller = CallerOf(r);
  // The "required" rule has refused a missing or null publish_at by now, so the optional holds a
  // value.
  cmd.PublishAt = *req.PublishAt;
  cmd.IfPublishAt = req.IfPublishAt;
  cmd.Format = *format;
  const article::Article v = scheduleUseCase->Schedule(r.Context(), cmd);
  writeArticleResponse(w, r, *describeUseCase, 200, *format, logLine, v);
}

void ScheduleHandler::DeleteSchedule(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  // The format is not parsed, as the answer has no body.
  cancelUseCase->Cancel(r.Context(), id, CallerOf(r));
  w.WriteHeader(204);
}

void ScheduleHandler::RetrySchedule(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  const article::Article v = retryUseCase->Retry(r.Context(), id, CallerOf(r), *format);
  writeArticleResponse(w, r, *describeUseCase, 200, *format, logLine, v);
}

}  // namespace kestrune::api::handlers::article
