/*
 * Lets an invited person look up the invitation's email address and then accept it with a username
 * and password. Neither route asks for a session, because the invitation code is what identifies
 * the caller. Acceptance creates the account and signs it in at once by setting the session
 * cookie. Use case failures leave the handlers as exceptions, and writeInviteError turns them into
 * plain-text answers.
 */
#include "api/handlers/auth/internal.h"
#include "api/handlers/auth/recovery.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::auth {

namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace user = domain::user;
namespace invite = domain::invite;

namespace {

constexpr std::string_view kInviteAccepted = "Invite accepted! HTTPonly jwt cookie created";
constexpr std::string_view kInviteInvalid = "This invite link doesn't work.";
constexpr std::string_view kInviteExpired = "This invite has expired.";
constexpr std::string_view kUsernameTaken = "That username is taken. Try another.";
constexpr std::string_view kEmailHasAccount = "This address already has an account.";
constexpr std::string_view kUsernameInvalid =
    "Username can only contain letters, numbers, dots, dashes and underscores.";
constexpr std::string_view kPasswordTooLong = "The password must be 72 bytes or fewer.";

struct AcceptInviteRequest {
  std::string Code;
  std::string Username;
  std::string Password;

  static constexpr std::string_view ValidationName = "AcceptInviteRequest";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Code", Code, "required");
    f.Add("Username", Username, "required,username");
    // Only the lower bound and the nonul rule are checked here; a password that is too long comes
    // back from the use case as ErrPasswordTooLong.
    f.Add("Password", Password, "required,min=8,nonul");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("code", Code);
    o.Field("username", Username);
    o.Field("password", Password);
  }
};

struct inviteEmailResponse {
  std::string Email;
  void WriteJSON(platform::json::Writer& w) const {
    w.BeginObject();
    w.Field("email", Email);
    w.EndObject();
  }
};

// Shared by the validator's rejection and the use case's ErrUsernameInvalid, so a client sees the
// same code and text from either. The header must be set before http::Error sends the answer.
void usernameInvalid(http::ResponseWriter& w) {
  w.Header().Set("X-Error-Code", "username_invalid");
  http::Error(w, kUsernameInvalid, 400);
}

}  // namespace

namespace detail {

// The invitation's read and its acceptance, in this order.
void writeInviteError(http::ResponseWriter& w, const errors::Error& err) {
  // An unusable invitation gets 404 and an expired one 410, which lets a client tell the two
  // apart.
  if (errors::Is(err, invite::ErrInviteInvalid)) {
    http::Error(w, kInviteInvalid, 404);
  } else if (errors::Is(err, invite::ErrInviteExpired)) {
    http::Error(w, kInviteExpired, 410);
  } else if (errors::Is(err, user::ErrUsernameTaken)) {
    http::Error(w, kUsernameTaken, 409);
  } else if (errors::Is(err, invite::ErrEmailHasAccount)) {
    http::Error(w, kEmailHasAccount, 409);
  } else if (errors::Is(err, user::ErrUsernameInvalid)) {
    usernameInvalid(w);
  } else if (errors::Is(err, user::ErrPasswordTooLong)) {
    http::Error(w, kPasswordTooLong, 400);
  } else {
    // Anything not listed, including ErrSessionNotSigned from setJwtCookie, ends here as a 500
    // without its details.
    http::Error(w, response::InternalError, 500);
  }
}

}  // namespace detail

void AcceptInviteHandler::GetInvite(http::ResponseWriter& w, http::Request& r) const {
  // The code comes from the query parameter "c"; the use case throws for an invitation it refuses,
  // so the lines below see only an accepted one.
  invite::Invite inv = GetInviteUseCase->GetInvite(r.Context(), r.Query().Get("c"));
  // Keeps the invited address out of browser and proxy caches.
  w.Header().Set("Cache-Control", "no-store");
  response::WriteJSONOrInternalError(w, 200, inviteEmailResponse{inv.Email});
}

void AcceptInviteHandler::AcceptInvite(http::ResponseWriter& w, http::Request& r) const {
  AcceptInviteRequest req;
  if (!pkg::decode::JSONBody(r, req)) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  if (auto err = validator::SharedValidator().Struct(req)) {
    // A bad username gets its own coded answer; other rule failures send the validator's text.
    if (validator::IsUsernameRejection(err)) {
      usernameInvalid(w);
    } else {
      http::Error(w, err.Text(), 400);
    }
    return;
  }
  user::User created = AcceptInviteUseCase->AcceptInvite(r.Context(), req.Code, req.Username, req.Password);
  // Needs the created user's ID and token version, and must come before the message because a
  // cookie travels in the headers. If signing throws here, the account already exists.
  setJwtCookie(w, *Token, IsProduction, created);
  detail::writeMessage(w, kInviteAccepted);
}

}  // namespace kestrune::api::handlers::auth
