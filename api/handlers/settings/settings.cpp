/*
 * Serves reading and changing of the activity log's retention, and mounts the history settings
 * routes beside them. A change passes through a strict decoder that accepts a few fixed values
 * before the use case sees it, and both handlers answer with the same JSON record. Neither handler
 * catches use case errors: they travel up to the guard installed on the router, which turns them
 * into answers by the error table. The router must therefore install the guard before it derives
 * the two middleware groups.
 */
#include "api/handlers/settings/settings.h"

#include <cmath>

#include "api/handlers/history/history.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "platform/json/strict.h"

namespace kestrune::api::handlers::settings {

namespace errors = platform::errors;
namespace json = platform::json;
namespace audit = domain::audit;
namespace response = pkg::response;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;

namespace {

// 1,048,576 bytes. A larger PATCH body is answered with 413 rather than the 400 of a malformed
// one.
constexpr int64_t kMaxBodyBytes = 1 << 20;

// The first row the error is, or wraps, wins.
const std::vector<response::ErrorAnswer>& settingsErrors() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<response::ErrorAnswer> rows = {
      {audit::ErrInvalidRetentionPeriod, 400, response::BadBody},
  };
  return rows;
}

// Both members are references, so a value must not outlive what it was built from. The handlers
// build it inside the WriteJSON call and keep the retention in a local variable for that reason.
struct settingsResponse {
  const std::string& Version;
  const audit::Settings& Retention;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("version", Version);
    w.Field("activity_retention_days", Retention.RetentionDays);
    w.Field("activity_retention_max_gb", Retention.RetentionMaxGB);
    w.Field("activity_log_size_bytes", static_cast<long long>(Retention.LogSizeBytes));
    w.Field("activity_last_cleanup_at", Retention.LastCleanupAt);
    w.Field("activity_last_cleanup_removed", static_cast<long long>(Retention.LastCleanupRemoved));
    w.Field("activity_next_cleanup_at", Retention.NextCleanupAt);
    w.EndObject();
  }
};

// An empty optional means the body did not name that setting.
struct UpdateSettingsRequest {
  std::optional<int> Days;
  std::optional<int> MaxGB;
};

// JSON numbers arrive as doubles: 30 and 30.0 both give 30, while 30.5 is refused. The range is
// tested before the cast because converting a double outside int's range is undefined behaviour.
// False leaves out untouched.
bool readInt(const json::Value& v, std::optional<int>& out) {
  if (!v.IsNumber()) return false;
  double d = v.AsNumber();
  if (d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  out = static_cast<int>(d);
  return true;
}

// An absent value passes, so a body may name just one of the two settings.
bool oneOf(const std::optional<int>& v, std::initializer_list<int> allowed) {
  return !v || std::find(allowed.begin(), allowed.end(), *v) != allowed.end();
}

// The whole body; a top-level null, a value of the wrong type or one outside
// the lists is refused. Other members are ignored.
std::optional<UpdateSettingsRequest> decodeUpdate(http::Request& r) {
  std::string body;
  json::Value doc;
  // Reading and parsing share one catch, so an oversized body and broken JSON both end as nullopt;
  // the caller tells them apart through the request.
  try {
    body = r.ReadAll();
    doc = json::ParseStrict(body, /*first_value_only=*/true);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  UpdateSettingsRequest req;
  // Goes on as a request with neither value, just as {} does. Turning such an empty change down is
  // left to the use case, not to this decoder.
  if (doc.IsNull()) return req;
  if (!doc.IsObject()) return std::nullopt;
  // Looks at unknown members too: {"other":null} is refused although {"other":1} is ignored.
  for (const auto& [key, value] : doc.AsObject()) {
    if (value.IsNull()) return std::nullopt;
  }
  if (const json::Value* v = doc.FindFold("activity_retention_days"); v && !readInt(*v, req.Days)) return std::nullopt;
  if (const json::Value* v = doc.FindFold("activity_retention_max_gb"); v && !readInt(*v, req.MaxGB)) {
    return std::nullopt;
  }
  // Runs after both values are read. For example 30 days with 5 GB passes, while 7 days or 2 GB
  // refuses the whole body, even if the other value is acceptable.
  if (!oneOf(req.Days, {0, 30, 90, 365}) || !oneOf(req.MaxGB, {0, 1, 5, 10, 25, 50})) return std::nullopt;
  return req;
}

}  // namespace

void Handler::GetSettings(http::ResponseWriter& w, http::Request& r) const {
  audit::Settings retention = GetActivityRetentionUseCase->GetActivityRetention(r.Context());
  response::WriteJSON(w, 200, settingsResponse{GetSettingsUseCase->Version(), retention});
}

void Handler::UpdateSettings(http::ResponseWriter& w, http::Request& r) const {
  // Must come before decodeUpdate, which reads the body to its end.
  r.MaxBytes(kMaxBodyBytes);
  std::optional<UpdateSettingsRequest> req = decodeUpdate(r);
  if (!req) {
    // decodeUpdate gives no reason for its refusal, so the request is asked whether the limit was
    // hit.
    if (r.BodyTooLarge()) {
      http::Error(w, http::ErrBodyTooLarge.Text(), 413);
    } else {
      http::Error(w, response::BadBody, 400);
    }
    return;
  }
  // Both optionals are handed over as they are. The answer is built from the settings this call
  // returns, not from the request.
  audit::Settings retention =
      UpdateActivityRetentionUseCase->UpdateActivityRetention(r.Context(), req->Days, req->MaxGB);
  response::WriteJSON(w, 200, settingsResponse{GetSettingsUseCase->Version(), retention});
}

http::Router NewSettingsRouter(const SettingsRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(
      Handler{uc.GetSettingsUseCase, uc.GetActivityRetentionUseCase, uc.UpdateActivityRetentionUseCase});
  // Captures uc by reference, which is fine because the lambda is used just while the router is
  // being built.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };

  http::Router r;
  // The guard wraps the history settings routes too; they are answered by
  // their own handlers' tables, so only what those leave reaches this one.
  r.Use(response::Guard(response::Table(settingsErrors())));
  // Reading includes the shared API-key middleware between the token verifier and the
  // authenticator, so a key can stand in for a session. The permission check comes last, once the
  // caller has been established.
  http::Router reading = r.With({authtoken::Verifier(uc.Token), uc.APIKeyAuth, authtoken::Authenticator,
                                 middleware::RequireCurrentToken(uc.GetUserUseCase),
                                 middleware::RequireVerifiedUser(uc.GetUserUseCase), require("settings.view")});
  // RequireSession stands first, so a request with an API key is turned away before the token,
  // audit or permission steps. APIKeyAuth is absent from this chain.
  http::Router changing =
      r.With({middleware::RequireSession, authtoken::Verifier(uc.Token),
              middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
              authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
              middleware::RequireVerifiedUser(uc.GetUserUseCase), require("system.edit_retention")});
  reading.Get("/", http::BindMethod(h, &Handler::GetSettings));
  changing.Patch("/", http::BindMethod(h, &Handler::UpdateSettings));
  // The history handler gets its own shared instance but runs behind the same two chains, so
  // changing or purging history needs the same permission as changing the retention.
  auto historySettings = std::make_shared<const history::SettingsHandler>(
      history::SettingsHandler{uc.GetHistorySettingsUseCase, uc.UpdateHistorySettingsUseCase, uc.PurgeHistoryUseCase});
  reading.Get("/history", http::BindMethod(historySettings, &history::SettingsHandler::Get));
  changing.Patch("/history", http::BindMethod(historySettings, &history::SettingsHandler::Update));
  changing.Post("/history/purge", http::BindMethod(historySettings, &history::SettingsHandler::Purge));
  return r;
}

}  // namespace kestrune::api::handlers::settings
