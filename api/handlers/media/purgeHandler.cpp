// The duplicate purge routes of /v1/media: its settings, a preview and a
// run.
#include "api/handlers/media/media.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "platform/json/strict.h"

namespace kestrune::api::handlers::media {

namespace errors = platform::errors;
namespace json = platform::json;
namespace purge = domain::purge;
namespace response = pkg::response;

namespace {

// Answered from two places: the range check in UpdatePurgeSettings and the ErrInvalidPurgeInterval
// case of writePurgeError. That check repeats the limits 1 and 365 as numbers, so text and check
// have to change together.
constexpr std::string_view kInvalidInterval = "Enter a whole number of days between 1 and 365.";
constexpr std::string_view kLibraryChanged =
    "The library changed, so nothing was purged. Check the new summary and try again.";
constexpr std::string_view kPurgeRunning = "A purge is already running.";
// A run request holds one fingerprint; anything much larger is not one.
constexpr int64_t kMaxPurgeRunBody = int64_t{64} << 10;

// A member left out stays an empty optional and reaches the use case that way, so
// {"auto_purge_enabled": false} is distinct from a body without the switch.
struct PurgeSettingsRequest {
  std::optional<bool> AutoPurgeEnabled;
  std::optional<int64_t> AutoPurgeIntervalDays;
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("auto_purge_enabled", AutoPurgeEnabled);
    o.Field("auto_purge_interval_days", AutoPurgeIntervalDays);
  }
};

struct PurgeRunRequest {
  std::optional<std::string> Fingerprint;
  void ReadJSON(pkg::decode::Object& o) { o.Field("fingerprint", Fingerprint); }
};

// Holds a reference, not a copy, so the settings must outlive the write. The handlers keep them in
// a named local and build this wrapper inside the writing call.
struct purgeSettingsResponse {
  const purge::Settings& S;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("auto_purge_enabled", S.AutoPurgeEnabled);
    w.Field("auto_purge_interval_days", S.AutoPurgeIntervalDays);
    w.Field("last_purge_at", S.LastPurgeAt);
    w.Field("last_purge_merged", S.LastPurgeMerged);
    w.Field("last_purge_articles_updated", S.LastPurgeArticlesUpdated);
    w.Field("enabled_at", S.EnabledAt);
    w.Field("next_purge_at", S.NextPurgeAt());
    w.EndObject();
  }
};

struct purgePreviewResponse {
  const useCases::PurgePreview& P;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("groups", P.Groups);
    w.Field("copies", P.Copies);
    w.Field("articles", P.Articles);
    w.Key("list");
    w.BeginArray();
    for (const auto& g : P.List) {
      w.BeginObject();
      w.Field("keep_id", static_cast<uint64_t>(g.KeepID));
      w.Field("filename", g.Filename);
      w.Field("url", g.URL);
      w.Field("used_in", g.UsedIn);
      w.Field("merged", g.Merged);
      w.EndObject();
    }
    w.EndArray();
    w.Field("more", P.More);
    // PurgeRunRequest reads a member of the same name, which is how a client ties a run to the
    // preview it saw. Renaming one side means renaming the other.
    w.Field("fingerprint", P.Fingerprint);
    w.EndObject();
  }
};

struct purgeRunResponse {
  const purge::RunResult& R;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("groups_total", R.GroupsTotal);
    w.Field("groups_purged", R.GroupsPurged);
    w.Field("merged", R.Merged);
    w.Field("articles_updated", R.ArticlesUpdated);
    w.Field("sites_updated", R.SitesUpdated);
    w.Field("authors_updated", R.AuthorsUpdated);
    w.Field("failed_groups", R.FailedGroups);
    w.EndObject();
  }
};

}  // namespace

// Turns a purge error into a fixed text and status. Both conflicts answer 409, so only the text
// tells a changed library from a running purge. An error that matches no case gets the general 500
// text, which keeps its own message out of the answer.
void writePurgeError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, purge::ErrInvalidPurgeInterval)) {
    http::Error(w, kInvalidInterval, 400);
  } else if (errors::Is(err, purge::ErrLibraryChanged)) {
    http::Error(w, kLibraryChanged, 409);
  } else if (errors::Is(err, purge::ErrPurgeRunning)) {
    http::Error(w, kPurgeRunning, 409);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

namespace {

// The fingerprint of a run request: none for an empty body or a missing or
// null member; false (and the answer written) for a body that is not one
// JSON object or passes the cap.
bool readRunRequest(http::ResponseWriter& w, http::Request& r, std::optional<std::string>& fingerprint) {
  // The cap, 64 << 10 = 65536 bytes, has to be set before ReadAll, which is the call that takes in
  // the body.
  r.MaxBytes(kMaxPurgeRunBody);
  std::string body;
  try {
    body = r.ReadAll();
  } catch (const std::exception&) {
    pkg::decode::WriteBodyFailure(w, r);
    return false;
  }
  // Success with fingerprint left as the caller passed it, which in RunPurge is empty. A body of
  // spaces is not empty and goes on to the parser.
  if (body.empty()) return true;
  try {
    // The whole body is one value: text after it fails the parse.
    json::Value doc = json::ParseStrict(body);
    // Valid JSON such as [1] or "abc" parses but is no object. This throw, like the one below,
    // lands in the catch that also takes parse errors, so they share one 400 answer.
    if (!doc.IsObject()) throw errors::New("not an object");
    // o is given a pointer to doc, so doc has to stay alive until the members have been read.
    pkg::decode::Object o(&doc);
    PurgeRunRequest req;
    req.ReadJSON(o);
    // Asked after ReadJSON has gone over the members and before the output is assigned, so a
    // refused body leaves fingerprint untouched.
    if (o.Mismatch()) throw errors::New("mismatch");
    fingerprint = std::move(req.Fingerprint);
    return true;
  } catch (const std::exception&) {
    http::Error(w, response::BadBody, 400);
    return false;
  }
}

}  // namespace

void Handler::GetPurgeSettings(http::ResponseWriter& w, http::Request& r) const {
  const purge::Settings s = PurgeSettingsUseCase->Get(r.Context());
  response::WriteJSONOrInternalError(w, 200, purgeSettingsResponse{s});
}

void Handler::UpdatePurgeSettings(http::ResponseWriter& w, http::Request& r) const {
  // Set before JSONBody reads the request, since a cap set afterwards would not bound that read.
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  PurgeSettingsRequest body;
  if (!pkg::decode::JSONBody(r, body)) {
    pkg::decode::WriteBodyFailure(w, r);
    return;
  }
  // Both ends are allowed: 1 and 365 pass, 0 and 366 answer 400. An absent interval skips the
  // range test, so a request can change the switch alone.
  if (body.AutoPurgeIntervalDays && (*body.AutoPurgeIntervalDays < 1 || *body.AutoPurgeIntervalDays > 365)) {
    http::Error(w, kInvalidInterval, 400);
    return;
  }
  const purge::Settings saved =
      UpdatePurgeSettingsUseCase->Update(r.Context(), body.AutoPurgeEnabled, body.AutoPurgeIntervalDays);
  // The answer is built from what Update returned and not from the request, so it also carries the
  // settings the client left out.
  response::WriteJSONOrInternalError(w, 200, purgeSettingsResponse{saved});
}

void Handler::PreviewPurge(http::ResponseWriter& w, http::Request& r) const {
  const useCases::PurgePreview preview = PreviewPurgeUseCase->Preview(r.Context());
  response::WriteJSONOrInternalError(w, 200, purgePreviewResponse{preview});
}

void Handler::RunPurge(http::ResponseWriter& w, http::Request& r) const {
  std::optional<std::string> fingerprint;
  if (!readRunRequest(w, r, fingerprint)) return;
  const purge::RunResult result = RunPurgeUseCase->Run(r.Context(), fingerprint);
  // A run that returns is answered with 200 even when FailedGroups is not zero, so clients have to
  // look at failed_groups to see a partial result.
  response::WriteJSONOrInternalError(w, 200, purgeRunResponse{result});
}

}  // namespace kestrune::api::handlers::media
