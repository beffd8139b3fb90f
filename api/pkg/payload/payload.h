#pragma once
// Short JSON forms of roles shared by several answers.
#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace kestrune::api::pkg::payload {

// A role as user rows, invitations and access views name it.
struct RoleRef {
  uint32_t ID = 0;
  std::string Name;
  bool BuiltIn = false;
  bool Locked = false;
  // id, name, built_in, locked.
  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const RoleRef&, const RoleRef&) = default;
};

// Who last set a user's role.
struct RoleAssigner {
  uint32_t ID = 0;
  std::string Name;
  // id, name.
  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const RoleAssigner&, const RoleAssigner&) = default;
};

}  // namespace kestrune::api::pkg::payload
