/*
 * Serves passkey registration, sign-in and management over JSON. Registration and sign-in each
 * take two requests: the first returns a challenge ID with options, and the second sends that ID
 * back with the credential made for it. Management routes and registration need a signed-in user,
 * whereas the sign-in pair does not. Handlers check the body first, then the session, then call
 * one use case; its exceptions are answered by the error writers in detail.
 */
#include "api/handlers/auth/passkey.h"

#include "api/handlers/auth/auth.h"
#include "api/handlers/auth/internal.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "platform/json/strict.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::auth {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace passkey = domain::passkey;
namespace user = domain::user;
using infrastructure::useCases::PasskeyChallenge;

namespace {

constexpr std::string_view kLoggedIn = "User logged in! HTTPonly jwt cookie created";

// The password is asked for again although the caller has a session, so an open session alone
// can't add a passkey.
struct BeginPasskeyRegistrationRequest {
  std::string CurrentPassword;
  static constexpr std::string_view ValidationName = "BeginPasskeyRegistrationRequest";
  void ValidationFields(validator::Fields& f) const { f.Add("CurrentPassword", CurrentPassword, "required"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("current_password", CurrentPassword); }
};

struct FinishPasskeyRegistrationRequest {
  std::string ChallengeID;
  // Optional so that an absent name can be told from an empty one: only the absent one gets the
  // default in FinishRegistration.
  std::optional<std::string> Name;
  std::optional<std::string> Credential;
  static constexpr std::string_view ValidationName = "FinishPasskeyRegistrationRequest";
  void ValidationFields(validator::Fields& f) const {
    f.Add("ChallengeID", ChallengeID, "required");
    // Being required is what makes the later *req.Credential valid, since an absent credential is
    // refused before the handler reads it.
    f.Add("Credential", Credential, "required");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("challenge_id", ChallengeID);
    o.Field("name", Name);
    // Taken as raw JSON, because the use case receives the whole credential as text and does the
    // parsing itself.
    o.RawField("credential", Credential);
  }
};

struct FinishPasskeyLoginRequest {
  std::string ChallengeID;
  std::optional<std::string> Credential;
  static constexpr std::string_view ValidationName = "FinishPasskeyLoginRequest";
  void ValidationFields(validator::Fields& f) const {
    f.Add("ChallengeID", ChallengeID, "required");
    f.Add("Credential", Credential, "required");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("challenge_id", ChallengeID);
    o.RawField("credential", Credential);
  }
};

struct RenamePasskeyRequest {
  std::string Name;
  static constexpr std::string_view ValidationName = "RenamePasskeyRequest";
  // No rule here: an unsuitable name is left to the rename use case, whose ErrInvalidPasskeyName
  // gives the client a coded 400 instead of the validator's text.
  void ValidationFields(validator::Fields&) const {}
  void ReadJSON(pkg::decode::Object& o) { o.Field("name", Name); }
};

struct DeletePasskeyRequest {
  std::string CurrentPassword;
  static constexpr std::string_view ValidationName = "DeletePasskeyRequest";
  void ValidationFields(validator::Fields& f) const { f.Add("CurrentPassword", CurrentPassword, "required"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("current_password", CurrentPassword); }
};

struct passkeyChallengeResponse {
  // A reference, so the challenge must stay alive until the JSON is written; the handlers keep it
  // in a local variable.
  const PasskeyChallenge& c;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("challenge_id", c.ChallengeID);
    w.Key("options");
    // Options already holds JSON, so it is inserted as it stands. Writing it as a field would
    // quote it into a string.
    w.Raw(c.Options);
    w.EndObject();
  }
};

// The body decoded and validated, read up to the cap; false when an answer
// has been written.
template <typename T>
bool decodeAndValidate(http::ResponseWriter& w, http::Request& r, T& record) {
  // The cap has to be set before the body is read, or it would not limit this read.
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  if (!pkg::decode::JSONBody(r, record)) {
    pkg::decode::WriteBodyFailure(w, r);
    return false;
  }
  if (auto err = validator::SharedValidator().Struct(record)) {
    http::Error(w, err.Text(), 400);
    return false;
  }
  return true;
}

// On an empty result the 401 is already written, so callers just return.
std::optional<uint32_t> signedInUser(http::ResponseWriter& w, const http::Request& r) {
  auto id = pkg::claims::UserId(r);
  if (!id) http::Error(w, response::LoginRequired, 401);
  return id;
}

// Sends the code both as header and as body, so a client can read either. The header comes first
// because http::Error sends the answer.
void writePasskeyCode(http::ResponseWriter& w, std::string_view code, int status) {
  w.Header().Set("X-Error-Code", std::string(code));
  http::Error(w, code, status);
}

}  // namespace

namespace detail {

void writePasskeyError(http::ResponseWriter& w, const errors::Error& err) {
  // The session names an account that is gone, so this is answered as not signed in, without a
  // passkey code.
  if (errors::Is(err, user::ErrUserNotFound)) {
    http::Error(w, response::LoginRequired, 401);
  } else if (errors::Is(err, user::ErrWrongPassword)) {
    writePasskeyCode(w, "wrong_password", 403);
  } else if (errors::Is(err, passkey::ErrInvalidPasskeyName)) {
    writePasskeyCode(w, "invalid_passkey_name", 400);
  } else if (errors::Is(err, passkey::ErrPasskeyNotFound)) {
    writePasskeyCode(w, "passkey_not_found", 404);
  } else if (errors::Is(err, passkey::ErrPasskeyAlreadyRegistered)) {
    writePasskeyCode(w, "passkey_already_registered", 409);
  } else {
    // Unlisted failures give a plain 500 with no X-Error-Code, which lets a client tell them from
    // coded refusals.
    http::Error(w, response::InternalError, 500);
  }
}

// A registration's refused credential, ahead of the passkey table.
void writePasskeyRegistrationError(http::ResponseWriter& w, const errors::Error& err) {
  // Must be tested here, since the shared table has no row for ErrInvalidPasskey and would answer
  // 500.
  if (errors::Is(err, passkey::ErrInvalidPasskey)) {
    writePasskeyCode(w, "invalid_passkey_registration", 400);
  } else {
    writePasskeyError(w, err);
  }
}

// One answer for every refusal of a sign-in; the activity log tells them
// apart. A session that cannot be signed is the server's failure.
void writePasskeyLoginError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, ErrSessionNotSigned)) {
    http::Error(w, response::InternalError, 500);
  } else if (errors::Is(err, passkey::ErrInvalidPasskey)) {
    // The same error is a 400 during registration but a 401 here, where the credential is the
    // caller's proof of identity.
    writePasskeyCode(w, "invalid_passkey", 401);
  } else {
    writePasskeyError(w, err);
  }
}

}  // namespace detail

void PasskeyHandler::BeginRegistration(http::ResponseWriter& w, http::Request& r) const {
  BeginPasskeyRegistrationRequest req;
  // The body is checked before the session, so a malformed request without a session gets the
  // body's error, not 401.
  if (!decodeAndValidate(w, r, req)) return;
  auto id = signedInUser(w, r);
  if (!id) return;
  // Throws on a wrong password, so no challenge is sent to the client in that case.
  PasskeyChallenge c = BeginRegistrationUseCase->Begin(r.Context(), *id, req.CurrentPassword);
  response::WriteJSONOrInternalError(w, 200, passkeyChallengeResponse{c});
}

void PasskeyHandler::FinishRegistration(http::ResponseWriter& w, http::Request& r) const {
  FinishPasskeyRegistrationRequest req;
  if (!decodeAndValidate(w, r, req)) return;
  auto id = signedInUser(w, r);
  if (!id) return;
  // A missing name becomes the default, while an empty string that was sent is passed on for the
  // use case to judge.
  std::string name = req.Name.value_or(std::string(infrastructure::useCases::kDefaultPasskeyName));
  // The user ID comes from the session and not from the body, so a caller can't register a passkey
  // for someone else.
  passkey::Passkey p = FinishRegistrationUseCase->Finish(r.Context(), *id, req.ChallengeID, name, *req.Credential);
  response::WriteJSONOrInternalError(w, 201, p);
}

void PasskeyHandler::BeginLogin(http::ResponseWriter& w, http::Request& r) const {
  // No body, or any JSON object (ignored).
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  std::string body;
  try {
    // Reading can throw, for instance past the cap, and must be caught here because this route
    // doesn't go through decodeAndValidate.
    body = r.ReadAll();
  } catch (const std::exception&) {
    pkg::decode::WriteBodyFailure(w, r);
    return;
  }
  // An empty or blank body skips the check and is accepted.
  if (!platform::text::TrimSpace(body).empty()) {
    // Starts as false so that a parse failure and a value of another type share one refusal: {}
    // passes, while [] and abc both get 400.
    bool object = false;
    try {
      object = json::ParseStrict(body, /*first_value_only=*/true).IsObject();
    } catch (const std::exception&) {
      // Not JSON: refused below like any body that is not an object.
    }
    if (!object) {
      http::Error(w, response::BadBody, 400);
      return;
    }
  }
  // Takes no user, as the account is only known once FinishLogin has checked the credential.
  PasskeyChallenge c = BeginLoginUseCase->Begin(r.Context());
  response::WriteJSONOrInternalError(w, 200, passkeyChallengeResponse{c});
}

void PasskeyHandler::FinishLogin(http::ResponseWriter& w, http::Request& r) const {
  FinishPasskeyLoginRequest req;
  if (!decodeAndValidate(w, r, req)) return;
  // The account comes from the verified credential, since the request names no user. A refusal
  // throws, so the cookie below is set only for a user the use case returned.
  user::User u = FinishLoginUseCase->Finish(r.Context(), req.ChallengeID, *req.Credential);
  setJwtCookie(w, *Token, IsProduction, u);
  detail::writeMessage(w, kLoggedIn);
}

void PasskeyHandler::List(http::ResponseWriter& w, http::Request& r) const {
  auto id = signedInUser(w, r);
  if (!id) return;
  // A user without passkeys gets an answer of 200, not an error.
  std::vector<passkey::Passkey> list = ListUseCase->ListByUser(r.Context(), *id);
  response::WriteJSONOrInternalError(w, 200, list);
}

void PasskeyHandler::Rename(http::ResponseWriter& w, http::Request& r) const {
  // The path's ID is read before the body, so a bad ID ends the request first.
  uint32_t passkeyID = response::IDParam(r);
  RenamePasskeyRequest req;
  if (!decodeAndValidate(w, r, req)) return;
  auto id = signedInUser(w, r);
  if (!id) return;
  // Both IDs are passed so that the use case can tie the passkey to its owner; ErrPasskeyNotFound
  // becomes a coded 404.
  passkey::Passkey p = RenameUseCase->Rename(r.Context(), *id, passkeyID, req.Name);
  response::WriteJSONOrInternalError(w, 200, p);
}

void PasskeyHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
  uint32_t passkeyID = response::IDParam(r);
  DeletePasskeyRequest req;
  if (!decodeAndValidate(w, r, req)) return;
  auto id = signedInUser(w, r);
  if (!id) return;
  // Asks for the password again, as registration does. The 204 is written only after this returns,
  // so a wrong password can still be answered with 403.
  DeleteUseCase->Delete(r.Context(), *id, passkeyID, req.CurrentPassword);
  w.WriteHeader(204);
}

}  // namespace kestrune::api::handlers::auth
