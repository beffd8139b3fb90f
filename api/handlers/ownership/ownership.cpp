#include "api/handlers/ownership/ownership.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::ownership {

namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace user = domain::user;

namespace {

struct TransferRequest {
  uint32_t UserID = 0;
  std::string ConfirmEmail;

  static constexpr std::string_view ValidationName = "TransferRequest";
  void ValidationFields(validator::Fields& f) const {
    f.Add("UserID", UserID, "required");
    f.Add("ConfirmEmail", ConfirmEmail, "required");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("user_id", UserID);
    o.Field("confirm_email", ConfirmEmail);
  }
};

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::TransferOwnershipUseCase> transfer) {
  return Handler{std::move(transfer)};
}

void Handler::Transfer(http::ResponseWriter& w, http::Request& r) const {
  TransferRequest req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  useCases::OwnershipTransfer result;
  try {
    result = TransferUseCase->Transfer(r.Context(), pkg::access::CallerOf(r), req.UserID, req.ConfirmEmail);
  } catch (...) {
    errors::Error err = errors::FromCurrentException();
    if (errors::Is(err, user::ErrInvalidOwnershipTransfer)) {
      http::Error(w, "invalid_transfer", 400);
    } else if (errors::Is(err, user::ErrConfirmationEmailMismatch)) {
      http::Error(w, "confirmation_mismatch", 400);
    } else if (errors::Is(err, user::ErrUserRoleChanged)) {
      http::Error(w, "user_role_changed", 409);
    } else {
      http::Error(w, response::InternalError, 500);
    }
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  response::WriteJSONOrInternalError(w, 200, result);
}

void RegisterRoutes(http::Router& site, const OwnershipRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(NewHandler(uc.TransferOwnershipUseCase));
  auto verifier = authtoken::Verifier(uc.Token);
  site.With({middleware::RequireSession, verifier, middleware::AuditContext(uc.GetUserUseCase, trustedProxies),
             middleware::RequireSignedIn, authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
             middleware::RequireVerifiedUser(uc.GetUserUseCase),
             middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase,
                                                                                  "system.transfer_ownership"))})
      .Post("/transfer-ownership", http::BindMethod(h, &Handler::Transfer));
}

}  // namespace kestrune::api::handlers::ownership
