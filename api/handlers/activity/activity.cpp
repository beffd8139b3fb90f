/*
 * Answers the three activity routes and sets up the checks in front of them. A handler turns the
 * query string into an ActivityQuery, refuses what does not fit with 400, calls its use case and
 * writes the result as JSON or CSV. Errors thrown by the use cases are not caught in the handlers:
 * the guard at the head of the router's chain passes them to writeError, which picks the status.
 * The export is the exception once its body has begun, as the status can no longer change.
 */
#include "api/handlers/activity/activity.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::activity {

namespace errors = platform::errors;
namespace json = platform::json;
namespace audit = domain::audit;
namespace response = pkg::response;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;

namespace {

// Lengths count characters, not bytes. Ten is exactly the length of a date such as 2024-03-10.
constexpr size_t kMaxQueryRunes = 200;
constexpr size_t kMaxActorRunes = 40;
constexpr size_t kMaxDateRunes = 10;

// Has to run before the status is written, since headers set later are not sent.
void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// The query texts, or nothing when one is longer than the vocabulary allows.
// The values themselves are checked by the use cases, which answer
// ErrInvalidActivityFilter.
std::optional<useCases::ActivityQuery> filterQuery(const platform::url::Values& q) {
  // The initialisers are positional and all strings, so a swapped pair would still compile. An
  // absent key gives an empty text.
  useCases::ActivityQuery out{q.Get("q"),        q.Get("actor"), q.Get("category"), q.Get("outcome"),
                              q.Get("security"), q.Get("range"), q.Get("from"),     q.Get("to")};
  // Only the free texts are measured here. The remaining four go on unmeasured for the use cases
  // to judge.
  auto fits = [](const std::string& s, size_t n) { return platform::text::RuneCount(s) <= n; };
  if (!fits(out.Q, kMaxQueryRunes) || !fits(out.Actor, kMaxActorRunes) || !fits(out.From, kMaxDateRunes) ||
      !fits(out.To, kMaxDateRunes)) {
    return std::nullopt;
  }
  return out;
}

// A whole number for a present key (an empty value is not one); fallback for
// an absent key.
std::optional<int> queryInt(const platform::url::Values& q, const std::string& key, int fallback) {
  if (!q.Has(key)) return fallback;
  try {
    // Parsing to 32 bits makes the cast to int lossless; a larger number fails in ParseInt and
    // becomes nothing.
    return static_cast<int>(platform::text::ParseInt(q.Get(key), 10, 32));
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

// Maps a thrown error to an answer: a bad filter gives 400, asking for another actor's events
// counts as lacking activity.view, and a missing permission reports itself. What is left becomes a
// plain 500 that does not show the cause.
void writeError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, audit::ErrInvalidActivityFilter)) {
    http::Error(w, response::BadBody, 400);
  } else if (errors::Is(err, audit::ErrOtherActorActivity)) {
    pkg::access::WriteMissingPermission(w, "activity.view");
  } else if (!pkg::access::WriteIfMissingPermission(w, err)) {
    http::Error(w, response::InternalError, 500);
  }
}

// Holds a reference, so it must not outlive the entry. The list writer makes one for each entry
// and drops it at once.
struct listItem {
  const useCases::ActivityEntry& Entry;
  void WriteJSON(json::Writer& w) const {
    const audit::Event& e = Entry.Event;
    w.BeginObject();
    w.Field("id", static_cast<unsigned long long>(e.ID));
    w.Field("created_at", e.CreatedAt);
    w.Field("action", e.Action);
    w.Field("category", e.Category);
    w.Key("actor");
    e.Actor.WriteJSON(w);
    w.Key("target");
    // An event without a target type, such as a login, has "target": null and not an object of
    // empty fields.
    if (e.Target.Type.empty()) {
      w.Null();
    } else {
      w.BeginObject();
      w.Field("type", e.Target.Type);
      w.Field("id", e.Target.ID);
      w.Field("name", e.Target.Name);
      // This comes from the list entry, not from the event: the event keeps the name as it was
      // recorded, while the target may be gone by now.
      w.Field("exists", Entry.TargetExists);
      w.EndObject();
    }
    w.Field("outcome", e.Outcome);
    w.Field("failure_reason", e.FailureReason);
    w.Field("security", e.Security);
    w.Field("source", e.Source);
    w.Field("ip", e.IP);
    w.Field("user_agent", e.UserAgent);
    w.Field("params", json::Value(e.Params));
    w.Key("changes");
    // The brackets are written even when there are no changes, so clients get [] and never null.
    w.BeginArray();
    for (const auto& c : e.Changes) c.WriteJSON(w);
    w.EndArray();
    w.EndObject();
  }
};

// Refers to the list and does not copy it; the list has to live until the answer is written.
struct listResponse {
  const useCases::ActivityList& List;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& e : List.Items) listItem{e}.WriteJSON(w);
    w.EndArray();
    w.Field("total", static_cast<long long>(List.Total));
    w.Field("page", List.Page);
    w.Field("size", List.Size);
    w.EndObject();
  }
};

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::ListActivityUseCase> list,
                   std::shared_ptr<useCases::GetActivitySummaryUseCase> summary,
                   std::shared_ptr<useCases::ExportActivityUseCase> exportUseCase) {
  return Handler{std::move(list), std::move(summary), std::move(exportUseCase)};
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  platform::url::Values q = r.Query();
  std::optional<int> page = queryInt(q, "page", 1);
  std::optional<int> size = queryInt(q, "size", useCases::kDefaultActivityPageSize);
  std::optional<useCases::ActivityQuery> query = filterQuery(q);
  const auto& sizes = useCases::ActivityPageSizes();
  // The first tests guard the dereferences that follow them, so they must stay in front. The size
  // has to be one of the offered page sizes: 5 is accepted, 10 is not.
  if (!page || !size || !query || *page < 1 || std::find(sizes.begin(), sizes.end(), *size) == sizes.end()) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  auto viewer = pkg::claims::UserId(r);
  if (!viewer) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The caller's grants go along with the query, because the route admits any scope and the use
  // case has to narrow the events to what this viewer may see.
  useCases::ActivityList list =
      ListUseCase->ListActivity(r.Context(), *viewer, pkg::access::CallerOf(r).Grants, *query, *page, *size);
  noStore(w);
  response::WriteJSONOrInternalError(w, 200, listResponse{list});
}

void Handler::Summary(http::ResponseWriter& w, http::Request& r) const {
  std::optional<useCases::ActivityQuery> query = filterQuery(r.Query());
  if (!query) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  // No viewer is passed, so the numbers cover everyone. That is why the route asks for full scope.
  audit::Summary summary = SummaryUseCase->GetActivitySummary(r.Context(), *query);
  noStore(w);
  response::WriteJSONOrInternalError(w, 200, summary);
}

void Handler::Export(http::ResponseWriter& w, http::Request& r) const {
  std::optional<useCases::ActivityQuery> query = filterQuery(r.Query());
  if (!query) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  auto viewer = pkg::claims::UserId(r);
  if (!viewer) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  std::optional<useCases::ActivityExport> file;
  // Prepare runs before a header is set, so a refusal or a bad filter can still be answered with
  // its own status.
  file.emplace(ExportUseCase->Prepare(*viewer, pkg::access::CallerOf(r).Grants, *query));
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"activity.csv\"");
  noStore(w);
  w.WriteHeader(200);
  // From here the status is sent: a failure only ends the file early.
  (void)file->WriteCSV(
      r.Context(), [&w](std::string_view data) { return w.Write(data); }, [&w] { return w.Flush(); });
}

http::Router NewActivityRouter(const ActivityRoutes& uc, const std::vector<std::string>& trustedProxies) {
  // The two bound handlers below and the export share this one object; it is const, so requests do
  // not change it.
  auto h = std::make_shared<const Handler>(
      NewHandler(uc.ListActivityUseCase, uc.GetActivitySummaryUseCase, uc.ExportActivityUseCase));
  // Captures by reference, which holds because both helpers are called only inside this function.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };
  auto requireAll = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequireFullScope(uc.CheckPermissionUseCase, key));
  };

  http::Router r;
  // The guard comes first so that it encloses the rest of the chain and the handlers. The token is
  // verified before the steps that rely on the signed-in user. A request with an API key stops at
  // RequireSession, whatever its owner may do.
  r.Use({response::Guard(writeError), middleware::RequireSession, authtoken::Verifier(uc.Token),
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
         authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.With({require("activity.view")}).Get("/", http::BindMethod(h, &Handler::List));
  r.With({requireAll("activity.view")}).Get("/summary", http::BindMethod(h, &Handler::Summary));
  // The order decides what a refusal names: a user with neither full set of rights is told about
  // activity.export first.
  r.With({require("activity.export"), require("activity.view")}).Get("/export", http::BindMethod(h, &Handler::Export));
  return r;
}

}  // namespace kestrune::api::handlers::activity
