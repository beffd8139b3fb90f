/*
 * Serves the change history and stored versions of articles and entries, and the settings that
 * govern that history. Each public route wraps its work in guarded, so that failures are answered
 * by this file's WriteError wherever the route is mounted. Articles and entries share the same
 * code: a route builds a Subject from the path, and itemHistory, listVersions or getVersion does
 * the rest. Settings bodies pass through decodeStrict before their values are read. Helpers that
 * return an optional have, apart from patchOf, already written the answer when it is empty, and
 * the caller must just return.
 */
#include "api/handlers/history/history.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/listquery/listquery.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "internal/domain/article/errors.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/history/history.h"
#include "platform/json/json.h"
#include "platform/json/strict.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::history {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace domainHistory = domain::history;

namespace {

// The history settings bodies are small; anything longer is refused.
constexpr int64_t kMaxSettingsBody = 65536;

// One line of the error table. It refers to the error it stands for, so err must live as long as
// the table, which is never torn down before the program ends.
struct errorRow {
  const errors::Error& err;
  int status;
  std::string_view text;
};

// WriteError walks these rows from the top and stops at the first match, so if an error could
// match two rows, the upper one decides. A new error needs a row here, or it is answered with 500.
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

// The settings together with the totals of what is stored and the same figures for each type. It
// holds a reference, so the view must live until WriteJSON has run.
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

// An empty before or after text and a zero delta are left out.
struct changeResponse {
  const domain::audit::Change& c;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("field", c.Field);
    w.Field("kind", c.Kind);
    // An unset text and an empty one look the same to the client, since the key is absent in both
    // cases.
    if (c.Before && !c.Before->empty()) w.Field("before", *c.Before);
    if (c.After && !c.After->empty()) w.Field("after", *c.After);
    if (c.Delta && *c.Delta != 0) w.Field("delta", static_cast<long long>(*c.Delta));
    w.EndObject();
  }
};

struct eventResponse {
  const domain::audit::Event& e;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", static_cast<unsigned long long>(e.ID));
    w.Field("created_at", e.CreatedAt);
    w.Field("action", e.Action);
    w.Key("actor");
    // The actor writes itself as the value of the key just written; the two calls must stay
    // together.
    e.Actor.WriteJSON(w);
    w.Field("source", e.Source);
    w.Field("params", json::Value(e.Params));
    w.Key("changes");
    w.BeginArray();
    for (const auto& c : e.Changes) changeResponse{c}.WriteJSON(w);
    w.EndArray();
    w.EndObject();
  }
};

struct pageResponse {
  const useCases::ItemHistoryPage& p;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& e : p.Items) eventResponse{e}.WriteJSON(w);
    w.EndArray();
    w.Field("total", static_cast<long long>(p.Total));
    w.Field("page", p.Page);
    w.Field("size", p.Size);
    w.EndObject();
  }
};

// Writes fields only, without opening or closing an object, so it must be called inside an open
// one. That lets the list and the single version share these fields while the latter adds its
// data.
void writeVersionFields(json::Writer& w, const domainHistory::Version& v) {
  w.Field("number", static_cast<unsigned long long>(v.Number));
  w.Field("action", v.Action);
  w.Key("restored_from");
  // 0 stands for a version that was not made by a restore and is shown as null, so clients never
  // see a version number 0.
  if (v.RestoredFrom == 0) {
    w.Null();
  } else {
    w.Uint(v.RestoredFrom);
  }
  w.Field("created_at", v.CreatedAt);
  w.Key("actor");
  v.Actor.WriteJSON(w);
  w.Field("size_bytes", static_cast<long long>(v.SizeBytes));
}

// The list form leaves out the stored data; only getVersion returns it, through
// versionDataResponse.
struct versionResponse {
  const domainHistory::Version& v;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeVersionFields(w, v);
    w.EndObject();
  }
};

struct versionDataResponse {
  const domainHistory::Version& v;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeVersionFields(w, v);
    w.Field("data", json::Value(v.Data));
    w.EndObject();
  }
};

struct versionPageResponse {
  const useCases::VersionListPage& p;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& v : p.Items) versionResponse{v}.WriteJSON(w);
    w.EndArray();
    w.Field("total", static_cast<long long>(p.Total));
    w.Field("page", p.Page);
    w.Field("size", p.Size);
    w.Field("recording", p.Recording);
    w.EndObject();
  }
};

// The history routes are mounted in the article, content type and settings
// families, whose tables differ from this one: wherever it is mounted, a
// route answers its failures by the history table.
void guarded(http::ResponseWriter& w, http::Request& r, http::Handler route) {
  // Guarded gives back a handler, which is run at once with the same response and request.
  // Everything the route does, reading the path included, must happen inside it to be answered by
  // the history table.
  response::Guarded(WriteError, std::move(route))(w, r);
}

// The item a route names: an article by {id}, an entry by {key} and {id}.
domainHistory::Subject articleSubject(const http::Request& r) {
  // An article has no type key in its path, so the kind takes that place as well.
  return domainHistory::Subject{std::string(domainHistory::KindArticle), std::string(domainHistory::KindArticle),
                                response::IDParam(r)};
}

domainHistory::Subject entrySubject(const http::Request& r) {
  return domainHistory::Subject{std::string(domainHistory::KindEntry), http::URLParam(r, "key"), response::IDParam(r)};
}

struct paging {
  int page = 1;
  int size = 25;
};

// page and size as whole numbers; their range is the use cases' to check,
// so values beyond an int are kept out of range rather than wrapped.
std::optional<paging> readPaging(http::ResponseWriter& w, const http::Request& r) {
  const platform::url::Values q = r.Query();
  auto page = pkg::listquery::IntQueryParam(q, "page", 1);
  auto size = pkg::listquery::IntQueryParam(q, "size", 25);
  // Text that is no whole number is answered here; a number out of range goes on to the use case.
  if (!page || !size) {
    http::Error(w, response::BadBody, 400);
    return std::nullopt;
  }
  paging p;
  // Negative pages become 0 and large ones INT_MAX: page=-3 gives 0, page=5000000000 gives
  // 2147483647. The cast is then within the range of int.
  p.page = static_cast<int>(std::clamp<int64_t>(*page, 0, INT_MAX));
  // Unlike a page, a size that is too large becomes 0 and not INT_MAX, so size=5000000000 is
  // passed on as 0 and not as a very large size.
  p.size = *size > INT_MAX || *size < 0 ? 0 : static_cast<int>(*size);
  return p;
}

// The common part of both history routes. The paging is read first, so a malformed query costs no
// use case call.
void itemHistory(const Handler& h, http::ResponseWriter& w, http::Request& r, const domainHistory::Subject& subject) {
  auto p = readPaging(w, r);
  if (!p) return;
  const useCases::ItemHistoryPage found =
      h.ListUseCase->List(r.Context(), subject, pkg::access::CallerOf(r), p->page, p->size);
  response::WriteJSON(w, 200, pageResponse{found});
}

void listVersions(const VersionHandler& h, http::ResponseWriter& w, http::Request& r,
                  const domainHistory::Subject& subject) {
  auto p = readPaging(w, r);
  if (!p) return;
  const useCases::VersionListPage found =
      h.ListUseCase->List(r.Context(), subject, pkg::access::CallerOf(r), p->page, p->size);
  response::WriteJSON(w, 200, versionPageResponse{found});
}

// Returns one version with its data. The use case receives the caller along with the subject and
// number.
void getVersion(const VersionHandler& h, http::ResponseWriter& w, http::Request& r,
                const domainHistory::Subject& subject) {
  auto number = VersionNumber(w, r);
  if (!number) return;
  const domainHistory::Version found = h.ListUseCase->Get(r.Context(), subject, *number, pkg::access::CallerOf(r));
  response::WriteJSON(w, 200, versionDataResponse{found});
}

// The body as one JSON object with only the given keys; empty or blank
// bodies are an empty object. Nothing after the first value is examined.
std::optional<json::Object> decodeStrict(http::ResponseWriter& w, http::Request& r,
                                         std::initializer_list<std::string_view> keys) {
  // The limit must be in place before ReadAll. The try below covers reading as well as parsing, so
  // an exception from either gives the same 400.
  r.MaxBytes(kMaxSettingsBody);
  json::Value doc;
  try {
    std::string body = r.ReadAll();
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::Object{};
    doc = json::ParseStrict(body, /*first_value_only=*/true);
  } catch (const std::exception&) {
    http::Error(w, response::BadBody, 400);
    return std::nullopt;
  }
  // A body of null counts as an empty object, like a blank one, so no caller has to tell the two
  // apart.
  if (doc.IsNull()) return json::Object{};
  if (!doc.IsObject()) {
    http::Error(w, response::BadBody, 400);
    return std::nullopt;
  }
  for (const auto& [key, value] : doc.AsObject()) {
    // An unknown key refuses the whole body. A misspelt "max_mbs" is thus reported and not
    // silently ignored, and nothing has been changed at that point.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      http::Error(w, response::BadBody, 400);
      return std::nullopt;
    }
  }
  return doc.AsObject();
}

// Reads an optional whole number. Null succeeds and leaves out unset, the same as an absent key;
// false means the value cannot be used and the whole patch is refused.
bool readInt(const json::Value& v, std::optional<int>& out) {
  if (v.IsNull()) return true;
  if (!v.IsNumber()) return false;
  const double d = v.AsNumber();
  // JSON numbers arrive as doubles: 30.0 passes as 30, 2.5 fails the floor test, and 2147483648
  // fails the upper bound. The range must be checked before the cast, because converting a double
  // outside int's range is undefined.
  if (d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  out = static_cast<int>(d);
  return true;
}

// Builds a patch that sets only the keys given with a value; absent and null keys stay unset.
// Nothing is returned if one value has the wrong type, so a patch is taken whole or not at all.
// Unlike the other readers it does not write the answer; update does.
std::optional<useCases::HistorySettingsPatch> patchOf(const json::Object& o) {
  useCases::HistorySettingsPatch p;
  if (auto it = o.find("enabled"); it != o.end() && !it->second.IsNull()) {
    if (!it->second.IsBool()) return std::nullopt;
    p.Enabled = it->second.AsBool();
  }
  if (auto it = o.find("retention_days"); it != o.end() && !readInt(it->second, p.RetentionDays)) return std::nullopt;
  if (auto it = o.find("max_mb"); it != o.end() && !readInt(it->second, p.MaxMB)) return std::nullopt;
  // An empty array sets the field to an empty list, which differs from leaving the key out or
  // giving null.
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
    // Parsing is limited to 32 bits, so the cast loses nothing; 4294967296 is refused by ParseUint
    // and not wrapped to 0.
    const auto n = static_cast<uint32_t>(platform::text::ParseUint(http::URLParam(r, "number"), 10, 32));
    // A 0 falls through to the same 400 as text that does not parse, for which the empty catch is
    // there. Callers therefore never receive 0, the value that elsewhere means "no version".
    if (n != 0) return n;
  } catch (const errors::Error&) {
  }
  http::Error(w, "The server expects the version number to be a whole number from 1.", 400);
  return std::nullopt;
}

void WriteSavedVersion(http::ResponseWriter& w, uint32_t number) {
  // Must run before the body is written, since a header set later would not reach the client. 0
  // means there is no version to name, and no header is set.
  if (number != 0) w.Header().Set("X-Kestrune-Version", std::to_string(number));
}

void WriteError(http::ResponseWriter& w, const errors::Error& err) {
  // A missing permission has its own answer and is tried before the table.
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
  // The lambda runs before Guarded's handler returns, so capturing this and using the request by
  // reference holds for the whole call.
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { get(w, r); });
}

void SettingsHandler::get(http::ResponseWriter& w, http::Request& r) const {
  // The response only refers to the view; a temporary result of Get lives until this full
  // statement ends, which is after WriteJSON has used it.
  response::WriteJSON(w, 200, settingsResponse{GetUseCase->Get(r.Context())});
}

void SettingsHandler::Update(http::ResponseWriter& w, http::Request& r) const {
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { update(w, r); });
}

void SettingsHandler::update(http::ResponseWriter& w, http::Request& r) const {
  // These names must match the ones patchOf looks up; a key added there but not here would be
  // refused before it is read.
  std::optional<json::Object> body = decodeStrict(w, r, {"enabled", "retention_days", "max_mb", "excluded_types"});
  if (!body) return;
  std::optional<useCases::HistorySettingsPatch> patch = patchOf(*body);
  if (!patch) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  // The answer is read back through get after the update, so the client sees the settings as they
  // now stand, with the current totals, and not an echo of its patch.
  UpdateUseCase->Update(r.Context(), *patch);
  get(w, r);
}

void SettingsHandler::Purge(http::ResponseWriter& w, http::Request& r) const {
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { purge(w, r); });
}

// Removes stored history for one type or for all of them, and answers with the number removed.
void SettingsHandler::purge(http::ResponseWriter& w, http::Request& r) const {
  std::optional<json::Object> body = decodeStrict(w, r, {"content_type"});
  if (!body) return;
  std::string key;
  // A key of another type than text is refused and not taken as absent, since absent would widen
  // the purge to everything.
  if (auto it = body->find("content_type"); it != body->end() && !it->second.IsNull()) {
    if (!it->second.IsString()) {
      http::Error(w, response::BadBody, 400);
      return;
    }
    key = it->second.AsString();
  }
  // A blank body, {}, a null and an empty text all leave key empty, and that purges every type.
  // Only a non-empty content_type narrows it to that type.
  const int64_t removed = key.empty() ? PurgeUseCase->PurgeAll(r.Context()) : PurgeUseCase->PurgeType(r.Context(), key);
  response::WriteJSON(w, 200, purgeResponse{removed});
}

void Handler::ArticleHistory(http::ResponseWriter& w, http::Request& r) const {
  // The subject is built inside the guarded lambda, so an error from reading the id is also
  // answered by the history table. The other item routes below keep to the same order.
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { itemHistory(*this, w, r, articleSubject(r)); });
}

void Handler::EntryHistory(http::ResponseWriter& w, http::Request& r) const {
  // Differs from the article route only in the subject, which carries the type key from the path.
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { itemHistory(*this, w, r, entrySubject(r)); });
}

void VersionHandler::ListArticleVersions(http::ResponseWriter& w, http::Request& r) const {
  // Pages through the versions without their data; the recording flag of the answer comes from the
  // use case.
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { listVersions(*this, w, r, articleSubject(r)); });
}

void VersionHandler::ListEntryVersions(http::ResponseWriter& w, http::Request& r) const {
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { listVersions(*this, w, r, entrySubject(r)); });
}

void VersionHandler::GetArticleVersion(http::ResponseWriter& w, http::Request& r) const {
  // The item comes from {id} and the version from {number}; the latter is checked in getVersion
  // before the use case is asked.
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { getVersion(*this, w, r, articleSubject(r)); });
}

void VersionHandler::GetEntryVersion(http::ResponseWriter& w, http::Request& r) const {
  guarded(w, r, [this](http::ResponseWriter& w, http::Request& r) { getVersion(*this, w, r, entrySubject(r)); });
}

}  // namespace kestrune::api::handlers::history
