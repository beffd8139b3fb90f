#include "api/pkg/access/access.h"

#include <memory>
#include <optional>

#include "api/pkg/authtoken/authtoken.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::pkg::access {

namespace {

struct callerContextKey {
  using type = ContentCaller;
};

struct currentUserHolder {
  bool loaded = false;
  uint32_t userID = 0;
  user::User account;
  errors::Error err;
};

// The holder is shared by every copy of the request's context; only the
// request's own task uses it.
struct currentUserContextKey {
  using type = std::shared_ptr<currentUserHolder>;
};

}  // namespace

context::Context WithCaller(const context::Context& ctx, ContentCaller caller) {
  return context::WithValue<callerContextKey>(ctx, std::move(caller));
}

ContentCaller CallerOf(const http::Request& r) {
  if (const ContentCaller* c = r.Context().Value<callerContextKey>()) return *c;
  return ContentCaller{};
}

http::Request WithCurrentUser(const http::Request& r) {
  if (r.Context().Value<currentUserContextKey>()) return r;
  return r.WithContext(context::WithValue<currentUserContextKey>(r.Context(), std::make_shared<currentUserHolder>()));
}

namespace {

// The caller the verdict holds for id, if it holds one.
std::shared_ptr<const domain::access::CallerAccount> verdictCaller(const http::Request& r, uint32_t id) {
  auto caller = authtoken::FromContext(r.Context()).caller;
  if (caller && caller->UserID == id) return caller;
  return nullptr;
}

}  // namespace

user::User LoadUser(UserGetter& users, const http::Request& r, uint32_t id) {
  if (auto caller = verdictCaller(r, id)) {
    if (!caller->Account) throw user::ErrUserNotFound;
    return *caller->Account;
  }
  const auto* found = r.Context().Value<currentUserContextKey>();
  if (!found || !*found) return users.GetUser(r.Context(), id);
  currentUserHolder& holder = **found;
  if (!holder.loaded || holder.userID != id) {
    holder.account = user::User{};
    holder.err = {};
    try {
      holder.account = users.GetUser(r.Context(), id);
    } catch (const std::exception& e) {
      // Kept for the other readers of this request: they see the same
      // failure without asking again.
      holder.err = errors::From(e);
    }
    holder.userID = id;
    holder.loaded = true;
  }
  if (holder.err) throw holder.err;
  return holder.account;
}

role::GrantSet LoadGrants(PermissionChecker& permissions, const http::Request& r, const user::User& u) {
  // Only with the same account: the grants follow the role it was read with.
  auto caller = verdictCaller(r, u.ID);
  if (caller && caller->Account && caller->Account->RoleID == u.RoleID) return caller->Grants;
  return permissions.Grants(r.Context(), u);
}

void WriteMissingPermission(http::ResponseWriter& w, std::string_view key) {
  w.Header().Set("X-Missing-Permission", std::string(key));
  http::Error(w, response::MissingPermission, 403);
}

bool WriteIfMissingPermission(http::ResponseWriter& w, const errors::Error& err) {
  const auto* missing = errors::As<role::MissingPermissionError>(err);
  if (!missing) return false;
  WriteMissingPermission(w, missing->Key);
  return true;
}

}  // namespace kestrune::api::pkg::access
