/*
 * Copies chosen fields of a stored user and writes them as one JSON object; a new field needs both
 * FromUser and WriteJSON to reach an answer.
 */
#include "api/pkg/publicuser/publicuser.h"

namespace kestrune::api::pkg::publicuser {

void PublicUser::WriteJSON(platform::json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("username", Username);
  w.Field("email", Email);
  w.Field("is_verified", IsVerified);
  w.Field("created_at", CreatedAt);
  w.Field("updated_at", UpdatedAt);
  w.Field("display_name", DisplayName);
  w.EndObject();
}

PublicUser FromUser(const domain::user::User& u) {
  // Positional: the values must follow the declaration order of PublicUser's members.
  return PublicUser{u.ID, u.Username, u.Email, u.IsVerified, u.CreatedAt, u.UpdatedAt, u.DisplayName};
}

}  // namespace kestrune::api::pkg::publicuser
