/*
 * Answers the status, check, download and restart requests of the server's own update. Each
 * handler calls its use case and sends an update status back through writeStatus, so a client
 * reads the same shape after each action. Domain errors are not caught here; the three tables pair
 * them with a status code and a text for the routes that use them. Only Restart reads a body, and
 * it checks that body before anything else.
 */
#include "api/handlers/update/update.h"

#include "api/pkg/access/access.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/response/errortable.h"
#include "api/pkg/response/response.h"
#include "platform/json/json.h"
#include "platform/json/strict.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::update {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace domain = kestrune::domain::update;

namespace {

constexpr std::string_view kCannotUpdate = "This server cannot update itself yet.";
constexpr std::string_view kAlreadyRunning = "An update is already running or waiting to be installed.";
constexpr std::string_view kNothingToUpdate = "There is nothing to update.";
constexpr std::string_view kCannotDownload = "This update cannot be downloaded.";
constexpr std::string_view kStateChanged = "The update state changed. Reload the page and try again.";
constexpr std::string_view kFeedUnreachable = "The release feed could not be reached.";
constexpr std::string_view kNoRelease = "No release was found.";

// The restart body is tiny; anything longer is refused as malformed.
constexpr int64_t kMaxRestartBody = 1024;

}  // namespace

// A server that is unable or busy answers 409, having nothing to update 400, and an update that
// cannot be fetched 422. A running job and a pending restart share one text, so a client cannot
// tell them apart by it.
const std::vector<response::ErrorAnswer>& DownloadErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domain::ErrCannotApplyUpdates, 409, kCannotUpdate},         {domain::ErrUpdateJobRunning, 409, kAlreadyRunning},
      {domain::ErrRestartPending, 409, kAlreadyRunning},           {domain::ErrNothingToUpdate, 400, kNothingToUpdate},
      {domain::ErrUpdateCannotBeDownloaded, 422, kCannotDownload},
  };
  return rows;
}

// A check that fails at the feed is the feed's failure, not the server's:
// 502 with the reason the activity log records too.
const std::vector<response::ErrorAnswer>& CheckErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domain::ErrReleaseFeedUnavailable, 502, kFeedUnreachable},
      {domain::ErrNoReleaseFound, 502, kNoRelease},
  };
  return rows;
}

// The mismatch row has a text of its own because the client can act on it: its view of the state
// is out of date, and a reload brings the current one.
const std::vector<response::ErrorAnswer>& RestartErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domain::ErrCannotApplyUpdates, 409, kCannotUpdate},
      {domain::ErrUpdateJobRunning, 409, kAlreadyRunning},
      {domain::ErrRestartPending, 409, kAlreadyRunning},
      {domain::ErrRestartMismatch, 409, kStateChanged},
  };
  return rows;
}

namespace {

void writeStatus(http::ResponseWriter& w, int status, const domain::UpdateStatus& s) {
  response::WriteJSONOrInternalError(w, status, s);
}

// The kind asked for: empty for whatever is due; nothing when the body is
// not a valid restart request.
std::optional<std::string> decodeRestartKind(http::Request& r) {
  std::string body;
  try {
    // The limit must be set before the read. A body of 1025 bytes then makes ReadAll throw and
    // ends as no value.
    r.MaxBytes(kMaxRestartBody);
    body = r.ReadAll();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A blank body, null, {} and {"kind":null} all count as no preference, so a client may send
  // nothing at all.
  if (platform::text::TrimSpace(body).empty()) return std::string();
  json::Value v;
  try {
    v = json::ParseStrict(body);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  if (v.IsNull()) return std::string();
  if (!v.IsObject()) return std::nullopt;
  const json::Value* kind = v.FindFold("kind");
  // Other fields are not looked at: {"x":1} is also a request without a preference.
  if (!kind || kind->IsNull()) return std::string();
  if (!kind->IsString()) return std::nullopt;
  const std::string& k = kind->AsString();
  // Compared exactly, case included. An unknown kind is refused rather than treated as no
  // preference, so a misspelled one cannot start something else.
  if (k != domain::KindUpdate && k != domain::KindRestart) return std::nullopt;
  return k;
}

}  // namespace

// Any scope other than none is enough. The result is only passed to GetStatus; it does not block a
// request by itself.
bool canApply(const http::Request& r) {
  return pkg::access::CallerOf(r).Grants.ScopeFor("system.apply_updates") != kestrune::domain::role::ScopeNone;
}

void Handler::GetStatus(http::ResponseWriter& w, http::Request& r) const {
  writeStatus(w, 200, GetUpdateStatusUseCase->GetStatus(r.Context(), canApply(r)));
}

// The check has to finish before the status is read, so that the answer can show what it found. If
// it throws, no status is written.
void Handler::Check(http::ResponseWriter& w, http::Request& r) const {
  (void)CheckForUpdateUseCase->Check(r.Context());
  // A fresh status: it carries the job, request and result as well.
  writeStatus(w, 200, GetUpdateStatusUseCase->GetStatus(r.Context(), canApply(r)));
}

// Answers 202 because the download has been started, not completed, when the status goes out.
void Handler::Download(http::ResponseWriter& w, http::Request& r) const {
  writeStatus(w, 202, StartUpdateDownloadUseCase->Start(r.Context()));
}

// The body is judged before the user, so a malformed request gets 400 even when the claims hold no
// user id. The use case needs that id, hence 401 without one.
void Handler::Restart(http::ResponseWriter& w, http::Request& r) const {
  std::optional<std::string> kind = decodeRestartKind(r);
  if (!kind) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  std::optional<uint32_t> user = pkg::claims::UserId(r);
  if (!user) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  writeStatus(w, 202, RequestRestartUseCase->Request(r.Context(), *user, *kind));
}

}  // namespace kestrune::api::handlers::update
