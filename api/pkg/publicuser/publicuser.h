#pragma once
// A user as answers show it: never a hash or a code.
#include <cstdint>
#include <string>

#include "internal/domain/user/user.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::pkg::publicuser {

struct PublicUser {
  uint32_t ID = 0;
  std::string Username;
  std::string Email;
  bool IsVerified = false;
  platform::timeutil::Time CreatedAt;
  platform::timeutil::Time UpdatedAt;
  std::string DisplayName;

  // id, username, email, is_verified, created_at, updated_at, display_name.
  void WriteJSON(platform::json::Writer& w) const;
};

PublicUser FromUser(const domain::user::User& u);

}  // namespace kestrune::api::pkg::publicuser
