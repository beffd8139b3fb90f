/*
 * Answers the site routes: list, create, edit, make default and delete. Bodies are first read
 * member by member into a record that wraps the use case's own command, then checked against the
 * record's validation rules, and passed on once both steps succeed. Handlers write refusals of
 * malformed input themselves but let use case errors escape as exceptions. writeSiteError maps
 * such errors to a status and a short code, trying a missing permission first, then the table from
 * top to bottom.
 */
#include "api/handlers/site/site.h"

#include "api/pkg/access/access.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/errortable.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::site {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace decode = pkg::decode;
namespace domainsite = domain::site;

namespace {

// Applies when a query names a page without a size.
constexpr int64_t kDefaultPageSize = 25;

// Order matters: an error that wraps two of these takes the answer of the upper row. A new, more
// specific error therefore belongs above the broader one it wraps.
const std::vector<response::ErrorAnswer>& siteErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {domainsite::ErrSiteNotFound, 404, "site_not_found"},
      {domainsite::ErrSiteKeyExists, 409, "site_key_taken"},
      {domainsite::ErrSiteHasArticles, 409, "site_has_articles"},
      {domainsite::ErrDeleteDefaultSite, 403, "default_site"},
      {domainsite::ErrSiteKeyImmutable, 400, "key_immutable"},
      {domainsite::ErrInvalidSiteURL, 400, "invalid_site_url"},
      {domainsite::ErrTitleTemplateMissingTitle, 400, "invalid_title_template"},
      {domainsite::ErrInvalidTimeZone, 422, "invalid_time_zone"},
      {domainsite::ErrInvalidLocale, 400, "invalid_locale"},
      {domainsite::ErrInvalidPublicURLPattern, 422, "invalid_pattern"},
      {domainsite::ErrPatternScheme, 422, "invalid_scheme"},
      {domainsite::ErrPatternHost, 422, "invalid_host"},
      {domainsite::ErrPatternPlaceholder, 422, "unknown_placeholder"},
      {domainsite::ErrPatternEncoding, 422, "not_encoded"},
      {domainsite::ErrPatternMissingSlug, 422, "missing_slug"},
      {domain::image::ErrImageNotFound, 400, "image_not_found"},
      {domainsite::ErrDefaultFlagRoute, 400, "use_set_default"},
      {domainsite::ErrInvalidSiteReassignDestination, 400, "invalid_reassign"},
  };
  return rows;
}

// Size 0 stands for an unpaged listing, which is why the Size rule skips zero. The page starts at
// 1.
struct listQuery {
  int64_t Page = 1;
  int64_t Size = 0;
  std::string Q;

  static constexpr std::string_view ValidationName = "listQuery";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Page", Page, "gte=1");
    f.Add("Size", Size, "omitempty,oneof=5 25 50 100");
    f.Add("Q", Q, "max=200");
  }
};

// Nothing when a value does not parse; a query with neither page nor size is
// unpaged.
std::optional<listQuery> readListQuery(const http::Request& r) {
  platform::url::Values q = r.Query();
  listQuery out;
  try {
    // ParseInt throws on text that is not a number, an outcome the catch below turns into nothing.
    if (q.Has("page")) out.Page = platform::text::ParseInt(q.Get("page"));
    // ?page=3 gives page 3 of size 25, ?size=50 gives page 1 of size 50, and a query with neither
    // keeps size 0.
    if (q.Has("page") || q.Has("size")) {
      out.Size = q.Has("size") ? platform::text::ParseInt(q.Get("size")) : kDefaultPageSize;
      // An explicit size=0 must be stopped here: validation would skip it as empty and the caller
      // would get the unpaged list.
      if (out.Size == 0) return std::nullopt;
    }
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  out.Q = q.Get("q");
  return out;
}

// Wraps the create command so that decoding fills it directly. Locale, the social image id and the
// default flag have no rule here; a bad locale or unknown image has its own row in the error
// table.
struct PostSite {
  useCases::CreateSiteCommand Site;

  static constexpr std::string_view ValidationName = "PostSite";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Name", Site.Name, "required,sitename");
    f.Add("Key", Site.Key, "required,sitekey");
    f.Add("BaseURL", Site.BaseURL, "required");
    f.Add("DefaultRobots", Site.DefaultRobots, "omitempty,oneof=index noindex");
    f.Add("SiteName", Site.SiteName, "max=100");
    f.Add("TitleTemplate", Site.TitleTemplate, "omitempty,max=200");
    f.Add("DefaultDescription", Site.DefaultDescription, "max=320");
  }
  void Read(decode::Members& m) {
    m.Text("name", Site.Name);
    m.Text("key", Site.Key);
    m.Text("base_url", Site.BaseURL);
    m.Text("default_robots", Site.DefaultRobots);
    m.Text("locale", Site.Locale);
    m.Uint32("default_social_image_id", Site.DefaultSocialImageID);
    m.Bool("is_default", Site.IsDefault);
    m.Text("site_name", Site.SiteName);
    m.Text("title_template", Site.TitleTemplate);
    m.Text("default_description", Site.DefaultDescription);
  }
};

// An edit key whose JSON null clears the value: a present key is Set; null
// leaves Value empty; any other value must have the type.
template <typename T, typename Convert>
void readClearable(decode::Members& m, std::string_view name, useCases::Clearable<T>& out, Convert convert) {
  // Three outcomes: a missing key leaves out untouched, null gives Set with an empty Value, and a
  // convertible value gives Set with that Value.
  const json::Value* v = m.Find(name);
  if (v == nullptr) return;
  // Set is raised before the null test, since a null is itself an instruction to clear.
  out.Set = true;
  if (v->IsNull()) return;
  if (auto got = convert(*v)) {
    out.Value = std::move(*got);
  } else {
    // Marks the whole body as failed, so the Set already raised has no effect: readBody refuses
    // the record.
    m.Fail();
  }
}

// The edit counterpart of PostSite: its rules skip values left out, so a body may carry a single
// member. The URL pattern and the time zone can be set here but not on creation.
struct PatchSite {
  useCases::SitePatch Patch;

  static constexpr std::string_view ValidationName = "PatchSite";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Name", Patch.Name, "omitempty,sitename");
    f.Add("Key", Patch.Key, "omitempty,sitekey");
    f.Add("DefaultRobots", Patch.DefaultRobots, "omitempty,oneof=index noindex");
    f.Add("SiteName", Patch.SiteName, "omitempty,max=100");
    f.Add("TitleTemplate", Patch.TitleTemplate, "omitempty,max=200");
    f.Add("DefaultDescription", Patch.DefaultDescription, "omitempty,max=320");
  }
  void Read(decode::Members& m) {
    useCases::SitePatch& p = Patch;
    m.Text("name", p.Name);
    m.Text("key", p.Key);
    m.Text("base_url", p.BaseURL);
    m.Text("default_robots", p.DefaultRobots);
    // Locale, social image, pattern and time zone can be cleared with null; the remaining members
    // go through the plain readers.
    readClearable(m, "locale", p.Locale, decode::AsText);
    readClearable(m, "default_social_image_id", p.DefaultSocialImageID, decode::AsUint32);
    m.Bool("is_default", p.IsDefault);
    m.Text("site_name", p.SiteName);
    m.Text("title_template", p.TitleTemplate);
    m.Text("default_description", p.DefaultDescription);
    readClearable(m, "public_url_pattern", p.PublicURLPattern, decode::AsText);
    readClearable(m, "time_zone", p.TimeZone, decode::AsText);
  }
};

// Decodes and validates the body; false when the refusal has been written.
template <typename T>
bool readBody(http::ResponseWriter& w, http::Request& r, T& record) {
  // Decoding comes first because the rules look at the filled record. The reason for a failure is
  // taken from the request by WriteBodyFailure.
  if (!decode::ReadRecord(r, record)) {
    decode::WriteBodyFailure(w, r);
    return false;
  }
  // Unlike the listing, which answers a fixed text, this sends the validator's own message.
  if (auto err = validator::SharedValidator().Struct(record)) {
    http::Error(w, err.Text(), 400);
    return false;
  }
  return true;
}

// Keeps three cases apart: no parameter (empty, not invalid), a usable id, and a parameter that is
// present but not an id (empty and invalid).
struct reassign {
  std::optional<uint32_t> destination;
  bool invalid = false;
};

reassign readReassign(const http::Request& r) {
  platform::url::Values q = r.Query();
  if (!q.Has("reassign_to")) return {};
  try {
    // Parsed within 32 bits, so the cast loses nothing: 4294967295 is accepted, 4294967296 throws
    // and becomes invalid.
    return {static_cast<uint32_t>(platform::text::ParseUint(q.Get("reassign_to"), 10, 32)), false};
  } catch (const errors::Error&) {
    return {std::nullopt, true};
  }
}

void writeSite(http::ResponseWriter& w, int status, const domainsite::Site& s) { response::WriteJSON(w, status, s); }

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::ListSitesUseCase> list,
                   std::shared_ptr<useCases::CreateSiteUseCase> create,
                   std::shared_ptr<useCases::UpdateSiteUseCase> update,
                   std::shared_ptr<useCases::SetDefaultSiteUseCase> setDefault,
                   std::shared_ptr<useCases::DeleteSiteUseCase> remove) {
  return Handler{std::move(list), std::move(create), std::move(update), std::move(setDefault), std::move(remove)};
}

void writeSiteError(http::ResponseWriter& w, const errors::Error& err) {
  // Only the edit checks the caller's grants on the way.
  if (pkg::access::WriteIfMissingPermission(w, err)) return;
  // An error without a row gives a general 500, so its text does not reach the client.
  if (!response::WriteFirstMatch(w, err, siteErrors())) http::Error(w, response::InternalError, 500);
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  std::optional<listQuery> q = readListQuery(r);
  // Validation yields an error when a rule fails, so both an unreadable and an out-of-range query
  // end in the same 400.
  if (!q || validator::SharedValidator().Struct(*q)) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  const domainsite::Page page = ListUseCase->ListPage(r.Context(), q->Q, q->Page, q->Size);
  // Set before the body is written, because headers leave with the status. It carries the total,
  // which can exceed the number of items on a page.
  w.Header().Set("X-Total-Count", std::to_string(page.Total));
  response::WriteJSON(w, 200, page.Items);
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  PostSite body;
  if (!readBody(w, r, body)) return;
  const domainsite::Site created = CreateUseCase->Create(r.Context(), body.Site);
  writeSite(w, 201, created);
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  PatchSite body;
  if (!readBody(w, r, body)) return;
  // The caller's grants travel with the command because the permission an edit needs can depend on
  // which members it changes; the use case checks them and its error is answered by
  // writeSiteError.
  const domainsite::Site saved =
      UpdateUseCase->Update(r.Context(), useCases::UpdateSiteCommand{id, pkg::access::CallerOf(r).Grants, body.Patch});
  writeSite(w, 200, saved);
}

void Handler::SetDefault(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  const domainsite::Site s = SetDefaultUseCase->SetDefault(r.Context(), id);
  writeSite(w, 200, s);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  // An unreadable destination is not answered here. The flag goes to the use case along with the
  // id, which leaves it to decide which refusal comes first.
  reassign dest = readReassign(r);
  DeleteUseCase->Delete(r.Context(), id, dest.destination, dest.invalid);
  w.WriteHeader(204);
}

}  // namespace kestrune::api::handlers::site
