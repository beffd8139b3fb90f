/*
 * Writes roles as JSON objects one field at a time; the order of the calls is the order of the
 * keys in the answer.
 */
#include "api/pkg/payload/payload.h"

namespace kestrune::api::pkg::payload {

void RoleRef::WriteJSON(platform::json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("built_in", BuiltIn);
  w.Field("locked", Locked);
  w.EndObject();
}

void RoleAssigner::WriteJSON(platform::json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.EndObject();
}

}  // namespace kestrune::api::pkg::payload
