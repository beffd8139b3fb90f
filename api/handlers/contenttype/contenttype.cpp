/*
 * Turns HTTP requests on content types into use case calls and mounts them in one router with the
 * entry, history, version and restore routes below each type. A write request is decoded into a
 * body struct, checked by the shared body reader and handed to its use case; errors thrown on the
 * way are left to a guard. The outer guard answers by the content type table, while entry and
 * restore routes carry an inner guard with their own error writer. Authentication is shared by the
 * whole router, and permissions are added route by route.
 */
#include "api/handlers/contenttype/contenttype.h"

#include "api/handlers/entry/entry.h"
#include "api/handlers/history/history.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/errortable.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::contenttype {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace ct = domain::contenttype;

namespace {

// A blank name passes the body rules and is refused by the use case; it is
// answered like a body that does not fit.
void writeContentTypeError(http::ResponseWriter& w, const errors::Error& err) {
  // Conflicts with stored state answer 409, malformed names, icons and keys 400, and a field
  // definition that was readable but is not acceptable 422. A use case error without a row here
  // ends as a 500.
  static const std::vector<response::ErrorAnswer> rows = {
      {ct::ErrContentTypeNotFound, 404, "content_type_not_found"},
      {ct::ErrContentTypeKeyExists, 409, "content_type_key_taken"},
      {ct::ErrContentTypeHasEntries, 409, "content_type_has_entries"},
      {ct::ErrRelationTarget, 409, "content_type_referenced"},
      {ct::ErrIncompatibleSchema, 409, "schema_incompatible"},
      {ct::ErrMoreThanOneEntry, 409, "single_has_entries"},
      {ct::ErrInvalidContentTypeName, 400, response::BadBody},
      {ct::ErrInvalidContentTypeIcon, 400, "invalid_icon"},
      {ct::ErrInvalidContentTypeKey, 400, "invalid_content_type_key"},
      {ct::ErrInvalidField, 422, "invalid_field"},
  };
  // The fallback sends a fixed text instead of the error's own message, so internal details stay
  // out of the response.
  if (!response::WriteFirstMatch(w, err, rows)) http::Error(w, response::InternalError, 500);
}

// The "icon" member: null and absence mean no icon; a text is the icon; any
// other value is remembered and refused as an invalid icon after the body
// rules, never as a malformed body.
struct iconInput {
  // Empty with invalid false means no icon was given. For example, "star" sets value, while the
  // number 5 leaves value empty and sets invalid.
  std::optional<std::string> value;
  bool invalid = false;

  void read(const json::Value* v) {
    if (v == nullptr || v->IsNull()) return;
    if (v->IsString()) {
      value = v->AsString();
    } else {
      invalid = true;
    }
  }
};

// The "fields" member: absent or null is no fields.
void readFields(pkg::decode::Object& o, std::vector<ct::Field>& out) {
  // The raw value is taken because null, a wrong type and a bad element each need their own
  // handling.
  const json::Value* v = o.Raw("fields");
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) {
    o.Mismatched();
    return;
  }
  // A field that cannot be parsed counts as a body mismatch rather than escaping to the guard as a
  // use case error. Reading stops there: if the second of three fields throws, out holds just the
  // first.
  try {
    for (const auto& f : v->AsArray()) out.push_back(ct::Field::FromJSON(f));
  } catch (const errors::Error&) {
    o.Mismatched();
  }
}

// ReadJSON fills the members and ValidationFields names the rules they must then meet. The icon
// and the fields have no rule here, because their readers record bad input themselves.
struct PostContentType {
  std::string Key;
  std::string Name;
  iconInput Icon;
  std::vector<ct::Field> Fields;
  // Kept optional while decoding; Create turns absence into false.
  std::optional<bool> Single;

  static constexpr std::string_view ValidationName = "PostContentType";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Key", Key, "required");
    f.Add("Name", Name, "required,max=100");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("key", Key);
    o.Field("name", Name);
    Icon.read(o.Raw("icon"));
    readFields(o, Fields);
    o.Field("single", Single);
  }
};

// Unlike the create body, this one has no rule for Key, so a client may leave it out or send back
// the object it fetched.
struct PutContentType {
  std::string Key;  // read and ignored: the path names the type
  std::string Name;
  iconInput Icon;
  std::vector<ct::Field> Fields;
  // Stays optional all the way to the use case, which can thus tell a missing member from an
  // explicit false.
  std::optional<bool> Single;

  static constexpr std::string_view ValidationName = "PutContentType";
  void ValidationFields(validator::Fields& f) const { f.Add("Name", Name, "required,max=100"); }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("key", Key);
    o.Field("name", Name);
    Icon.read(o.Raw("icon"));
    readFields(o, Fields);
    o.Field("single", Single);
  }
};

// Works for either body struct, as both offer ReadJSON, ValidationFields and an Icon. On false the
// response has already been written, so the caller must return without writing again.
template <typename T>
bool readBody(http::ResponseWriter& w, http::Request& r, T& body) {
  // The size limit has to be set before decoding, which is what reads the body.
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  if (!pkg::decode::DecodeAndValidate(w, r, body)) return false;
  // Checked last, so a body with both a missing name and a numeric icon is answered for the name;
  // the icon error appears once the rest fits.
  if (body.Icon.invalid) {
    writeContentTypeError(w, ct::ErrInvalidContentTypeIcon);
    return false;
  }
  return true;
}

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::CreateContentTypeUseCase> create,
                   std::shared_ptr<useCases::ListContentTypesUseCase> list,
                   std::shared_ptr<useCases::GetContentTypeUseCase> get,
                   std::shared_ptr<useCases::UpdateContentTypeUseCase> update,
                   std::shared_ptr<useCases::DeleteContentTypeUseCase> del) {
  return Handler{std::move(create), std::move(list), std::move(get), std::move(update), std::move(del)};
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  const std::vector<ct::ContentType> types = ListUseCase->List(r.Context());
  response::WriteJSON(w, 200, types);
}

void Handler::Get(http::ResponseWriter& w, http::Request& r) const {
  const ct::ContentType found = GetUseCase->GetByKey(r.Context(), http::URLParam(r, "key"));
  response::WriteJSON(w, 200, found);
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  PostContentType body;
  if (!readBody(w, r, body)) return;
  // The created type is returned by the use case and sent back as stored there, rather than echoed
  // from the body.
  const ct::ContentType created = CreateUseCase->Create(r.Context(), body.Key, body.Name, body.Icon.value, body.Fields,
                                                        body.Single.value_or(false));
  response::WriteJSON(w, 201, created);
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) const {
  PutContentType body;
  if (!readBody(w, r, body)) return;
  // The key comes from the path alone; body.Key is never passed on, so a differing key in the body
  // cannot rename or redirect the update.
  const ct::ContentType updated = UpdateUseCase->Update(r.Context(), http::URLParam(r, "key"), body.Name,
                                                        body.Icon.value, body.Fields, body.Single);
  response::WriteJSON(w, 200, updated);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  // The 204 is written only after the use case returns. If it throws, say because the type still
  // has entries, no status has been sent yet and the guard can still answer 409.
  DeleteUseCase->Delete(r.Context(), http::URLParam(r, "key"));
  w.WriteHeader(204);
}

http::Router NewContentTypeRouter(const ContentTypeRoutes& uc, const std::vector<std::string>& trustedProxies) {
  // The handler objects are shared because the bound routes outlive this function.
  auto types = std::make_shared<const Handler>(NewHandler(uc.CreateContentTypeUseCase, uc.ListContentTypesUseCase,
                                                          uc.GetContentTypeUseCase, uc.UpdateContentTypeUseCase,
                                                          uc.DeleteContentTypeUseCase));
  auto entries = std::make_shared<const entry::Handler>(entry::NewHandler(
      uc.CreateEntryUseCase, uc.GetEntryUseCase, uc.ListEntriesUseCase, uc.UpdateEntryUseCase, uc.DeleteEntryUseCase));
  auto single = std::make_shared<const entry::SingleHandler>(entry::NewSingleHandler(uc.SingleEntryUseCase));
  // Both helpers capture by reference, which holds because they are called only while the router
  // is being built. This one checks a permission that does not depend on the content type.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };
  // Checks the permission for the type in the path: reading entries under /news/entry asks for
  // content.read on "news".
  auto requireEntry = [&](std::string key) {
    return middleware::Enforce(
        uc.GetUserUseCase, middleware::RequireTypedPermission(uc.CheckPermissionUseCase, key, middleware::PathTypeKey));
  };

  // The entry routes answer by the entry table, the history routes by theirs;
  // the rest by the content type table, in the guard in front of the family.
  auto entryRoute = [](http::Handler h) { return response::Guarded(entry::WriteError, std::move(h)); };

  http::Router r;
  // Order matters: the guard wraps all that follows, both credential readers run before
  // RequireSignedIn, and the checks on the user come after it. Permission checks are left out here
  // because they differ by route.
  r.Use({response::Guard(writeContentTypeError), authtoken::Verifier(uc.Token), uc.APIKeyAuth,
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
         authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.With({require("schema.view")}).Get("/", http::BindMethod(types, &Handler::List));
  r.With({require("schema.view")}).Get("/{key}", http::BindMethod(types, &Handler::Get));
  // Creating and replacing share schema.edit, while deletion needs its own permission.
  r.With({require("schema.edit")}).Post("/", http::BindMethod(types, &Handler::Create));
  r.With({require("schema.edit")}).Put("/{key}", http::BindMethod(types, &Handler::Update));
  r.With({require("schema.delete")}).Delete("/{key}", http::BindMethod(types, &Handler::Delete));
  // The single entry is addressed by its type, without an id, and has only a read and a write
  // route here.
  r.With({requireEntry("content.read")})
      .Get("/{key}/single", entryRoute(http::BindMethod(single, &entry::SingleHandler::Get)));
  r.With({requireEntry("content.update")})
      .Put("/{key}/single", entryRoute(http::BindMethod(single, &entry::SingleHandler::Put)));
  // Each entry route is wrapped in the inner guard, so an entry error is answered before it could
  // reach the content type table, which has no rows for it.
  r.With({requireEntry("content.read")})
      .Get("/{key}/entry", entryRoute(http::BindMethod(entries, &entry::Handler::List)));
  r.With({requireEntry("content.create")})
      .Post("/{key}/entry", entryRoute(http::BindMethod(entries, &entry::Handler::Create)));
  r.With({requireEntry("content.read")})
      .Get("/{key}/entry/{id}", entryRoute(http::BindMethod(entries, &entry::Handler::Get)));
  r.With({requireEntry("content.update")})
      .Put("/{key}/entry/{id}", entryRoute(http::BindMethod(entries, &entry::Handler::Update)));
  r.With({requireEntry("content.delete")})
      .Delete("/{key}/entry/{id}", entryRoute(http::BindMethod(entries, &entry::Handler::Delete)));
  // Here: the entry history, version and restore routes.
  auto itemHistory = std::make_shared<const history::Handler>(history::Handler{uc.ListItemHistoryUseCase});
  auto versions = std::make_shared<const history::VersionHandler>(history::VersionHandler{uc.ListVersionsUseCase});
  auto restore = std::make_shared<const entry::RestoreHandler>(entry::RestoreHandler{uc.RestoreVersionUseCase});
  // These three reading routes get no inner guard here, so whatever their handlers let escape is
  // answered by the content type table.
  r.With({requireEntry("content.read")})
      .Get("/{key}/entry/{id}/history", http::BindMethod(itemHistory, &history::Handler::EntryHistory));
  r.With({requireEntry("content.read")})
      .Get("/{key}/entry/{id}/versions", http::BindMethod(versions, &history::VersionHandler::ListEntryVersions));
  r.With({requireEntry("content.read")})
      .Get("/{key}/entry/{id}/versions/{number}",
           http::BindMethod(versions, &history::VersionHandler::GetEntryVersion));
  // Restoring changes the entry, so it asks for content.update although viewing versions takes
  // just content.read. It also uses a separate error writer from the other entry routes.
  r.With({requireEntry("content.update")})
      .Post("/{key}/entry/{id}/versions/{number}/restore",
            response::Guarded(entry::WriteRestoreError, http::BindMethod(restore, &entry::RestoreHandler::Restore)));
  return r;
}

}  // namespace kestrune::api::handlers::contenttype
