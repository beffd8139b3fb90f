/*
 * Describes the signed-in account in one JSON object: its public fields, any pending email
 * address, its author profile and its access rights. Me gathers these from three use cases into a
 * meResponse, which then writes itself. Missing optional parts appear as null instead of being
 * left out, so the object keeps the same keys.
 */
#include "api/handlers/auth/auth.h"
#include "api/handlers/auth/internal.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/payload/payload.h"
#include "api/pkg/publicuser/publicuser.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::auth {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace user = domain::user;
namespace role = domain::role;

namespace {

struct meAccess {
  pkg::payload::RoleRef Role;
  std::vector<role::Grant> Permissions;
  std::optional<pkg::payload::RoleAssigner> RoleAssignedBy;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("role", Role);
    w.Field("permissions", Permissions);
    w.Field("role_assigned_by", RoleAssignedBy);
    w.EndObject();
  }
};

// The author's byline and its article count.
struct meAuthor {
  // Borrowed, not copied: the author must outlive this object, which holds since meResponse uses
  // it as a temporary within one statement.
  const domain::author::Author& Author;

  void WriteJSON(json::Writer& w) const {
    // Extends the byline's own JSON instead of listing its fields again. A byline of {"id":7}
    // loses its closing brace and, with 3 articles, becomes {"id":7,"article_count":3}. This needs
    // a byline that marshals to an object with at least one member; an empty one would leave a
    // stray comma.
    std::string byline = json::Marshal(Author.Byline());
    byline.pop_back();
    w.Raw(byline + ",\"article_count\":" + std::to_string(Author.ArticleCount) + "}");
  }
};

struct meResponse {
  pkg::publicuser::PublicUser Account;
  std::optional<std::string> PendingEmail;
  std::optional<domain::author::Author> Author;
  std::optional<meAccess> Access;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", Account.ID);
    w.Field("username", Account.Username);
    w.Field("email", Account.Email);
    w.Field("is_verified", Account.IsVerified);
    w.Field("created_at", Account.CreatedAt);
    w.Field("updated_at", Account.UpdatedAt);
    w.Field("display_name", Account.DisplayName);
    w.Field("pending_email", PendingEmail);
    // The key is written alone because the value comes from meAuthor or an explicit null, and one
    // of them must follow.
    w.Key("author");
    if (Author) {
      meAuthor{*Author}.WriteJSON(w);
    } else {
      w.Null();
    }
    w.Field("access", Access);
    w.EndObject();
  }
};

}  // namespace

namespace detail {

const std::vector<response::ErrorAnswer>& meErrors() {
  // A valid session whose account no longer exists is answered like no session, so the client
  // signs in again.
  static const std::vector<response::ErrorAnswer> rows = {
      {user::ErrUserNotFound, 401, response::LoginRequired},
  };
  return rows;
}

}  // namespace detail

void MeHandler::Me(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // Throws when the user can't be loaded, which ends the request before any part of the answer is
  // written.
  user::User u = pkg::access::LoadUser(*GetUseCase, r, *id);
  meResponse out;
  out.Account = pkg::publicuser::FromUser(u);
  // The domain marks no pending change with an empty string; leaving the optional unset turns that
  // into null.
  if (!u.PendingEmail.empty()) out.PendingEmail = u.PendingEmail;
  out.Author = GetAuthorUseCase->Get(r.Context(), u.ID);
  try {
    useCases::MyAccess access = GetAccessUseCase->Get(r.Context(), u);
    meAccess a;
    // Only these four role fields reach the client.
    a.Role = pkg::payload::RoleRef{access.Role.ID, access.Role.Name, access.Role.BuiltIn, access.Role.Locked};
    a.Permissions = std::move(access.Grants);
    // Stays null when no assigner is recorded for the role.
    if (access.AssignedBy)
      a.RoleAssignedBy = pkg::payload::RoleAssigner{access.AssignedBy->ID, access.AssignedBy->Name};
    out.Access = std::move(a);
  } catch (const errors::Error& err) {
    // An account without a role has no access to show: the answer says so
    // with null.
    if (!errors::Is(err, role::ErrRoleNotFound)) throw;
  }
  // The answer is personal and changes with roles and email, so it must not be cached.
  w.Header().Set("Cache-Control", "no-store");
  response::WriteJSONOrInternalError(w, 200, out);
}

}  // namespace kestrune::api::handlers::auth
