/*
 * Serves the author routes: a paged list, creation by an editor or for oneself, partial edits and
 * deletion. Each handler turns the request into typed values, refuses malformed ones itself, and
 * passes the rest to a use case together with the caller's grants or id where rights matter.
 * Failures of the use cases travel as exceptions to the router's guard, where writeAuthorError
 * maps them to a status and a short code. Edits need the most care, because a missing key, a null
 * and a value mean three different things there.
 */
#include "api/handlers/author/author.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/listquery/listquery.h"
#include "api/pkg/response/errortable.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::author {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace middleware = api::middleware;
namespace authtoken = pkg::authtoken;
namespace domainauthor = domain::author;

namespace {

// Used for the validator's slug rule and for the domain's own slug error, so a client sees one
// code whichever check refuses.
constexpr std::string_view kInvalidSlug = "invalid_slug";
constexpr int64_t kDefaultPage = 1;
constexpr int64_t kDefaultSize = 25;

// The router's guard calls this for any failure that reaches it. Errors that no row matches become
// a 500 without details, so a new domain error needs a row here to be told to the client.
void writeAuthorError(http::ResponseWriter& w, const errors::Error& err) {
  static const std::vector<response::ErrorAnswer> rows = {
      {domainauthor::ErrAuthorNotFound, 404, "author_not_found"},
      {domainauthor::ErrAuthorSlugExists, 409, "author_slug_taken"},
      {domainauthor::ErrAuthorStillCredited, 409, "author_has_articles"},
      {domainauthor::ErrUserHasAuthor, 409, "user_already_linked"},
      {domainauthor::ErrAuthorLinked, 409, "author_already_linked"},
      {domain::user::ErrUserNotFound, 404, "user_not_found"},
      {domainauthor::ErrOnlyOwnerOrAdmin, 403, "author_rights"},
      {domainauthor::ErrBioTooLong, 422, "bio_too_long"},
      {domainauthor::ErrInvalidAuthorURL, 422, "invalid_url"},
      {domainauthor::ErrTooManySocialLinks, 422, "too_many_links"},
      {domainauthor::ErrInvalidSocialLinkType, 400, "invalid_social_type"},
      {domainauthor::ErrInvalidAuthorSlug, 400, kInvalidSlug},
      {domainauthor::ErrInvalidAuthorReassignDestination, 400, "invalid_reassign"},
      {domain::image::ErrImageNotFound, 400, "image_not_found"},
  };
  // Asked first, as this function writes the answer itself when it applies; going on afterwards
  // would write a second one.
  if (pkg::access::WriteIfMissingPermission(w, err)) return;
  if (!response::WriteFirstMatch(w, err, rows)) http::Error(w, response::InternalError, 500);
}

// A failed slug rule answers with its code; any other failure with the
// validator's report.
void writeValidationError(http::ResponseWriter& w, const errors::Error& err) {
  // The failures are searched as a whole, not just the first: a body with both a bad name and a
  // bad slug is answered with invalid_slug.
  if (const auto* v = errors::As<validator::ValidationErrors>(err)) {
    for (const auto& f : v->Failures()) {
      if (f.Tag == "authorslug") {
        http::Error(w, kInvalidSlug, 400);
        return;
      }
    }
  }
  http::Error(w, err.Text(), 400);
}

// Only the type has a rule here. The URL is registered without one, and a bad URL is refused later
// by the domain, with 422 instead of 400.
struct socialLinkRequest {
  std::string Type;
  std::string URL;

  static constexpr std::string_view ValidationName = "socialLinkRequest";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Type", Type, "socialtype");
    f.Add("URL", URL);
  }
};

// Members of the author bodies beyond plain texts; a value of the wrong type
// marks the body as mismatched.
void readID(pkg::decode::Object& o, std::string_view name, bool& set, std::optional<uint32_t>& out) {
  // Keeps three cases apart. A missing key changes nothing; null sets the flag and leaves out
  // empty; a number that fits sets both. Any other value, such as \"7\" in quotes, marks the body
  // as mismatched, and the caller must check for that before using the flag.
  const json::Value* v = o.Raw(name);
  if (v == nullptr) return;
  set = true;
  if (v->IsNull()) return;
  out = pkg::decode::AsUint32(*v);
  if (!out) o.Mismatched();
}

void readLinks(pkg::decode::Object& o, std::optional<std::vector<socialLinkRequest>>& out) {
  const json::Value* v = o.Raw("social_links");
  // Null counts as missing here, while an empty array goes on and yields a present but empty list.
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) {
    o.Mismatched();
    return;
  }
  // Collected aside and handed over at the end, so a fault in a later element leaves out
  // untouched.
  std::vector<socialLinkRequest> links;
  for (const auto& item : v->AsArray()) {
    socialLinkRequest l;
    // A null element is kept as a link with empty texts and left to the validator, instead of
    // being skipped without notice.
    if (!item.IsNull()) {
      if (!item.IsObject()) {
        o.Mismatched();
        return;
      }
      pkg::decode::Object member(&item);
      member.Field("type", l.Type);
      member.Field("url", l.URL);
      // The nested object records its own mismatch, which has to be passed on to the outer one or
      // the fault would be lost.
      if (member.Mismatch()) {
        o.Mismatched();
        return;
      }
    }
    links.push_back(std::move(l));
  }
  out = std::move(links);
}

std::vector<domainauthor::SocialLink> toLinks(const std::vector<socialLinkRequest>& in) {
  std::vector<domainauthor::SocialLink> out;
  out.reserve(in.size());
  for (const auto& l : in) out.push_back(domainauthor::SocialLink{l.Type, l.URL});
  return out;
}

// The body of a creation. Optional members stay empty when absent; a slug may be left out, but one
// that is given must keep the slug rule.
struct PostAuthor {
  std::string Name;
  std::string Slug;
  std::string Bio;
  std::optional<uint32_t> AvatarID;
  std::optional<std::string> Website;
  std::optional<std::vector<socialLinkRequest>> SocialLinks;
  std::optional<uint32_t> UserID;

  static constexpr std::string_view ValidationName = "PostAuthor";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Name", Name, "authorname");
    f.Add("Slug", Slug, "omitempty,authorslug");
    f.Add("Bio", Bio);
    f.Add("AvatarID", AvatarID, "omitempty,min=1");
    f.Add("Website", Website);
    f.Add("SocialLinks", SocialLinks, "omitempty,dive");
    f.Add("UserID", UserID, "omitempty,min=1");
  }
  void ReadJSON(pkg::decode::Object& o) {
    // A creation has no old value to clear, so null and a missing key mean the same and the flag
    // is thrown away.
    bool set = false;
    o.Field("name", Name);
    o.Field("slug", Slug);
    o.Field("bio", Bio);
    readID(o, "avatar_id", set, AvatarID);
    o.Field("website", Website);
    readLinks(o, SocialLinks);
    readID(o, "user_id", set, UserID);
  }
};

// The body of an edit, where an empty optional means that the key was absent. For the members that
// null may clear this is not enough, so each has a flag: flag set and value empty means clear,
// flag unset means leave as it is.
struct PatchAuthor {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
  std::optional<std::string> Bio;
  bool AvatarSet = false;
  std::optional<uint32_t> AvatarID;
  bool WebsiteSet = false;
  std::optional<std::string> Website;
  std::optional<std::vector<socialLinkRequest>> SocialLinks;
  bool UserSet = false;
  std::optional<uint32_t> UserID;

  static constexpr std::string_view ValidationName = "PatchAuthor";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Name", Name, "authorname");
    f.Add("Slug", Slug, "authorslug");
    f.Add("Bio", Bio);
    f.Add("SocialLinks", SocialLinks, "omitempty,dive");
  }
  void ReadJSON(pkg::decode::Object& o) {
    o.Field("name", Name);
    o.Field("slug", Slug);
    o.Field("bio", Bio);
    readID(o, "avatar_id", AvatarSet, AvatarID);
    // Read by hand, since a plain text field has no way to report null apart from absence. A
    // string is stored, null sets the flag alone, and anything else is a mismatch.
    if (const json::Value* v = o.Raw("website")) {
      WebsiteSet = true;
      if (v->IsString()) {
        Website = v->AsString();
      } else if (!v->IsNull()) {
        o.Mismatched();
      }
    }
    readLinks(o, SocialLinks);
    readID(o, "user_id", UserSet, UserID);
  }

  useCases::AuthorPatch toPatch() const {
    useCases::AuthorPatch p;
    p.Name = Name;
    p.Slug = Slug;
    p.Bio = Bio;
    p.AvatarSet = AvatarSet;
    p.AvatarID = AvatarID;
    p.WebsiteSet = WebsiteSet;
    p.Website = Website;
    // An absent list stays absent and keeps the current links, whereas an empty one is passed on
    // as an empty list.
    if (SocialLinks) p.SocialLinks = toLinks(*SocialLinks);
    p.UserSet = UserSet;
    p.UserID = UserID;
    return p;
  }
};

// Keys whose null refuses the edit, and keys null may clear.
constexpr std::string_view authorPatchFields[] = {"name", "slug", "bio", "social_links"};
constexpr std::string_view nullableAuthorFields[] = {"avatar_id", "website", "user_id"};

// The edit body: one object holding at least one known key, none of the
// unclearable ones null.
std::optional<PatchAuthor> readPatchAuthor(http::Request& r) {
  // Looks at the document itself before filling the struct, because the struct cannot tell an
  // explicit null name from a missing one. So {\"name\":null} and {\"colour\":\"x\"} are refused,
  // while {\"website\":null} is a valid edit that clears the website.
  std::optional<json::Value> doc = pkg::decode::ReadDocument(r);
  if (!doc || !doc->IsObject()) return std::nullopt;
  bool known = false;
  for (auto key : authorPatchFields) {
    const json::Value* v = doc->FindFold(key);
    if (v == nullptr) continue;
    // One null among these keys refuses the whole edit, even when other keys are fine.
    if (v->IsNull()) return std::nullopt;
    known = true;
  }
  // Presence is enough here; the value may be null, and its type is checked by ReadJSON below.
  for (auto key : nullableAuthorFields) known = known || doc->FindFold(key) != nullptr;
  if (!known) return std::nullopt;
  PatchAuthor p;
  // Reads from doc through a pointer, so doc has to stay alive until the members have been copied
  // into p.
  pkg::decode::Object o(&*doc);
  p.ReadJSON(o);
  if (o.Mismatch()) return std::nullopt;
  return p;
}

// Answers the body's fault; false when the request is to go on.
template <typename T>
bool refuseInvalid(http::ResponseWriter& w, const T& body) {
  // An error that tests as empty means the body passed. On true an answer has been written, and
  // the caller must return at once.
  if (auto err = validator::SharedValidator().Struct(body)) {
    writeValidationError(w, err);
    return true;
  }
  return false;
}

// Sorts the query into four cases: no reassign_to leaves the default, none asks for no successor,
// a number names the author, and the rest is Invalid. Nothing is refused here; the use case
// receives the kind and decides.
useCases::Reassignment readReassignment(const http::Request& r) {
  platform::url::Values q = r.Query();
  useCases::Reassignment out;
  if (!q.Has("reassign_to")) return out;
  std::string v = q.Get("reassign_to");
  if (v == "none") {
    out.kind = useCases::Reassignment::Kind::None;
    return out;
  }
  try {
    // Base 10 within 32 bits: 12 becomes author 12, while abc, -1 or 4294967296 throw and end as
    // Invalid.
    out.AuthorID = static_cast<uint32_t>(platform::text::ParseUint(v, 10, 32));
    out.kind = useCases::Reassignment::Kind::Author;
  } catch (const errors::Error&) {
    out.kind = useCases::Reassignment::Kind::Invalid;
  }
  return out;
}

// Holds a reference, so it must be written while the author it was built from still exists.
struct ownAuthorResponse {
  const domainauthor::Author& Author;
  bool SlugAdjusted;
  void WriteJSON(json::Writer& w) const {
    // The author's own keys, then the flag, in one object.
    std::string inner = json::Marshal(Author);
    // Drops the closing brace, so that the flag can be added before a new one. This relies on the
    // author being written as an object with at least one key: {\"id\":3} becomes
    // {\"id\":3,\"slug_adjusted\":true}.
    inner.pop_back();
    w.Raw(inner + ",\"slug_adjusted\":" + (SlugAdjusted ? "true" : "false") + "}");
  }
};

struct listResponse {
  const useCases::AuthorPage& Page;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("items", Page.Items);
    w.Field("total", Page.Total);
    w.Field("page", Page.Page);
    w.Field("size", Page.Size);
    w.EndObject();
  }
};

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::ListAuthorsUseCase> list,
                   std::shared_ptr<useCases::CreateAuthorUseCase> create,
                   std::shared_ptr<useCases::CreateMyAuthorUseCase> createMine,
                   std::shared_ptr<useCases::UpdateAuthorUseCase> update,
                   std::shared_ptr<useCases::DeleteAuthorUseCase> del) {
  return Handler{std::move(list), std::move(create), std::move(createMine), std::move(update), std::move(del)};
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  platform::url::Values q = r.Query();
  auto page = pkg::listquery::IntQueryParam(q, "page", kDefaultPage);
  auto size = pkg::listquery::IntQueryParam(q, "size", kDefaultSize);
  std::string search = q.Get("q");
  // The two optionals are tested first, as the later terms read their values. The search text is
  // limited to 200 characters, not bytes, so letters outside ASCII do not shorten it.
  if (!page || !size || *page < 1 || !pkg::listquery::IsPageSize(*size) || platform::text::RuneCount(search) > 200) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  const useCases::AuthorPage found =
      ListUseCase->List(r.Context(), search, *page, *size, pkg::access::CallerOf(r).Grants);
  // The total is given in the header as well as in the body, and has to be set before the body is
  // written.
  w.Header().Set("X-Total-Count", std::to_string(found.Total));
  response::WriteJSON(w, 200, listResponse{found});
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  // Set before anything reads the body, or the limit would come too late.
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  PostAuthor body;
  if (!pkg::decode::JSONBody(r, body)) {
    pkg::decode::WriteBodyFailure(w, r);
    return;
  }
  if (refuseInvalid(w, body)) return;
  // A creation without links passes an empty list. The caller's grants go along, so the use case
  // can judge the rights beyond the permission checked by the route.
  const domainauthor::Author created =
      CreateUseCase->Create(r.Context(), body.Name, body.Slug, body.Bio, body.AvatarID, body.Website,
                            body.SocialLinks ? toLinks(*body.SocialLinks) : std::vector<domainauthor::SocialLink>{},
                            body.UserID, pkg::access::CallerOf(r).Grants);
  response::WriteJSON(w, 201, created);
}

void Handler::CreateMine(http::ResponseWriter& w, http::Request& r) const {
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The flag in the pair is reported to the client as slug_adjusted.
  const std::pair<domainauthor::Author, bool> created = CreateMyUseCase->Create(r.Context(), *id);
  response::WriteJSON(w, 201, ownAuthorResponse{created.first, created.second});
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) const {
  // Taken before the body is read, so a bad id is dealt with ahead of any fault in the body.
  const uint32_t authorID = response::IDParam(r);
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  auto body = readPatchAuthor(r);
  if (!body) {
    pkg::decode::WriteBodyFailure(w, r);
    return;
  }
  if (refuseInvalid(w, *body)) return;
  auto id = pkg::claims::UserId(r);
  if (!id) {
    http::Error(w, response::LoginRequired, 401);
    return;
  }
  // The caller's id goes along with the grants, because the right to edit can depend on being the
  // owner: the domain has an error for callers who are neither owner nor admin.
  const domainauthor::Author updated = UpdateUseCase->Update(
      r.Context(), authorID, useCases::AuthorCaller{*id, pkg::access::CallerOf(r).Grants}, body->toPatch());
  response::WriteJSON(w, 200, updated);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t authorID = response::IDParam(r);
  // Deleting an author who is still credited can fail with author_has_articles; the reassignment
  // tells the use case what to do with those articles.
  DeleteUseCase->Delete(r.Context(), authorID, readReassignment(r));
  w.WriteHeader(204);
}

http::Router NewAuthorRouter(const AuthorRoutes& uc, const std::vector<std::string>& trustedProxies) {
  auto h = std::make_shared<const Handler>(NewHandler(uc.ListAuthorsUseCase, uc.CreateAuthorUseCase,
                                                      uc.CreateMyAuthorUseCase, uc.UpdateAuthorUseCase,
                                                      uc.DeleteAuthorUseCase));
  // Builds the check of one permission key. It is called only while the routes are set up, so
  // capturing uc by reference holds.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };
  // The list knows no failure of its own: whatever fails is the server's.
  static const std::vector<response::ErrorAnswer> none;

  http::Router r;
  // Stands around both groups, and so also answers failures thrown by their middleware. The list
  // has an inner guard with the empty table, which takes its failures first.
  r.Use(response::Guard(writeAuthorError));
  r.Group([&](http::Router& read) {
    // Reading admits API keys as well as sessions. The permission check comes last, once the user
    // is authenticated, current and verified.
    read.Use({authtoken::Verifier(uc.Token), uc.APIKeyAuth, authtoken::Authenticator,
              middleware::RequireCurrentToken(uc.GetUserUseCase), middleware::RequireVerifiedUser(uc.GetUserUseCase),
              require("authors.view")});
    read.Get("/", response::Guarded(response::Table(none), http::BindMethod(h, &Handler::List)));
  });
  r.Group([&](http::Router& write) {
    // Writing is for sessions: RequireSession stands first and the API key middleware is absent.
    // The audit context is set ahead of the sign-in checks.
    write.Use({middleware::RequireSession, authtoken::Verifier(uc.Token),
               middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
               authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
               middleware::RequireVerifiedUser(uc.GetUserUseCase)});
    // Needs no permission key; any verified user with a session may ask for an author of its own.
    write.Post("/me", http::BindMethod(h, &Handler::CreateMine));
    // The permission is added route by route, behind the group's chain, so each check finds an
    // authenticated user.
    write.With({require("authors.edit")}).Patch("/{id}", http::BindMethod(h, &Handler::Update));
    write.With({require("authors.create")}).Post("/", http::BindMethod(h, &Handler::Create));
    write.With({require("authors.delete")}).Delete("/{id}", http::BindMethod(h, &Handler::Delete));
  });
  return r;
}

}  // namespace kestrune::api::handlers::author
