#include "api/handlers/history/history.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/response/response.h"
#include "internal/domain/article/errors.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/history/history.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::history {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace domainHistory = domain::history;

namespace {

// The history settings bodies are small; anything longer is refused.
constexpr int64_t kMaxSettingsBody = 65536;

struct errorRow {
  const errors::Error& err;
  int status;
  std::string_view text;
};

const std::vector<errorRow>& historyErrors() {
  static const std::vector<errorRow> rows{
      {domain::article::ErrArticleNotFound, 404, "Article not found"},
      {domain::contenttype::ErrContentTypeNotFound, 404, "content_type_not_found"},
      {domain::entry::ErrEntryNotFound, 404, "entry_not_found"},
      {domainHistory::ErrInvalidHistoryPage, 400, response::BadBody},
      {domainHistory::ErrVersionNotFound, 404, "version_not_found"},
      {domainHistory::ErrInvalidHistorySettings, 400, response::BadBody},
  };
  return rows;
}

struct typeStatsResponse {
  const domainHistory::TypeStats& s;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("content_type", s.ContentType);
    w.Field("versions", static_cast<long long>(s.Versions));
    w.Field("size_bytes", static_cast<long long>(s.SizeBytes));
    w.EndObject();
  }
};

struct settingsResponse {
  const useCases::HistorySettingsView& v;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("enabled", v.Settings.Enabled);
    w.Field("retention_days", v.Settings.RetentionDays);
    w.Field("max_mb", v.Settings.MaxMB);
    w.Key("excluded_types");
    w.BeginArray();
    for (const auto& k : v.Settings.ExcludedTypes) w.String(k);
    w.EndArray();
    w.Field("versions", static_cast<long long>(v.Stats.Versions));
    w.Field("size_bytes", static_cast<long long>(v.Stats.SizeBytes));
    w.Key("by_type");
    w.BeginArray();
    for (const auto& t : v.ByType) typeStatsResponse{t}.WriteJSON(w);
    w.EndArray();
    w.EndObject();
  }
};

struct purgeResponse {
  int64_t removed;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("removed", static_cast<long long>(removed));
    w.EndObject();
  }
};

// The body as one JSON object with only the given keys; empty or blank
// bodies are an empty object. Nothing after the first value is examined.
std::optional<json::Object> decodeStrict(http::ResponseWriter& w, http::Request& r,
                                         std::initializer_list<std::string_view> keys) {
  r.MaxBytes(kMaxSettingsBody);
  json::Value doc;
  try {
    std::string body = r.ReadAll();
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::Object{};
    doc = json::Parse(body, /*first_value_only=*/true);
  } catch (...) {
    http::Error(w, response::BadBody, 400);
    return std::nullopt;
  }
  if (doc.IsNull()) return json::Object{};
  if (!doc.IsObject()) {
    http::Error(w, response::BadBody, 400);
    return std::nullopt;
  }
  for (const auto& [key, value] : doc.AsObject()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      http::Error(w, response::BadBody, 400);
      return std::nullopt;
    }
  }
  return doc.AsObject();
}

bool readInt(const json::Value& v, std::optional<int>& out) {
  if (v.IsNull()) return true;
  if (!v.IsNumber()) return false;
  const double d = v.AsNumber();
  if (d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  out = static_cast<int>(d);
  return true;
}

std::optional<useCases::HistorySettingsPatch> patchOf(const json::Object& o) {
  useCases::HistorySettingsPatch p;
  if (auto it = o.find("enabled"); it != o.end() && !it->second.IsNull()) {
    if (!it->second.IsBool()) return std::nullopt;
    p.Enabled = it->second.AsBool();
  }
  if (auto it = o.find("retention_days"); it != o.end() && !readInt(it->second, p.RetentionDays)) return std::nullopt;
  if (auto it = o.find("max_mb"); it != o.end() && !readInt(it->second, p.MaxMB)) return std::nullopt;
  if (auto it = o.find("excluded_types"); it != o.end() && !it->second.IsNull()) {
    if (!it->second.IsArray()) return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& k : it->second.AsArray()) {
      if (!k.IsString()) return std::nullopt;
      keys.push_back(k.AsString());
    }
    p.ExcludedTypes = std::move(keys);
  }
  return p;
}

}  // namespace

std::optional<uint32_t> VersionNumber(http::ResponseWriter& w, const http::Request& r) {
  try {
    const auto n = static_cast<uint32_t>(platform::text::ParseUint(http::URLParam(r, "number"), 10, 32));
    if (n != 0) return n;
  } catch (...) {
  }
  http::Error(w, "The server expects the version number to be a whole number from 1.", 400);
  return std::nullopt;
}

void WriteSavedVersion(http::ResponseWriter& w, uint32_t number) {
  if (number != 0) w.Header().Set("X-Kestrune-Version", std::to_string(number));
}

void WriteError(http::ResponseWriter& w, const errors::Error& err) {
  if (pkg::access::WriteIfMissingPermission(w, err)) return;
  for (const auto& row : historyErrors()) {
    if (errors::Is(err, row.err)) {
      http::Error(w, row.text, row.status);
      return;
    }
  }
  http::Error(w, response::InternalError, 500);
}

void SettingsHandler::Get(http::ResponseWriter& w, http::Request& r) const {
  useCases::HistorySettingsView v;
  try {
    v = GetUseCase->Get(r.Context());
  } catch (...) {
    WriteError(w, errors::FromCurrentException());
    return;
  }
  response::WriteJSON(w, 200, settingsResponse{v});
}

void SettingsHandler::Update(http::ResponseWriter& w, http::Request& r) const {
  std::optional<json::Object> body = decodeStrict(w, r, {"enabled", "retention_days", "max_mb", "excluded_types"});
  if (!body) return;
  std::optional<useCases::HistorySettingsPatch> patch = patchOf(*body);
  if (!patch) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  try {
    UpdateUseCase->Update(r.Context(), *patch);
  } catch (...) {
    WriteError(w, errors::FromCurrentException());
    return;
  }
  Get(w, r);
}

void SettingsHandler::Purge(http::ResponseWriter& w, http::Request& r) const {
  std::optional<json::Object> body = decodeStrict(w, r, {"content_type"});
  if (!body) return;
  std::string key;
  if (auto it = body->find("content_type"); it != body->end() && !it->second.IsNull()) {
    if (!it->second.IsString()) {
      http::Error(w, response::BadBody, 400);
      return;
    }
    key = it->second.AsString();
  }
  int64_t removed = 0;
  try {
    removed = key.empty() ? PurgeUseCase->PurgeAll(r.Context()) : PurgeUseCase->PurgeType(r.Context(), key);
  } catch (...) {
    WriteError(w, errors::FromCurrentException());
    return;
  }
  response::WriteJSON(w, 200, purgeResponse{removed});
}

}  // namespace kestrune::api::handlers::history
