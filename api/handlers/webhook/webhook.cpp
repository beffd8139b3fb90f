/*
 * Serves the webhook routes: it reads a strict JSON body or the query, calls the webhook or
 * delivery use case and writes the result as JSON. Reading problems are answered on the spot with
 * 400, while errors of the use cases are thrown to one guard that covers the whole router. All
 * routes need a session, and behind it either the view or the manage permission. The signing
 * secret leaves only in the answers to a creation and a rotation; the other records carry just a
 * hint.
 */
#include "api/handlers/webhook/webhook.h"

#include <cmath>

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "platform/json/strict.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::webhook {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace domainhook = domain::webhook;

namespace {

// The first row the error is, or wraps, wins.
const std::vector<response::ErrorAnswer>& webhookErrors() {
  // Bodies that can't be read answer 400 in the handlers; the 422 rows are for bodies that were
  // read but whose values the use case refused.
  static const std::vector<response::ErrorAnswer> rows = {
      {domainhook::ErrWebhookNotFound, 404, "webhook_not_found"},
      {domainhook::ErrDeliveryNotFound, 404, "delivery_not_found"},
      {domainhook::ErrInvalidWebhook, 422, "invalid_webhook"},
      {domainhook::ErrInvalidWebhookURL, 422, "invalid_webhook_url"},
      {domainhook::ErrPrivateWebhookURL, 422, "webhook_url_blocked"},
      {domainhook::ErrWebhookLimitReached, 409, "webhook_limit_reached"},
  };
  return rows;
}

// The body of POST and PATCH. An absent key and null alike leave a field
// unset.
struct webhookRequest {
  // The optionals keep "not sent" apart from "sent empty". Update passes that difference on to the
  // use case, while Create turns an unset name, address or list into an empty one.
  std::optional<std::string> Name;
  std::optional<std::string> URL;
  std::optional<std::vector<std::string>> Events;
  std::optional<std::vector<std::string>> ContentTypes;
  std::optional<bool> Enabled;
};

// The result says whether the type was acceptable, not whether a value was found: null returns
// true and leaves out as it was.
bool readText(const json::Value& v, std::optional<std::string>& out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out = v.AsString();
  return true;
}

bool readList(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.IsNull()) return true;
  if (!v.IsArray()) return false;
  // The items are gathered aside, so a bad one leaves out untouched. An empty array yields a list
  // that is set but empty, unlike null; a null inside the array, as in ["a", null], is refused.
  std::vector<std::string> list;
  for (const auto& item : v.AsArray()) {
    if (!item.IsString()) return false;
    list.push_back(item.AsString());
  }
  out = std::move(list);
  return true;
}

// The first JSON value of a body of at most 64 KiB, every key one the record
// knows (without regard to letter case), every value of its type.
bool decodeStrict(http::Request& r, webhookRequest& out) {
  std::string body;
  try {
    // The cap has to be set before the body is read. A body over it makes the read throw, which
    // ends as the same 400 as malformed JSON.
    r.MaxBytes(kMaxBodyBytes);
    body = r.ReadAll();
  } catch (const errors::Error&) {
    return false;
  }
  json::Value doc;
  try {
    doc = json::ParseStrict(body, /*first_value_only=*/true);
  } catch (const errors::Error&) {
    return false;
  }
  // A body of null counts as an object without keys: on PATCH, no field is set.
  if (doc.IsNull()) return true;
  if (!doc.IsObject()) return false;
  for (const auto& [key, value] : doc.AsObject()) {
    // Starts as false so that a key matching no branch refuses the body: {"name":"a","colour":1}
    // fails although the name is good. The record may be partly filled by then, so callers must
    // not use it after false.
    bool ok = false;
    if (platform::text::EqualFold(key, "name")) {
      ok = readText(value, out.Name);
    } else if (platform::text::EqualFold(key, "url")) {
      ok = readText(value, out.URL);
    } else if (platform::text::EqualFold(key, "events")) {
      ok = readList(value, out.Events);
    } else if (platform::text::EqualFold(key, "content_types")) {
      ok = readList(value, out.ContentTypes);
    } else if (platform::text::EqualFold(key, "enabled")) {
      // Null passes and leaves the field unset; the text "true" or the number 1 is refused.
      ok = value.IsNull() || value.IsBool();
      if (value.IsBool()) out.Enabled = value.AsBool();
    }
    if (!ok) return false;
  }
  return true;
}

// Turns empty text into no value, so a client isn't handed an empty string where nothing is known.
template <typename T>
std::optional<T> nonEmpty(const T& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Shared by the plain and the created record, so both show the same fields. The secret itself must
// stay out of here, or each listing would reveal it.
void writeWebhookFields(json::Writer& w, const domainhook::Webhook& h) {
  w.Field("id", h.ID);
  w.Field("name", h.Name);
  w.Field("url", h.URL);
  w.StringList("events", h.Events);
  w.StringList("content_types", h.ContentTypes);
  w.Field("enabled", h.Enabled);
  w.Field("disabled_reason", nonEmpty(h.DisabledReason));
  w.Field("secret_hint", h.SecretHint());
  w.Field("consecutive_failures", h.ConsecutiveFailures);
  w.Field("last_status", nonEmpty(h.LastStatus));
  w.Field("last_delivery_at", h.LastDeliveryAt);
  w.Field("created_by", h.CreatedBy);
  w.Field("created_at", h.CreatedAt);
  w.Field("updated_at", h.UpdatedAt);
}

struct webhookResponse {
  const domainhook::Webhook& Hook;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeWebhookFields(w, Hook);
    w.EndObject();
  }
};

// Adds the full secret to the common fields, for the answer to a creation. Later reads show the
// hint alone, so a client that loses the secret has to rotate it.
struct createdResponse {
  const domainhook::Webhook& Hook;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeWebhookFields(w, Hook);
    w.Field("secret", Hook.Secret);
    w.EndObject();
  }
};

struct secretResponse {
  const std::string& Secret;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("secret", Secret);
    w.EndObject();
  }
};

struct deliveryIDResponse {
  const std::string& ID;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("delivery_id", ID);
    w.EndObject();
  }
};

struct deliveryItem {
  const domainhook::Delivery& D;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", D.ID);
    w.Field("event", D.Event);
    w.Field("status", D.Status);
    w.Field("attempts", D.Attempts);
    // A ResponseStatus of 0 stands for no HTTP answer and is not passed on as a number; 404 or 200
    // go out as they are.
    w.Field("response_status", D.ResponseStatus == 0 ? std::nullopt : std::optional<int>(D.ResponseStatus));
    w.Field("last_error", nonEmpty(D.LastError));
    w.Field("created_at", D.CreatedAt);
    // The stored time means something only while the delivery is pending, so it is held back for
    // any other status.
    w.Field("next_attempt_at", D.Status == domainhook::DeliveryPending ? std::optional(D.NextAttemptAt) : std::nullopt);
    w.Field("delivered_at", D.DeliveredAt);
    w.EndObject();
  }
};

// PageNumber and Size repeat what was asked for, so the last page may show a Size of 25 with fewer
// items.
struct deliveryPageResponse {
  const domainhook::DeliveryPage& Page;
  int PageNumber;
  int Size;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& d : Page.Items) deliveryItem{d}.WriteJSON(w);
    w.EndArray();
    w.Field("total", static_cast<long long>(Page.Total));
    w.Field("page", PageNumber);
    w.Field("size", Size);
    w.EndObject();
  }
};

// A whole number, when the query has the key; fallback otherwise.
std::optional<int> queryInt(const platform::url::Values& q, const std::string& key, int fallback) {
  // The fallback is for an absent key only. A key with an empty value, as in "?page=", gives
  // nullopt and so a 400.
  if (!q.Has(key)) return fallback;
  std::string v = q.Get(key);
  // Nine digits reach at most 999999999, which fits an int, so stoi below can't overflow; ten
  // digits could. Allowing digits alone also refuses signs and spaces: "-1" gives nullopt, while
  // "007" gives 7.
  if (v.empty() || v.size() > 9) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoi(v);
}

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::ManageWebhooksUseCase> manage,
                   std::shared_ptr<useCases::WebhookDeliveriesUseCase> deliveries) {
  return Handler{std::move(manage), std::move(deliveries)};
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  std::vector<domainhook::Webhook> hooks = ManageUseCase->Webhooks().List(r.Context());
  std::vector<webhookResponse> items;
  items.reserve(hooks.size());
  // Each item refers to an element of hooks, so hooks must stay unchanged until the answer is
  // written.
  for (const auto& h : hooks) items.push_back(webhookResponse{h});
  response::WriteJSON(w, 200, items);
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  webhookRequest req;
  if (!decodeStrict(r, req)) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  auto userID = pkg::claims::UserId(r);
  if (!userID) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // Enabled is passed on as an optional, so the use case decides what an unset one means. Name,
  // address and lists arrive empty when they weren't sent, and its refusal of them comes back
  // through the error table.
  domainhook::Webhook created = ManageUseCase->Create(
      r.Context(), req.Name.value_or(""), req.URL.value_or(""), req.Events.value_or(std::vector<std::string>{}),
      req.ContentTypes.value_or(std::vector<std::string>{}), req.Enabled, *userID);
  response::WriteJSON(w, 201, createdResponse{created});
}

void Handler::Get(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  domainhook::Webhook h = ManageUseCase->Webhooks().Get(r.Context(), id);
  response::WriteJSON(w, 200, webhookResponse{h});
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  webhookRequest req;
  if (!decodeStrict(r, req)) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  // The optionals are moved out of req, which must not be read afterwards. An empty list that was
  // sent reaches the use case as a set value, not as an unset one.
  domainhook::Webhook h = ManageUseCase->Update(r.Context(), id, std::move(req.Name), std::move(req.URL),
                                                std::move(req.Events), std::move(req.ContentTypes), req.Enabled);
  response::WriteJSON(w, 200, webhookResponse{h});
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  ManageUseCase->Delete(r.Context(), id);
  w.WriteHeader(204);
}

void Handler::RotateSecret(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  domainhook::Webhook h = ManageUseCase->RotateSecret(r.Context(), id);
  // The answer holds the new secret and no other field; h has to live until it is written, since
  // the struct only refers to its secret.
  response::WriteJSON(w, 200, secretResponse{h.Secret});
}

void Handler::Ping(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  std::string deliveryID = DeliveriesUseCase->Ping(r.Context(), id);
  // The 202 carries the id of the delivery, not its outcome.
  response::WriteJSON(w, 202, deliveryIDResponse{deliveryID});
}

void Handler::Deliveries(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  platform::url::Values q = r.Query();
  std::optional<int> page = queryInt(q, "page", 1);
  std::optional<int> size = queryInt(q, "size", 25);
  // The null checks come first, so the dereferences behind them are valid. Only four page sizes
  // are accepted: "?size=10" answers 400 and is not rounded, and a query without either key asks
  // for page 1 with 25 items.
  if (!page || !size || *page < 1 || (*size != 5 && *size != 25 && *size != 50 && *size != 100)) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  domainhook::DeliveryPage found = DeliveriesUseCase->List(r.Context(), id, *page, *size);
  response::WriteJSON(w, 200, deliveryPageResponse{found, *page, *size});
}

void Handler::Redeliver(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  // The delivery id of the path is handed on as text, without parsing. The answer gives the id the
  // use case returns, which need not be the one in the path.
  std::string deliveryID = DeliveriesUseCase->Redeliver(r.Context(), id, http::URLParam(r, "delivery_id"));
  response::WriteJSON(w, 202, deliveryIDResponse{deliveryID});
}

http::Router NewWebhookRouter(const WebhookRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(NewHandler(uc.ManageWebhooksUseCase, uc.WebhookDeliveriesUseCase));
  // One instance of each, in front of every route that needs it.
  http::Middleware view =
      middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, "webhooks.view"));
  http::Middleware manage = middleware::Enforce(
      uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, "webhooks.manage"));

  http::Router r;
  // The guard stands first so that it also covers what the later steps throw. The permission
  // checks are added per route behind this chain, when the token has been verified and the account
  // checked. There is no body cap here because decodeStrict sets its own.
  r.Use({response::Guard(response::Table(webhookErrors())), middleware::RequireSession, authtoken::Verifier(uc.Token),
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), authtoken::Authenticator,
         middleware::RequireCurrentToken(uc.GetUserUseCase), middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.With({view}).Get("/", http::BindMethod(h, &Handler::List));
  r.With({manage}).Post("/", http::BindMethod(h, &Handler::Create));
  r.With({view}).Get("/{id}", http::BindMethod(h, &Handler::Get));
  r.With({manage}).Patch("/{id}", http::BindMethod(h, &Handler::Update));
  r.With({manage}).Delete("/{id}", http::BindMethod(h, &Handler::Delete));
  // Guarded by manage, as are the ping and the redelivery below: holders of the view permission
  // can read webhooks and deliveries but can't obtain a secret or cause a delivery.
  r.With({manage}).Post("/{id}/secret", http::BindMethod(h, &Handler::RotateSecret));
  r.With({manage}).Post("/{id}/ping", http::BindMethod(h, &Handler::Ping));
  r.With({view}).Get("/{id}/deliveries", http::BindMethod(h, &Handler::Deliveries));
  r.With({manage}).Post("/{id}/deliveries/{delivery_id}/redeliver", http::BindMethod(h, &Handler::Redeliver));
  return r;
}

}  // namespace kestrune::api::handlers::webhook
