/*
 * Serves the languages of one site and the language setup across sites: bodies are read into
 * records, validated, copied into commands or choices, and the use case's result is sent back as
 * JSON. Each record takes part in two steps, Read to fill it and ValidationFields to say what must
 * be present, and readBody runs them in that order. Handlers dereference optional fields only
 * after readBody has returned true. They do not catch the use cases' errors;
 * writeLocalizationError maps such errors to a status and code through one ordered table.
 */
#include "api/handlers/language/language.h"

#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/errortable.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "internal/domain/language/language.h"
#include "internal/domain/site/site.h"

namespace kestrune::api::handlers::language {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace decode = pkg::decode;
namespace localization = domain::localization;

namespace {

// The order decides the code of an error that matches several rows: lock
// contention arrives wrapped as a changed revision or a running setup.
const std::vector<response::ErrorAnswer>& localizationErrors() {
  // Built once and returned by reference. 409 rows are conflicts with the present state, 422 rows
  // are refused values. With the first match winning, an error that fits both ErrLanguagesChanged
  // and ErrInvalidLanguageTag is answered as 409 languages_changed.
  static const std::vector<response::ErrorAnswer> rows = {
      {domain::site::ErrSiteNotFound, 404, "site_not_found"},
      {localization::ErrNoConfirmedDefaultLanguage, 409, "setup_required"},
      {localization::ErrLanguagesChanged, 409, "languages_changed"},
      {localization::ErrLanguageInUse, 409, "language_in_use"},
      {localization::ErrSetupInProgress, 409, "setup_in_progress"},
      {localization::ErrDefaultNotEnabled, 422, "default_not_enabled"},
      {localization::ErrNoEnabledLanguage, 422, "no_enabled_language"},
      {localization::ErrDuplicateLanguage, 422, "duplicate_language"},
      {localization::ErrInvalidSocialLocale, 422, "invalid_social_locale"},
      {localization::ErrPendingSiteNeedsLanguage, 422, "setup_incomplete"},
      {localization::ErrDuplicateSite, 422, "duplicate_site"},
      {domain::language::ErrInvalidLanguageTag, 422, "invalid_language"},
      {domain::language::ErrUnsupportedLanguage, 422, "unsupported_language"},
  };
  return rows;
}

// Each element of a list member read into a record; JSON null leaves the
// list absent, anything but an array (or an element that is no object) fails
// the body.
template <typename T>
void readList(decode::Members& m, std::string_view name, std::optional<std::vector<T>>& out) {
  const json::Value* v = m.Find(name);
  // A missing member and a null one are treated alike and are no failure here; the "required" rule
  // on the list is what refuses them later.
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) {
    m.Fail();
    return;
  }
  // Collected in a local and moved out only at the end, so a failure halfway leaves the caller's
  // list absent and not partly filled.
  std::vector<T> items;
  for (const json::Value& element : v->AsArray()) {
    // A null element gets past this check and is read in the same way as an object; strings,
    // numbers and nested arrays fail the body.
    if (!element.IsObject() && !element.IsNull()) {
      m.Fail();
      return;
    }
    decode::Members em(element);
    T item;
    item.Read(em);
    // The element has its own reader, so a wrong type inside it has to be carried over to the
    // outer one, or the body would count as well formed.
    if (em.Mismatch()) {
      m.Fail();
      return;
    }
    items.push_back(std::move(item));
  }
  // An empty array ends up as a present list with no items, which is not the same as an absent
  // list.
  out = std::move(items);
}

struct PutLanguage {
  std::string Lang;
  // Optional so that an explicit false can be told from a missing member; only the latter breaks
  // the "required" rule. Lang and SocialLocale have no rule here and reach the use case as they
  // were read.
  std::optional<bool> Enabled;
  std::optional<std::string> SocialLocale;

  static constexpr std::string_view ValidationName = "PutLanguage";
  void ValidationFields(validator::Fields& f) const { f.Add("Enabled", Enabled, "required"); }
  void Read(decode::Members& m) {
    m.Text("lang", Lang);
    m.Bool("enabled", Enabled);
    m.Text("social_locale", SocialLocale);
  }
};

struct PutSiteLanguages {
  std::optional<std::string> Revision;
  std::optional<std::string> Default;
  std::optional<std::vector<PutLanguage>> Languages;

  static constexpr std::string_view ValidationName = "PutSiteLanguages";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Revision", Revision, "required");
    f.Add("Default", Default, "required");
    // "dive" applies the rules of PutLanguage to each element. Update depends on it, because it
    // dereferences Enabled for every language.
    f.Add("Languages", Languages, "required,dive");
  }
  void Read(decode::Members& m) {
    m.Text("revision", Revision);
    m.Text("default", Default);
    readList(m, "languages", Languages);
  }
};

struct PostSetupSite {
  std::string Key;
  std::string Lang;

  static constexpr std::string_view ValidationName = "PostSetupSite";
  // Only the key is required. A site sent without a language keeps an empty Lang, which is passed
  // on for the use case to judge.
  void ValidationFields(validator::Fields& f) const { f.Add("Key", Key, "required"); }
  void Read(decode::Members& m) {
    m.Text("key", Key);
    m.Text("lang", Lang);
  }
};

struct PostSetup {
  std::optional<std::vector<PostSetupSite>> Sites;

  static constexpr std::string_view ValidationName = "PostSetup";
  void ValidationFields(validator::Fields& f) const { f.Add("Sites", Sites, "required,dive"); }
  void Read(decode::Members& m) { readList(m, "sites", Sites); }
};

// Decodes and validates the body; every refusal is the one bad-body answer
// (413 past the cap).
template <typename T>
bool readBody(http::ResponseWriter& w, http::Request& r, T& record) {
  // Validation runs only on a body that decoded, and Struct returns something truthy when a rule
  // is broken, hence the negation. When this function returns false the answer is already written,
  // so the caller must return without writing again.
  bool ok = decode::ReadRecord(r, record) && !validator::SharedValidator().Struct(record);
  if (!ok) decode::WriteBodyFailure(w, r);
  return ok;
}

template <typename T>
void writeJSON(http::ResponseWriter& w, const T& value) {
  response::WriteJSON(w, 200, value);
}

}  // namespace

void writeLocalizationError(http::ResponseWriter& w, const errors::Error& err) {
  // An error that matches no row gets a fixed 500 text, so its own message does not reach the
  // client.
  if (!response::WriteFirstMatch(w, err, localizationErrors())) http::Error(w, response::InternalError, 500);
}

SiteLanguagesHandler NewSiteLanguagesHandler(std::shared_ptr<useCases::GetSiteLanguagesUseCase> get,
                                             std::shared_ptr<useCases::UpdateSiteLanguagesUseCase> update) {
  return SiteLanguagesHandler{std::move(get), std::move(update)};
}

SetupHandler NewSetupHandler(std::shared_ptr<useCases::GetLanguageSetupUseCase> get,
                             std::shared_ptr<useCases::ApplyLanguageSetupUseCase> apply) {
  return SetupHandler{std::move(get), std::move(apply)};
}

void SiteLanguagesHandler::Get(http::ResponseWriter& w, http::Request& r) const {
  localization::View view = GetUseCase->Get(r.Context(), http::URLParam(r, "key"));
  writeJSON(w, view);
}

void SiteLanguagesHandler::Update(http::ResponseWriter& w, http::Request& r) const {
  PutSiteLanguages body;
  if (!readBody(w, r, body)) return;
  // Revision and Default can be dereferenced because their "required" rules have passed. The
  // language list starts empty and is filled below.
  useCases::UpdateSiteLanguagesCommand command{http::URLParam(r, "key"), *body.Revision, *body.Default, {}};
  // Order and repeats are kept as sent; nothing is merged or sorted here, so a language given
  // twice reaches the use case twice.
  for (const auto& l : *body.Languages) command.Languages.push_back({l.Lang, *l.Enabled, l.SocialLocale});
  // The answer is the view the update returns, of the same type as the one Get sends, so a client
  // can handle both alike.
  localization::View view = UpdateUseCase->Update(r.Context(), command);
  writeJSON(w, view);
}

void SetupHandler::Get(http::ResponseWriter& w, http::Request& r) const {
  useCases::LanguageSetup setup = GetUseCase->Get(r.Context());
  // The lists are moved, not copied, out of the local setup. The temporary view lives until the
  // call has finished writing.
  writeJSON(w, localization::SetupView{std::move(setup.Sites), std::move(setup.Available)});
}

void SetupHandler::Apply(http::ResponseWriter& w, http::Request& r) const {
  PostSetup body;
  if (!readBody(w, r, body)) return;
  std::vector<localization::SetupChoice> choices;
  // Sites are dereferenced on the strength of the "required" rule. Choices keep the order and
  // repeats of the body.
  for (const auto& s : *body.Sites) choices.push_back({s.Key, s.Lang});
  localization::SetupResult result = ApplyUseCase->Apply(r.Context(), choices);
  writeJSON(w, result);
}

}  // namespace kestrune::api::handlers::language
