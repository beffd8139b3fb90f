#include "api/handlers/ownership/ownership.h"

#include "api/pkg/access/access.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::ownership {

namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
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

}  // namespace kestrune::api::handlers::ownership
