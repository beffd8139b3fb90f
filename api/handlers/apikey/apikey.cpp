/*
 * Serves the creation, listing and revocation of API keys over HTTP. A request passes the router's
 * shared middleware, then its route's permission check, then a handler that takes the user id from
 * the claims, calls one use case and writes JSON or a bare 204. Handlers do not catch a use case's
 * failure; it leaves them for a guard, which turns it into a status and text through an error
 * table. Creation has its own table and guard, while everything else falls to the router's.
 */
#include "api/handlers/apikey/apikey.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::apikey {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace domainkey = domain::apikey;

namespace {

constexpr std::string_view kExpiryNotInFuture = "The expiry must be a date in the future.";
constexpr std::string_view kKeyNotFound = "API key not found";

struct CreateAPIKeyRequest {
  std::string Name;
  std::optional<timeutil::Time> ExpiresAt;

  static constexpr std::string_view ValidationName = "CreateAPIKeyRequest";
  // Only the name is checked here: 60 characters pass, 61 fail on max. An expiry that is not in
  // the future is refused by the use case and answered through createErrors.
  void ValidationFields(validator::Fields& f) const { f.Add("Name", Name, "required,max=60"); }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("name", Name);
    o.Field("expires_at", ExpiresAt);
  }
};

// Holds references, so it must be written while the created key is still alive. This is the one
// answer with the full key; the list carries just the prefix.
struct createdKeyResponse {
  const domainkey::APIKey& Key;
  const std::string& Plain;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", Key.ID);
    w.Field("name", Key.Name);
    w.Field("prefix", Key.Prefix);
    w.Field("key", Plain);
    w.Field("created_at", Key.CreatedAt);
    w.Field("expires_at", Key.ExpiresAt);
    w.EndObject();
  }
};

struct keyListItem {
  const useCases::APIKeyEntry& Entry;
  void WriteJSON(json::Writer& w) const {
    const domainkey::APIKey& k = Entry.Key;
    w.BeginObject();
    w.Field("id", k.ID);
    w.Field("user_id", k.UserID);
    w.Field("name", k.Name);
    w.Field("prefix", k.Prefix);
    w.Field("status", Entry.Status);
    w.Field("created_at", k.CreatedAt);
    w.Field("last_used_at", k.LastUsedAt);
    w.Field("expires_at", k.ExpiresAt);
    w.Field("revoked_at", k.RevokedAt);
    // Without the creator listing the field is absent, not null, so clients can tell the two
    // apart.
    if (Entry.ListsCreator) w.Field("created_by_name", Entry.CreatorName);
    w.EndObject();
  }
};

// Must run before the body is written, since headers go out ahead of it.
void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// Creation's own table: its one refusal, else 500.
const std::vector<response::ErrorAnswer>& createErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domainkey::ErrAPIKeyExpiryNotInFuture, 400, kExpiryNotInFuture},
  };
  return rows;
}

// The table of listing and revocation, after a missing permission; the first
// row the error is, or wraps, wins.
const std::vector<response::ErrorAnswer>& keyErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domainkey::ErrAPIKeyNotFound, 404, kKeyNotFound},
      {domain::user::ErrUserNotFound, 401, response::LoginRequired},
  };
  return rows;
}

// Writes exactly one answer: the permission check returns true once it has answered, and an error
// in no row becomes a 500 with a fixed text that shows nothing of err.
void writeKeyError(http::ResponseWriter& w, const errors::Error& err) {
  if (pkg::access::WriteIfMissingPermission(w, err)) return;
  if (!response::WriteFirstMatch(w, err, keyErrors())) http::Error(w, response::InternalError, 500);
}

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::CreateAPIKeyUseCase> create,
                   std::shared_ptr<useCases::ListAPIKeysUseCase> list,
                   std::shared_ptr<useCases::RevokeAPIKeyUseCase> revoke) {
  return Handler{std::move(create), std::move(list), std::move(revoke)};
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  CreateAPIKeyRequest req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // Called before any header is set, so a refusal leaves the response untouched for the guard to
  // answer.
  useCases::CreatedAPIKey created = CreateUseCase->CreateAPIKey(r.Context(), *id, req.Name, req.ExpiresAt);
  noStore(w);
  response::WriteJSON(w, 201, createdKeyResponse{created.Key, created.Plain});
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  std::vector<useCases::APIKeyEntry> entries =
      ListUseCase->ListAPIKeys(r.Context(), *id, pkg::access::CallerOf(r).Grants);
  // Each item refers into entries, which must neither change nor go away until the JSON is
  // written.
  std::vector<keyListItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(keyListItem{e});
  noStore(w);
  response::WriteJSON(w, 200, items);
}

void Handler::Revoke(http::ResponseWriter& w, http::Request& r) const {
  uint32_t keyID = response::IDParam(r);
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The grants set whose keys may be revoked. With scope own, another person's key is answered
  // 404, just like an unknown id.
  RevokeUseCase->RevokeAPIKey(r.Context(), *id, keyID, pkg::access::CallerOf(r).Grants);
  w.WriteHeader(204);
}

http::Router NewAPIKeyRouter(const APIKeyRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(
      NewHandler(uc.CreateAPIKeyUseCase, uc.ListAPIKeysUseCase, uc.RevokeAPIKeyUseCase));
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };

  http::Router r;
  // Order matters: the guard comes first so that it covers failures in all that follows, and the
  // session check precedes token work so that an API key gets 403. The chain also runs for unknown
  // paths, so an anonymous caller gets 401 there.
  r.Use({response::Guard(writeKeyError), middleware::RequireSession, authtoken::Verifier(uc.Token),
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), authtoken::Authenticator,
         middleware::RequireCurrentToken(uc.GetUserUseCase), middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  // The inner guard covers the handler alone; a missing permission arises outside it and reaches
  // writeKeyError.
  r.With({require("apikeys.create")})
      .Post("/", response::Guarded(response::Table(createErrors()), http::BindMethod(h, &Handler::Create)));
  r.With({require("apikeys.view")}).Get("/", http::BindMethod(h, &Handler::List));
  r.With({require("apikeys.revoke")}).Delete("/{id}", http::BindMethod(h, &Handler::Revoke));
  return r;
}

}  // namespace kestrune::api::handlers::apikey
