/*
 * Hands ownership of the site to another user on a confirmed request. The body is decoded and
 * validated first, then the use case gets the caller, the target user and the typed email, and its
 * result is written as JSON. Handler::Transfer runs these steps inside its own guard, which looks
 * errors up in the table of transferErrors.
 */
#include "api/handlers/ownership/ownership.h"

#include "api/pkg/access/access.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::ownership {

namespace response = pkg::response;
namespace validator = pkg::validator;
namespace user = domain::user;

namespace {

struct TransferRequest {
  // 0 and the empty string are what omitted members leave behind for the "required" rules to
  // judge.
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

// The first row the error is, or wraps, wins.
const std::vector<response::ErrorAnswer>& transferErrors() {
  // Built on the first call and unchanged after it, so the returned reference stays valid until
  // the program ends.
  static const std::vector<response::ErrorAnswer> rows = {
      {user::ErrInvalidOwnershipTransfer, 400, "invalid_transfer"},
      {user::ErrConfirmationEmailMismatch, 400, "confirmation_mismatch"},
      {user::ErrUserRoleChanged, 409, "user_role_changed"},
  };
  return rows;
}

void transferOwnership(useCases::TransferOwnershipUseCase& uc, http::ResponseWriter& w, http::Request& r) {
  TransferRequest req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  useCases::OwnershipTransfer result = uc.Transfer(r.Context(), pkg::access::CallerOf(r), req.UserID, req.ConfirmEmail);
  // Has to be set before the body is written, because headers go out ahead of it.
  w.Header().Set("Cache-Control", "no-store");
  response::WriteJSONOrInternalError(w, 200, result);
}

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::TransferOwnershipUseCase> transfer) {
  return Handler{std::move(transfer)};
}

void Handler::Transfer(http::ResponseWriter& w, http::Request& r) const {
  // The route is served by the site router, whose table is not this one: it
  // answers its own failures.
  response::Guarded(response::Table(transferErrors()), [this](http::ResponseWriter& out, http::Request& req) {
    // Capturing this is sound because the guarded function is called in the same statement and not
    // kept.
    transferOwnership(*TransferUseCase, out, req);
  })(w, r);
}

}  // namespace kestrune::api::handlers::ownership
