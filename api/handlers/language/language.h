#pragma once
// The handlers of the languages of sites: the language view and the
// replacement of one site's languages (on the site router), and the one-time
// language setup of the sites that have no confirmed default language yet
// (under /v1/language). Every use-case error is answered through one ordered
// table.
#include <memory>

#include "internal/infrastructure/useCases/languageUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::language {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct SiteLanguagesHandler {
  std::shared_ptr<useCases::GetSiteLanguagesUseCase> GetUseCase;
  std::shared_ptr<useCases::UpdateSiteLanguagesUseCase> UpdateUseCase;

  // GET /{key}/languages: the language view.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // PUT /{key}/languages: the whole new set with the revision read; the view
  // as stored afterwards.
  void Update(http::ResponseWriter& w, http::Request& r) const;
};

SiteLanguagesHandler NewSiteLanguagesHandler(std::shared_ptr<useCases::GetSiteLanguagesUseCase> get,
                                             std::shared_ptr<useCases::UpdateSiteLanguagesUseCase> update);

struct SetupHandler {
  std::shared_ptr<useCases::GetLanguageSetupUseCase> GetUseCase;
  std::shared_ptr<useCases::ApplyLanguageSetupUseCase> ApplyUseCase;

  // GET /setup: the pending sites with their suggestions, and the choices.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /setup: one language per pending site.
  void Apply(http::ResponseWriter& w, http::Request& r) const;
};

SetupHandler NewSetupHandler(std::shared_ptr<useCases::GetLanguageSetupUseCase> get,
                             std::shared_ptr<useCases::ApplyLanguageSetupUseCase> apply);

// The first row of the language error table that err is or wraps, as a
// plain-text code with its status; 500 "Internal server error" otherwise.
void writeLocalizationError(http::ResponseWriter& w, const platform::errors::Error& err);

}  // namespace kestrune::api::handlers::language
