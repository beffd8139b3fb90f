#pragma once
// Answers shared by the handlers of this folder.
#include <string_view>
#include <vector>

#include "api/pkg/response/errortable.h"
#include "api/pkg/response/response.h"
#include "internal/infrastructure/useCases/userUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace kestrune::api::handlers::user::detail {

// Answers with Cache-Control "no-store": the rows carry personal data.
template <typename T>
void writeNoStoreJSON(platform::http::ResponseWriter& w, int status, const T& value) {
  w.Header().Set("Cache-Control", "no-store");
  pkg::response::WriteJSONOrInternalError(w, status, value);
}

// The refusals by the role rules that invitations, role changes and
// removals share; false when err is none of them and nothing was written.
bool writeRoleRefusal(platform::http::ResponseWriter& w, const platform::errors::Error& err);

// The answers of the routes' failures, each route's table in its order; the
// router puts each route under the guard of its own.
const std::vector<pkg::response::ErrorAnswer>& profileErrors();
const std::vector<pkg::response::ErrorAnswer>& lookupErrors();
void writeCreateInviteError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
void writeManageInviteError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
// A role change and a removal are refused alike: both move a user off their
// role.
void writeRoleChangeError(platform::http::ResponseWriter& w, const platform::errors::Error& err);
const std::vector<pkg::response::ErrorAnswer>& exportErrors();
void writeDeleteAccountError(platform::http::ResponseWriter& w, const platform::errors::Error& err);

// A directory row of an account ("user") or an invitation ("invite").
struct listItem {
  const infrastructure::useCases::DirectoryEntry& Entry;
  void WriteJSON(platform::json::Writer& w) const;
};

}  // namespace kestrune::api::handlers::user::detail
