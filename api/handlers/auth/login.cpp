/*
 * Handles registration with its open or closed status, password sign-in, and sign-out. Register
 * and Login follow one path: decode, validate, call the use case, set the session cookie, then
 * write a message. The cookie has to precede the message because headers go out before the body.
 * Failures from the use cases and from signing travel as exceptions to writeRegistrationError or
 * writeLoginError.
 */
#include "api/handlers/auth/auth.h"
#include "api/handlers/auth/internal.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::auth {

namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace user = domain::user;

namespace {

constexpr std::string_view kRegistered = "User registered! HTTPonly jwt cookie created";
constexpr std::string_view kLoggedIn = "User logged in! HTTPonly jwt cookie created";
constexpr std::string_view kLoggedOut = "User logged out! HTTPonly jwt cookie deleted";
constexpr std::string_view kRegistrationClosed = "You are not allowed to create a user. Log in or reset database.";
constexpr std::string_view kPasswordTooLong = "The password must be 72 bytes or fewer.";
constexpr std::string_view kUsernameInvalid =
    "Username can only contain letters, numbers, dots, dashes and underscores.";
constexpr std::string_view kEmailUnavailable = "This address already has an account.";
constexpr std::string_view kRegistrationFailed = "Registration failed. Please try again later.";
// Names password and username together, so the text doesn't reveal which one was wrong.
constexpr std::string_view kWrongCredentials =
    "Access to the requested resource is forbidden due to incorrect password and/or username.";

struct RegisterCredentials {
  std::string Username;
  std::string Password;
  std::string Email;

  static constexpr std::string_view ValidationName = "RegisterCredentials";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Username", Username, "required,username");
    f.Add("Password", Password, "required,min=8,nonul");
    // Registration requires an address, under the same inviteemail rule as an email change.
    f.Add("Email", Email, "required,inviteemail");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("username", Username);
    o.Field("password", Password);
    o.Field("email", Email);
  }
};

// The account name may arrive as "identifier" or "username". Neither is required here because
// Login accepts either one and itself refuses a request with both blank.
struct LoginCredentials {
  std::string Identifier;
  std::string Username;
  std::string Password;

  static constexpr std::string_view ValidationName = "LoginCredentials";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Identifier", Identifier, "max=255");
    f.Add("Username", Username, "max=255");
    // A password under 8 is refused with the validator's answer before any account is looked up.
    f.Add("Password", Password, "required,min=8");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("identifier", Identifier);
    o.Field("username", Username);
    o.Field("password", Password);
  }
};

struct registrationStatus {
  bool Open = false;
  void WriteJSON(platform::json::Writer& w) const {
    w.BeginObject();
    w.Field("open", Open);
    w.EndObject();
  }
};

// Gives a client a stable code in the header besides the readable text, whether the validator or
// the use case refused the name.
void usernameInvalid(http::ResponseWriter& w) {
  w.Header().Set("X-Error-Code", "username_invalid");
  http::Error(w, kUsernameInvalid, 400);
}

}  // namespace

namespace detail {

// Registration and its status: the first row the error is, or wraps, wins.
void writeRegistrationError(http::ResponseWriter& w, const errors::Error& err) {
  // Tested first so that a signing failure after the account was created reads as a server error,
  // not as a failed registration.
  if (errors::Is(err, ErrSessionNotSigned)) {
    http::Error(w, response::InternalError, 500);
  } else if (errors::Is(err, user::ErrRegistrationClosed)) {
    http::Error(w, kRegistrationClosed, 403);
  } else if (errors::Is(err, user::ErrPasswordTooLong)) {
    http::Error(w, kPasswordTooLong, 400);
  } else if (errors::Is(err, user::ErrUsernameInvalid)) {
    usernameInvalid(w);
  } else if (errors::Is(err, user::ErrEmailUnavailable)) {
    http::Error(w, kEmailUnavailable, 409);
  } else {
    // The fallback also covers RegistrationStatus, which shares this table: a status that can't be
    // read answers 500 with this text.
    http::Error(w, kRegistrationFailed, 500);
  }
}

// One answer for every refusal of a sign-in, so it tells nothing about the
// accounts; only a session that cannot be signed is the server's failure.
void writeLoginError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, ErrSessionNotSigned)) {
    http::Error(w, response::InternalError, 500);
  } else {
    // Unexpected failures of the use case take this branch too, so they look like wrong
    // credentials to the client.
    http::Error(w, kWrongCredentials, 403);
  }
}

}  // namespace detail

void LoginHandler::Register(http::ResponseWriter& w, http::Request& r) const {
  RegisterCredentials creds;
  if (!pkg::decode::JSONBody(r, creds)) {
    // Picks the answer for a body that could not be read or decoded.
    pkg::decode::WriteBodyFailure(w, r);
    return;
  }
  if (auto err = validator::SharedValidator().Struct(creds)) {
    // Username rejections are split off because they carry X-Error-Code; other rule failures send
    // only the validator's text with 400.
    if (validator::IsUsernameRejection(err)) {
      usernameInvalid(w);
    } else {
      http::Error(w, err.Text(), 400);
    }
    return;
  }
  // Throws when registration is closed or the data is refused, so no cookie is set for an account
  // that wasn't created.
  user::User created = CreateUseCase->CreateUser(r.Context(), creds.Username, creds.Password, creds.Email);
  setJwtCookie(w, *Token, IsProduction, created);
  detail::writeMessage(w, kRegistered);
}

void LoginHandler::RegistrationStatus(http::ResponseWriter& w, http::Request& r) const {
  bool closed = CreateUseCase->RegistrationClosed(r.Context());
  // The status can change as accounts are created, so a cached answer could mislead the client.
  w.Header().Set("Cache-Control", "no-store");
  // The use case reports closed while the JSON reports open, hence the negation: closed true gives
  // {"open":false}.
  response::WriteJSON(w, 200, registrationStatus{!closed});
}

void LoginHandler::Login(http::ResponseWriter& w, http::Request& r) const {
  LoginCredentials creds;
  if (!pkg::decode::DecodeAndValidate(w, r, creds)) return;
  // Trimmed before the emptiness test, so an identifier of only spaces counts as missing.
  // Identifier "  " with username " ann " signs in as "ann"; when both hold text, the identifier
  // wins.
  std::string_view identifier = platform::text::TrimSpace(creds.Identifier);
  if (identifier.empty()) identifier = platform::text::TrimSpace(creds.Username);
  if (identifier.empty()) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  // The password is passed exactly as sent, without trimming, since spaces may belong to it.
  user::User u = AuthenticateUseCase->Authenticate(r.Context(), identifier, creds.Password);
  // Reached only when Authenticate returned a user; a refusal throws past it.
  setJwtCookie(w, *Token, IsProduction, u);
  detail::writeMessage(w, kLoggedIn);
}

void LoginHandler::Logout(http::ResponseWriter& w, http::Request& r) const {
  // Every answer of this route clears the cookie, even a failed revocation.
  removeJwtCookie(w, IsProduction);
  authtoken::Verdict verdict = authtoken::FromContext(r.Context());
  // Without claims there is no token to revoke, and sign-out still succeeds, so repeating it does
  // no harm. If Revoke throws, the Logout call and the message below are skipped.
  if (verdict.claims) Token->Revoke(r.Context(), *verdict.claims);
  AuthenticateUseCase->Logout(r.Context());
  detail::writeMessage(w, kLoggedOut);
}

}  // namespace kestrune::api::handlers::auth
