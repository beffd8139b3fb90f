/*
 * Turns requests on the user routes into use case calls, and the results into JSON, a zip stream
 * or an empty 204. A handler that takes a body decodes and checks it first, then identifies the
 * caller, calls its use case and writes the result. A failing use case throws past the handler to
 * the route's guard, which answers through the tables and writers of the detail namespace. The
 * response structs mostly hold references, so the values they show must stay alive until the JSON
 * is written.
 */
#include "api/handlers/user/user.h"

#include "api/handlers/user/internal.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/publicuser/publicuser.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::user {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace authtoken = pkg::authtoken;
namespace domainuser = domain::user;
namespace role = domain::role;
namespace invite = domain::invite;

namespace {

constexpr std::string_view kDisplayNameTooLong = "Display name must be 60 characters or fewer.";
constexpr std::string_view kInviteEmailHasAccount = "This address already has an account.";
constexpr std::string_view kInvitePending = "There's already a pending invite for this address.";
constexpr std::string_view kInviteNotSent = "Couldn't send the invite. Try again in a moment.";
constexpr std::string_view kInviteNotFound = "Invite not found";
constexpr std::string_view kInviteAccepted = "This invite has already been accepted.";

// Reads a decimal id of at most 32 bits, so the cast loses nothing: 4294967295 is the largest
// accepted and 4294967296 gives nullopt. Zero parses, so a caller that can't use it must refuse it
// itself.
std::optional<uint32_t> parseID(std::string_view text) {
  try {
    return static_cast<uint32_t>(platform::text::ParseUint(text, 10, 32));
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

struct UpdateProfileRequest {
  std::optional<std::string> DisplayName;

  static constexpr std::string_view ValidationName = "UpdateProfileRequest";
  // UpdateMe dereferences DisplayName without a check of its own and relies on this rule to have
  // refused a body without the key. The length limit is not checked here; it comes back from the
  // use case as ErrInvalidDisplayName.
  void ValidationFields(validator::Fields& f) const { f.Add("DisplayName", DisplayName, "required"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("display_name", DisplayName); }
};

struct CreateInviteRequest {
  std::string Email;
  // No validation rule covers the role, so a body without role_id passes and the use case is
  // handed 0.
  uint32_t RoleID = 0;

  static constexpr std::string_view ValidationName = "CreateInviteRequest";
  void ValidationFields(validator::Fields& f) const { f.Add("Email", Email, "required,inviteemail"); }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("email", Email);
    o.Field("role_id", RoleID);
  }
};

struct ChangeRoleRequest {
  uint32_t RoleID = 0;

  static constexpr std::string_view ValidationName = "ChangeRoleRequest";
  // An absent role_id leaves the initial 0, which this rule refuses, so a change of role has to
  // name one.
  void ValidationFields(validator::Fields& f) const { f.Add("RoleID", RoleID, "required"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("role_id", RoleID); }
};

struct DeleteAccountRequest {
  std::string CurrentPassword;
  std::string Confirmation;

  static constexpr std::string_view ValidationName = "DeleteAccountRequest";
  void ValidationFields(validator::Fields& f) const {
    f.Add("CurrentPassword", CurrentPassword, "required");
    // The confirmation has to be the exact word DELETE; a request with the right password but
    // another word ends at validation, before the use case sees it.
    f.Add("Confirmation", Confirmation, "required,eq=DELETE");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("current_password", CurrentPassword);
    o.Field("confirmation", Confirmation);
  }
};

struct inviteResponse {
  const invite::Invite& Invite;
  const useCases::RoleRef& Role;
  // Held as a string of its own, unlike the two references above, because it is worked out for
  // this answer and has no other owner.
  std::string Status;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", Invite.ID);
    w.Field("kind", "invite");
    w.Field("email", Invite.Email);
    w.Field("status", Status);
    w.Field("role", Role);
    w.Field("created_at", Invite.CreatedAt);
    w.Field("expires_at", Invite.ExpiresAt);
    w.EndObject();
  }
};

struct userNameResponse {
  const useCases::UserName& Name;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", Name.ID);
    w.Field("display_name", Name.DisplayName);
    w.EndObject();
  }
};

// The status depends on the time, so it is taken at the moment of answering. The response struct
// refers to inv and r, which is fine because it is written out before this call returns.
void writeInviteResponse(http::ResponseWriter& w, int status, const invite::Invite& inv, const useCases::RoleRef& r) {
  detail::writeNoStoreJSON(w, status, inviteResponse{inv, r, inv.StatusAt(platform::timeutil::Now())});
}

}  // namespace

namespace detail {

const std::vector<response::ErrorAnswer>& profileErrors() {
  // Built once on first use and kept for the life of the process, so the guards can hold the
  // returned reference. A missing user answers 401 here because that user is the caller: the token
  // names an account that is gone.
  static const std::vector<response::ErrorAnswer> rows = {
      {domainuser::ErrInvalidDisplayName, 400, kDisplayNameTooLong},
      {domainuser::ErrUserNotFound, 401, response::LoginRequired},
  };
  return rows;
}

const std::vector<response::ErrorAnswer>& lookupErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domainuser::ErrInvalidUserLookup, 400, response::BadBody},
  };
  return rows;
}

// The shared role refusals are tried first, and the rest is checked only if they wrote nothing.
// Two conflicts answer 409, so X-Error-Code tells them apart; it is set before http::Error, which
// sends the headers along with the status.
void writeCreateInviteError(http::ResponseWriter& w, const errors::Error& err) {
  if (detail::writeRoleRefusal(w, err)) return;
  if (errors::Is(err, invite::ErrEmailHasAccount)) {
    w.Header().Set("X-Error-Code", "email_has_account");
    http::Error(w, kInviteEmailHasAccount, 409);
  } else if (errors::Is(err, invite::ErrPendingInviteExists)) {
    w.Header().Set("X-Error-Code", "invite_pending");
    http::Error(w, kInvitePending, 409);
  } else if (errors::Is(err, invite::ErrInviteEmailNotSent)) {
    http::Error(w, kInviteNotSent, 500);
  } else if (errors::Is(err, domainuser::ErrUserNotFound)) {
    http::Error(w, response::LoginRequired, 401);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

// Serves both cancelling and renewing an invite. ErrInviteEmailNotSent is a 500 like any unknown
// failure, but with a sentence that tells the user to try again.
void writeManageInviteError(http::ResponseWriter& w, const errors::Error& err) {
  if (detail::writeRoleRefusal(w, err)) return;
  if (errors::Is(err, invite::ErrInviteNotFound)) {
    http::Error(w, kInviteNotFound, 404);
  } else if (errors::Is(err, invite::ErrInviteAlreadyAccepted)) {
    http::Error(w, kInviteAccepted, 409);
  } else if (errors::Is(err, invite::ErrInviteEmailNotSent)) {
    http::Error(w, kInviteNotSent, 500);
  } else if (errors::Is(err, domainuser::ErrUserNotFound)) {
    http::Error(w, response::LoginRequired, 401);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

// The bodies are short codes rather than sentences. A missing user answers 404 here, not 401 as
// for the caller's own profile, because the user meant is the one named in the path.
void writeRoleChangeError(http::ResponseWriter& w, const errors::Error& err) {
  if (detail::writeRoleRefusal(w, err)) return;
  if (errors::Is(err, role::ErrCannotChangeOwnRole)) {
    http::Error(w, "own_role", 403);
  } else if (errors::Is(err, domainuser::ErrUserNotFound)) {
    http::Error(w, "user_not_found", 404);
  } else if (errors::Is(err, domainuser::ErrUserRoleChanged)) {
    http::Error(w, "user_role_changed", 409);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

// A request whose context ended while the archive was made: the client
// waited too long or left.
const std::vector<response::ErrorAnswer>& exportErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {platform::context::ErrCanceled, 503, "Service unavailable"},
      {platform::context::ErrDeadlineExceeded, 503, "Service unavailable"},
  };
  return rows;
}

// A wrong password answers 403, which keeps it apart from the 401 of a caller whose account no
// longer exists. LastAdminError is fetched with As instead of Is because its Role goes into the
// X-Last-Role header.
void writeDeleteAccountError(http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, domainuser::ErrUserNotFound)) {
    http::Error(w, response::LoginRequired, 401);
  } else if (errors::Is(err, domainuser::ErrWrongPassword)) {
    http::Error(w, "wrong_password", 403);
  } else if (const auto* last = errors::As<domainuser::LastAdminError>(err)) {
    w.Header().Set("X-Last-Role", last->Role);
    http::Error(w, "last_admin", 409);
  } else if (errors::Is(err, domainuser::ErrAccountNotDeletable)) {
    http::Error(w, "account_not_deletable", 409);
  } else {
    http::Error(w, response::InternalError, 500);
  }
}

// True means the answer has been written and the caller must stop; false means w is untouched and
// the caller may go on to its own cases. The escalation answer names the permission key in a
// header, set before the body is written.
bool writeRoleRefusal(http::ResponseWriter& w, const errors::Error& err) {
  if (const auto* esc = errors::As<role::EscalationError>(err)) {
    w.Header().Set("X-Escalation-Key", esc->Key);
    http::Error(w, "escalation", 403);
  } else if (errors::Is(err, role::ErrRoleLocked)) {
    http::Error(w, "role_locked", 403);
  } else if (errors::Is(err, role::ErrUnknownRole)) {
    http::Error(w, "invalid_role", 400);
  } else {
    return false;
  }
  return true;
}

void listItem::WriteJSON(json::Writer& w) const {
  const auto& e = Entry;
  w.BeginObject();
  w.Field("id", e.ID);
  w.Field("kind", e.Kind);
  // An invitation has no account behind it yet, so its row leaves out the username, the display
  // name and who assigned the role. Clients should look at kind before they read those keys.
  if (e.Kind == "invite") {
    w.Field("email", e.Email);
    w.Field("role", e.Role);
  } else {
    w.Field("username", e.Username);
    w.Field("display_name", e.DisplayName);
    w.Field("email", e.Email);
    w.Field("role", e.Role);
    // The key is written for every account, with null when nobody is recorded, so a client can
    // tell this from the invitation rows, which lack the key.
    w.Key("role_assigned_by");
    if (e.RoleAssignedBy) {
      w.BeginObject();
      w.Field("id", e.RoleAssignedBy->ID);
      w.Field("name", e.RoleAssignedBy->Name);
      w.EndObject();
    } else {
      w.Null();
    }
  }
  w.Field("status", e.Status);
  w.Field("created_at", e.CreatedAt);
  w.EndObject();
}

}  // namespace detail

void Handler::UpdateMe(http::ResponseWriter& w, http::Request& r) const {
  UpdateProfileRequest req;
  // A false result means the decoder has already answered, so the handler returns without writing
  // anything. The handlers below use it the same way.
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  domainuser::User saved = UpdateProfileUseCase->UpdateDisplayName(r.Context(), *id, *req.DisplayName);
  detail::writeNoStoreJSON(w, 200, pkg::publicuser::FromUser(saved));
}

void LookupHandler::Lookup(http::ResponseWriter& w, http::Request& r) const {
  std::string raw = r.Query().Get("ids");
  std::vector<uint32_t> ids;
  // An empty or absent ids becomes no parts at all, which the next line refuses along with lists
  // longer than kMaxLookupIDs. The count is checked before any part is parsed.
  std::vector<std::string> parts = raw.empty() ? std::vector<std::string>{} : platform::text::Split(raw, ",");
  bool ok = !parts.empty() && parts.size() <= useCases::kMaxLookupIDs;
  // One bad part refuses the whole list: "1,2,3" gives three ids, while "1,,3" answers 400 because
  // its middle part is empty. Repeated ids are passed on as they are.
  for (const auto& p : parts) {
    if (!ok) break;
    auto id = parseID(p);
    if (!id)
      ok = false;
    else
      ids.push_back(*id);
  }
  if (!ok) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  std::vector<useCases::UserName> names = LookupUseCase->Lookup(r.Context(), ids);
  std::vector<userNameResponse> out;
  for (const auto& n : names) out.push_back(userNameResponse{n});
  response::WriteJSONOrInternalError(w, 200, out);
}

void InviteHandler::ListUsers(http::ResponseWriter& w, http::Request& r) const {
  std::vector<useCases::DirectoryEntry> entries = ListUsersAndInvitesUseCase->ListUsersAndInvites(r.Context());
  std::vector<detail::listItem> items;
  items.reserve(entries.size());
  // The loop variable must stay a reference: listItem keeps a reference to the entry, and a copy
  // made for each round would be gone before the items are written.
  for (const auto& e : entries) items.push_back(detail::listItem{e});
  detail::writeNoStoreJSON(w, 200, items);
}

void InviteHandler::CreateInvite(http::ResponseWriter& w, http::Request& r) const {
  CreateInviteRequest req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The invitation is checked against the caller's own rights, hence CallerOf beside the plain id.
  // What the use case throws, such as an escalation, is answered by writeCreateInviteError.
  auto [inv, ref] =
      CreateInviteUseCase->CreateInvite(r.Context(), pkg::access::CallerOf(r), req.Email, *id, req.RoleID);
  writeInviteResponse(w, 201, inv, ref);
}

void InviteHandler::CancelInvite(http::ResponseWriter& w, http::Request& r) const {
  // The 204 is written only after the use case returns, so a failure still reaches the guard with
  // nothing sent.
  CancelInviteUseCase->CancelInvite(r.Context(), response::IDParam(r));
  w.WriteHeader(204);
}

void InviteHandler::RenewInvite(http::ResponseWriter& w, http::Request& r) const {
  uint32_t inviteID = response::IDParam(r);
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // Answers 200 with the same record as a new invite, so a client can replace its row with the new
  // expiry.
  auto [inv, ref] = RenewInviteUseCase->RenewInvite(r.Context(), pkg::access::CallerOf(r), inviteID, *id);
  writeInviteResponse(w, 200, inv, ref);
}

void RoleHandler::Change(http::ResponseWriter& w, http::Request& r) const {
  uint32_t userID = response::IDParam(r);
  ChangeRoleRequest req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  useCases::DirectoryEntry entry =
      ChangeUserRoleUseCase->ChangeRole(r.Context(), pkg::access::CallerOf(r), userID, req.RoleID);
  // The row has the same form as in the listing, so a client can swap it in place.
  detail::writeNoStoreJSON(w, 200, detail::listItem{entry});
}

void RemoveHandler::Remove(http::ResponseWriter& w, http::Request& r) const {
  uint32_t userID = response::IDParam(r);
  // The caller states which role it believes the user has, and the use case gets it with the
  // removal. If the role has changed meanwhile, the error table has user_role_changed with 409 for
  // it. Missing text, malformed text and 0 all answer 400.
  auto expected = parseID(r.Query().Get("expected_role_id"));
  if (!expected || *expected == 0) {
    http::Error(w, "invalid_role", 400);
    return;
  }
  RemoveUserUseCase->Remove(r.Context(), pkg::access::CallerOf(r), userID, *expected);
  w.WriteHeader(204);
}

void ExportHandler::Export(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The archive is made before any header is set, so a failure or an ended context can still be
  // answered by the guard.
  useCases::UserDataExport out = ExportUseCase->Export(r.Context(), *id);
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + out.FileName + "\"");
  // The length is announced up front, so a client can notice when the stream breaks off early.
  w.Header().Set("Content-Length", std::to_string(out.Archive.Size()));
  w.WriteHeader(200);
  // The archive goes out in pieces straight from its file.
  std::string buf(64 * 1024, '\0');
  try {
    // Read returns 0 at the end of the archive. With the 64 KiB buffer, 150 KiB go out as pieces
    // of 64, 64 and 22 KiB. A failed write returns at once, since nobody is left to read the rest.
    for (size_t n; (n = out.Archive.Read(buf.data(), buf.size())) > 0;) {
      if (w.Write(std::string_view(buf.data(), n))) return;
    }
  } catch (const std::exception&) {
    // The status is out, so no guard may answer any more: a client that
    // stops reading, or a file that fails, just ends the answer.
  }
}

void DeleteAccountHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
  DeleteAccountRequest req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // Both stay at their defaults unless the token has a text jti and a numeric exp; one without the
  // other is not used. The deletion goes ahead either way, and the use case receives whatever was
  // found.
  std::string tokenID;
  platform::timeutil::Time expiry;
  authtoken::Verdict verdict = authtoken::FromContext(r.Context());
  if (verdict.claims) {
    auto jti = verdict.claims->find("jti");
    auto exp = verdict.claims->find("exp");
    if (jti != verdict.claims->end() && jti->second.IsString() && exp != verdict.claims->end() &&
        exp->second.IsNumber()) {
      tokenID = jti->second.AsString();
      // The claim counts seconds since the Unix epoch, and the cast drops a fraction: 1700000000.9
      // becomes 1700000000.
      expiry = platform::timeutil::Time::FromUnix(static_cast<int64_t>(exp->second.AsNumber()));
    }
  }
  DeleteUseCase->Delete(r.Context(), *id, req.CurrentPassword, tokenID, expiry);
  // The cookie is cleared only once the deletion has succeeded, so a wrong password leaves the
  // caller signed in. It travels as a header and so has to come before the 204.
  authtoken::SetCookie(w, authtoken::ExpiredCookie(IsProduction));
  w.WriteHeader(204);
}

}  // namespace kestrune::api::handlers::user
