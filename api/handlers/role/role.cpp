/*
 * Serves the role routes: reading roles, changing them and moving their members. Handlers with a
 * body decode and validate it into a request struct, then pass the caller and the values to a use
 * case and write what it returns. They catch no use case errors; those reach the guard installed
 * by NewRoleRouter, which answers through writeRoleError. Reads and writes sit behind separate
 * middleware chains, and updates and resets carry a version so that a concurrent change can be
 * refused.
 */
#include "api/handlers/role/role.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::role {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace domainrole = domain::role;

namespace {

struct GrantRequest {
  std::string Key;
  std::string Scope;

  static constexpr std::string_view ValidationName = "GrantRequest";
  // Scope has no rule here, so a missing one passes as empty text. Judging it is left to the use
  // case, whose ErrInvalidScope becomes "invalid_scope".
  void ValidationFields(validator::Fields& f) const { f.Add("Key", Key, "required,max=100"); }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("key", Key);
    o.Field("scope", Scope);
  }
};

struct PostRole {
  std::string Name;
  std::string Description;
  std::vector<GrantRequest> Grants;

  static constexpr std::string_view ValidationName = "PostRole";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Name", Name, "required,max=100");
    f.Add("Description", Description, "max=255");
    // "dive" applies GrantRequest's own rules to the elements, so one grant with an empty key
    // fails the whole request.
    f.Add("Grants", Grants, "dive");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("name", Name);
    o.Field("description", Description);
    o.Field("grants", Grants);
  }
};

// Stands for the whole role, not a set of changes: a description or grant list left out arrives
// empty and is passed to Update that way. A client that wants to keep them has to send them again.
struct PutRole {
  std::string Name;
  std::string Description;
  std::vector<GrantRequest> Grants;
  uint32_t Version = 0;

  static constexpr std::string_view ValidationName = "PutRole";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Name", Name, "required,max=100");
    f.Add("Description", Description, "max=255");
    f.Add("Grants", Grants, "dive");
    // The version the client last read. The default 0 marks one that was not sent and falls below
    // min=1, so an update can't skip naming the version it is based on.
    f.Add("Version", Version, "required,min=1");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("name", Name);
    o.Field("description", Description);
    o.Field("grants", Grants);
    o.Field("version", Version);
  }
};

struct ResetRole {
  uint32_t Version = 0;

  static constexpr std::string_view ValidationName = "ResetRole";
  void ValidationFields(validator::Fields& f) const { f.Add("Version", Version, "required,min=1"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("version", Version); }
};

struct ReassignRole {
  uint32_t TargetRoleID = 0;

  static constexpr std::string_view ValidationName = "ReassignRole";
  void ValidationFields(validator::Fields& f) const { f.Add("TargetRoleID", TargetRoleID, "required"); }
  void ReadJSON(pkg::decode::Object& o) { o.Field("target_role_id", TargetRoleID); }
};

struct movedResponse {
  int64_t Moved = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    // int64_t is long on some platforms and long long on others. The cast gives the writer the
    // same type on all of them.
    w.Field("moved", static_cast<long long>(Moved));
    w.EndObject();
  }
};

// Copies one for one, keeping order and duplicates. A key sent twice is not merged here, so the
// domain can still refuse it with ErrPermissionGrantedTwice.
std::vector<domainrole::Grant> toGrants(const std::vector<GrantRequest>& in) {
  std::vector<domainrole::Grant> out;
  out.reserve(in.size());
  for (const auto& g : in) out.push_back(domainrole::Grant{g.Key, g.Scope});
  return out;
}

struct roleError {
  // A reference to the domain's own error object, which has to live as long as the static table
  // that points to it.
  const errors::Error& cause;
  int status;
  std::string_view body;
};

// Searched in order, through wrapping.
const std::vector<roleError>& roleErrors() {
  // Being local, the table is built on the first call and not at program start, when error objects
  // defined in other source files might not exist yet. A new domain error needs a row here, or it
  // is answered as a 500.
  static const std::vector<roleError> rows = {
      {domainrole::ErrRoleNotFound, 404, "role_not_found"},
      {domainrole::ErrRoleLocked, 403, "role_locked"},
      {domainrole::ErrRoleBuiltIn, 409, "role_built_in"},
      {domainrole::ErrBuiltInRoleRename, 400, "built_in_name"},
      {domainrole::ErrRoleNotBuiltIn, 400, "not_built_in"},
      {domainrole::ErrCannotChangeOwnRole, 403, "own_role"},
      {domainrole::ErrRoleNameUsed, 409, "role_name_taken"},
      {domainrole::ErrRoleModifiedConcurrently, 409, "role_conflict"},
      {domainrole::ErrRoleHasMembers, 409, "role_has_members"},
      {domainrole::ErrReassignTargetNotFound, 409, "target_role_not_found"},
      {domainrole::ErrInvalidReassignTarget, 400, "invalid_reassign"},
      {domainrole::ErrInvalidRoleName, 400, "invalid_role_name"},
      {domainrole::ErrUnknownPermission, 400, "unknown_permission"},
      {domainrole::ErrInvalidScope, 400, "invalid_scope"},
      {domainrole::ErrOwnerOnlyPermission, 400, "owner_only_permission"},
      {domainrole::ErrPermissionGrantedTwice, 400, "duplicate_permission"},
      {domainrole::ErrUnknownContentType, 400, "unknown_content_type"},
  };
  return rows;
}

// The guard's error writer for all role routes. A missing permission is tried first, and a true
// result means the answer is already written. An escalation comes next because it carries a key of
// its own, which a table row can't express. The table follows: an error wrapping ErrRoleNameUsed,
// for example, gives 409 with "role_name_taken".
void writeRoleError(http::ResponseWriter& w, const errors::Error& err) {
  if (pkg::access::WriteIfMissingPermission(w, err)) return;
  if (const auto* esc = errors::As<domainrole::EscalationError>(err)) {
    // Names the permission key concerned. It has to be set before http::Error, which sends the
    // headers along with the status.
    w.Header().Set("X-Escalation-Key", esc->Key);
    http::Error(w, "escalation", 403);
    return;
  }
  for (const auto& row : roleErrors()) {
    if (errors::Is(err, row.cause)) {
      http::Error(w, row.body, row.status);
      return;
    }
  }
  // Fixed text, so the message of an unexpected error doesn't reach the client.
  http::Error(w, response::InternalError, 500);
}

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::ListRolesUseCase> list, std::shared_ptr<useCases::GetRoleUseCase> get,
                   std::shared_ptr<useCases::CreateRoleUseCase> create,
                   std::shared_ptr<useCases::UpdateRoleUseCase> update,
                   std::shared_ptr<useCases::DeleteRoleUseCase> del,
                   std::shared_ptr<useCases::ReassignRoleMembersUseCase> reassign) {
  return Handler{std::move(list),   std::move(get), std::move(create),
                 std::move(update), std::move(del), std::move(reassign)};
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  response::WriteJSON(w, 200, ListUseCase->List(r.Context()));
}

void Handler::Get(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  response::WriteJSON(w, 200, GetUseCase->Get(r.Context(), id));
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  PostRole req;
  // On false the answer has already been written, so the handler only returns. The other handlers
  // with a body rely on the same rule.
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  auto view =
      CreateUseCase->Create(r.Context(), pkg::access::CallerOf(r), req.Name, req.Description, toGrants(req.Grants));
  response::WriteJSON(w, 201, view);
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  PutRole req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  // The role comes from the path and the version from the body. The caller is passed along so that
  // the use case can weigh the change against who asks for it.
  auto view = UpdateUseCase->Update(r.Context(), pkg::access::CallerOf(r), id, req.Name, req.Description,
                                    toGrants(req.Grants), req.Version);
  response::WriteJSON(w, 200, view);
}

void Handler::Reset(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  ResetRole req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  // Reset is a method of the update use case, so it has no dependency of its own. Its answer is
  // the role view, like that of Update.
  response::WriteJSON(w, 200, UpdateUseCase->Reset(r.Context(), pkg::access::CallerOf(r), id, req.Version));
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  DeleteUseCase->Delete(r.Context(), pkg::access::CallerOf(r), id);
  // Reached only when Delete has returned. If it throws, no status has been sent yet and the guard
  // can still write the error.
  w.WriteHeader(204);
}

void Handler::Reassign(http::ResponseWriter& w, http::Request& r) const {
  uint32_t id = response::IDParam(r);
  ReassignRole req;
  if (!pkg::decode::DecodeAndValidate(w, r, req)) return;
  // id is the role the members leave and TargetRoleID the one they join. Both are uint32_t, so
  // swapping them would compile and move people the wrong way.
  int64_t moved = ReassignUseCase->Reassign(r.Context(), pkg::access::CallerOf(r), id, req.TargetRoleID);
  response::WriteJSON(w, 200, movedResponse{moved});
}

http::Router NewRoleRouter(const RoleRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(NewHandler(uc.ListRolesUseCase, uc.GetRoleUseCase, uc.CreateRoleUseCase,
                                                      uc.UpdateRoleUseCase, uc.DeleteRoleUseCase,
                                                      uc.ReassignRoleMembersUseCase));
  // Builds the permission check for one key. It holds uc by reference, which is fine because it is
  // used only inside this function.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };
  auto verifier = authtoken::Verifier(uc.Token);
  auto currentToken = middleware::RequireCurrentToken(uc.GetUserUseCase);
  auto verified = middleware::RequireVerifiedUser(uc.GetUserUseCase);

  http::Router r;
  // Installed on r before the two chains branch off, so both inherit it and errors from their
  // middleware are answered by writeRoleError too.
  r.Use(response::Guard(writeRoleError));
  // Reading accepts a token or an API key, then asks for a current token, a verified user and
  // "roles.view".
  http::Router read =
      r.With({verifier, uc.APIKeyAuth, authtoken::Authenticator, currentToken, verified, require("roles.view")});
  read.Get("/", http::BindMethod(h, &Handler::List));
  read.Get("/{id}", http::BindMethod(h, &Handler::Get));
  // Writing leaves out APIKeyAuth and begins with RequireSession, so an API key is not a way in.
  // The audit context is set up before the sign-in checks. LimitBody comes last but still ahead of
  // the handlers, which set no cap themselves before decoding.
  http::Router write =
      r.With({middleware::RequireSession, verifier, middleware::AuditContext(uc.GetUserUseCase, trustedProxies),
              middleware::RequireSignedIn, authtoken::Authenticator, currentToken, verified, require("roles.manage"),
              http::LimitBody(pkg::decode::kMaxJSONBody)});
  write.Post("/", http::BindMethod(h, &Handler::Create));
  write.Put("/{id}", http::BindMethod(h, &Handler::Update));
  write.Delete("/{id}", http::BindMethod(h, &Handler::Delete));
  write.Post("/{id}/reassign", http::BindMethod(h, &Handler::Reassign));
  write.Post("/{id}/reset", http::BindMethod(h, &Handler::Reset));
  // read and write add their routes to r's own table, so returning r alone hands over both sets.
  return r;
}

}  // namespace kestrune::api::handlers::role
