#pragma once
// The languages of sites: the language view of one site, the replacement of
// its language set against the revision the client read, and the one-time
// setup that confirms a default language for every site that has none yet
// and gives it to their articles without a language.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

namespace localization = domain::localization;

// The view of the site's languages: its rows and version counts built with
// the site's locale.
localization::View readSiteLanguages(const platform::context::Context& ctx, localization::Repository& languages,
                                     const domain::site::Site& site);

// The sites without a row that is both default and confirmed, by ascending id.
std::vector<domain::site::Site> pendingSites(const platform::context::Context& ctx, domain::site::Repository& sites,
                                             localization::Repository& languages);

class GetSiteLanguagesUseCase {
 public:
  GetSiteLanguagesUseCase(std::shared_ptr<domain::site::Repository> sites,
                          std::shared_ptr<localization::Repository> localization)
      : sites(std::move(sites)), localization(std::move(localization)) {}

  // ErrSiteNotFound for an unknown key.
  localization::View Get(const platform::context::Context& ctx, const std::string& key);

 private:
  std::shared_ptr<domain::site::Repository> sites;
  std::shared_ptr<localization::Repository> localization;
};

struct SiteLanguageEntry {
  std::string Lang;
  bool Enabled = false;
  std::optional<std::string> SocialLocale;
};

struct UpdateSiteLanguagesCommand {
  std::string Key;
  std::string Revision;
  std::string Default;
  std::vector<SiteLanguageEntry> Languages;
};

class UpdateSiteLanguagesUseCase {
 public:
  UpdateSiteLanguagesUseCase(std::shared_ptr<domain::transaction::Transactor> transactor,
                             std::shared_ptr<domain::audit::Recorder> recorder)
      : transactor(std::move(transactor)), recorder(std::move(recorder)) {}

  // The view as stored after the change. A site that still needs the setup
  // refuses every body (ErrNoConfirmedDefaultLanguage); a revision other than
  // the stored one gives ErrLanguagesChanged, and so does a lock that could
  // not be taken in time (matching the lock error too).
  localization::View Update(const platform::context::Context& ctx, const UpdateSiteLanguagesCommand& command);

 private:
  std::shared_ptr<domain::transaction::Transactor> transactor;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

// Writes the new rows unless they equal the current ones; marks the site's
// SEO summaries stale when the default language changes.
void replaceLanguages(const platform::context::Context& ctx, uint32_t siteID,
                      const std::vector<localization::Row>& current, const std::vector<localization::Row>& next,
                      const domain::transaction::Repositories& tx);
// At most a "default_language" and a "languages" change.
std::vector<domain::audit::Change> languageChanges(const std::vector<localization::Row>& before,
                                                   const std::vector<localization::Row>& after);
// "en, fr (off) [fr_FR]": the rows by tag, disabled ones marked, social
// locales in brackets.
std::string languagesLabel(const std::vector<localization::Row>& rows);

struct LanguageSetup {
  std::vector<localization::PendingSite> Sites;
  std::vector<localization::Option> Available;
};

class GetLanguageSetupUseCase {
 public:
  GetLanguageSetupUseCase(std::shared_ptr<domain::site::Repository> sites,
                          std::shared_ptr<localization::Repository> localization)
      : sites(std::move(sites)), localization(std::move(localization)) {}

  // The pending sites by id, each with its suggestion, and the choices.
  LanguageSetup Get(const platform::context::Context& ctx);

 private:
  std::shared_ptr<domain::site::Repository> sites;
  std::shared_ptr<localization::Repository> localization;
};

// Each site key, as sent, to its normalised tag; the tag errors of Normalize
// and ErrDuplicateSite, in list order.
std::map<std::string, std::string> normalizeSetupChoices(const std::vector<localization::SetupChoice>& choices);
// Locks the pending sites without waiting, in ascending id order, reading
// again after each pass until no new pending site shows up; the last read.
std::vector<domain::site::Site> lockPendingSites(const platform::context::Context& ctx,
                                                 const domain::transaction::Repositories& tx);
// The chosen keys that are no pending site's, sorted.
std::vector<std::string> skippedChoices(const std::map<std::string, std::string>& choices,
                                        const std::vector<domain::site::Site>& pending);

class ApplyLanguageSetupUseCase {
 public:
  ApplyLanguageSetupUseCase(std::shared_ptr<domain::transaction::Transactor> transactor,
                            std::shared_ptr<domain::audit::Recorder> recorder)
      : transactor(std::move(transactor)), recorder(std::move(recorder)) {}

  // Confirms the chosen language of every pending site in one transaction.
  // A pending site held by another transaction fails the whole setup at once
  // with an error matching ErrSetupInProgress and the lock error.
  localization::SetupResult Apply(const platform::context::Context& ctx,
                                  const std::vector<localization::SetupChoice>& choices);

 private:
  struct confirmed {
    localization::SetupResult result;
    std::vector<domain::site::Site> sites;
  };
  confirmed confirm(const platform::context::Context& ctx, const std::vector<localization::SetupChoice>& choices);
  localization::SetupAssignment confirmSite(const platform::context::Context& ctx, const std::string& tag,
                                            const domain::transaction::Repositories& tx,
                                            const domain::site::Site& site);
  void recordConfirmed(const platform::context::Context& ctx, const confirmed& done);

  std::shared_ptr<domain::transaction::Transactor> transactor;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

inline std::shared_ptr<GetSiteLanguagesUseCase> NewGetSiteLanguagesUseCase(
    std::shared_ptr<domain::site::Repository> sites, std::shared_ptr<localization::Repository> localization) {
  return std::make_shared<GetSiteLanguagesUseCase>(std::move(sites), std::move(localization));
}
inline std::shared_ptr<UpdateSiteLanguagesUseCase> NewUpdateSiteLanguagesUseCase(
    std::shared_ptr<domain::transaction::Transactor> transactor, std::shared_ptr<domain::audit::Recorder> recorder) {
  return std::make_shared<UpdateSiteLanguagesUseCase>(std::move(transactor), std::move(recorder));
}
inline std::shared_ptr<GetLanguageSetupUseCase> NewGetLanguageSetupUseCase(
    std::shared_ptr<domain::site::Repository> sites, std::shared_ptr<localization::Repository> localization) {
  return std::make_shared<GetLanguageSetupUseCase>(std::move(sites), std::move(localization));
}
inline std::shared_ptr<ApplyLanguageSetupUseCase> NewApplyLanguageSetupUseCase(
    std::shared_ptr<domain::transaction::Transactor> transactor, std::shared_ptr<domain::audit::Recorder> recorder) {
  return std::make_shared<ApplyLanguageSetupUseCase>(std::move(transactor), std::move(recorder));
}

}  // namespace kestrune::infrastructure::useCases
