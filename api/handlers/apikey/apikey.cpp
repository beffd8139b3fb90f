#include "api/handlers/apikey/apikey.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "platform/text/text.h"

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
  void ValidationFields(validator::Fields& f) const { f.Add("Name", Name, "required,max=60"); }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("name", Name);
    o.Field("expires_at", ExpiresAt);
  }
};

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
    if (Entry.ListsCreator) w.Field("created_by_name", Entry.CreatorName);
    w.EndObject();
  }
};

void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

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
  useCases::CreatedAPIKey created;
  try {
    created = CreateUseCase->CreateAPIKey(r.Context(), *id, req.Name, req.ExpiresAt);
  } catch (...) {
    auto err = errors::FromCurrentException();
    if (errors::Is(err, domainkey::ErrAPIKeyExpiryNotInFuture)) {
      http::Error(w, kExpiryNotInFuture, 400);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return;
  }
  noStore(w);
  response::WriteJSON(w, 201, createdKeyResponse{created.Key, created.Plain});
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  std::vector<useCases::APIKeyEntry> entries;
  try {
    entries = ListUseCase->ListAPIKeys(r.Context(), *id, pkg::access::CallerOf(r).Grants);
  } catch (...) {
    auto err = errors::FromCurrentException();
    if (pkg::access::WriteIfMissingPermission(w, err)) return;
    if (errors::Is(err, domain::user::ErrUserNotFound)) {
      http::Error(w, response::LoginRequired, 401);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return;
  }
  std::vector<keyListItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(keyListItem{e});
  noStore(w);
  response::WriteJSON(w, 200, items);
}

void Handler::Revoke(http::ResponseWriter& w, http::Request& r) const {
  uint32_t keyID = 0;
  try {
    keyID = static_cast<uint32_t>(platform::text::ParseUint(http::URLParam(r, "id"), 10, 32));
  } catch (...) {
    http::Error(w, response::BadID, 400);
    return;
  }
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  try {
    RevokeUseCase->RevokeAPIKey(r.Context(), *id, keyID, pkg::access::CallerOf(r).Grants);
  } catch (...) {
    auto err = errors::FromCurrentException();
    if (pkg::access::WriteIfMissingPermission(w, err)) return;
    if (errors::Is(err, domainkey::ErrAPIKeyNotFound)) {
      http::Error(w, kKeyNotFound, 404);
    } else if (errors::Is(err, domain::user::ErrUserNotFound)) {
      http::Error(w, response::LoginRequired, 401);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return;
  }
  w.WriteHeader(204);
}

http::Router NewAPIKeyRouter(const APIKeyRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(
      NewHandler(uc.CreateAPIKeyUseCase, uc.ListAPIKeysUseCase, uc.RevokeAPIKeyUseCase));
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };

  http::Router r;
  r.Use({middleware::RequireSession, authtoken::Verifier(uc.Token),
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), authtoken::Authenticator,
         middleware::RequireCurrentToken(uc.GetUserUseCase), middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.With({require("apikeys.create")}).Post("/", http::BindMethod(h, &Handler::Create));
  r.With({require("apikeys.view")}).Get("/", http::BindMethod(h, &Handler::List));
  r.With({require("apikeys.revoke")}).Delete("/{id}", http::BindMethod(h, &Handler::Revoke));
  return r;
}

}  // namespace kestrune::api::handlers::apikey
