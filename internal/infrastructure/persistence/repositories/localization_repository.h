#pragma once
// The store of a site's languages (site_languages): the rows with their
// flags, the sites whose default language is confirmed, the versions per
// language, the replacement of a site's rows with the fewest writes, and the
// language chosen in the language setup. Its writers open no transaction of
// their own: the use cases call them inside theirs, after locking the site.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/localization/localization.h"
#include "platform/context/context.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace localization = domain::localization;

class LocalizationRepository : public localization::Repository {
 public:
  explicit LocalizationRepository(platform::sql::DB db) : db_(std::move(db)) {}

  std::vector<localization::Row> Rows(const platform::context::Context& ctx, uint32_t siteID) override;
  std::map<uint32_t, bool> ConfirmedSites(const platform::context::Context& ctx) override;
  localization::CountsByTag VersionCounts(const platform::context::Context& ctx, uint32_t siteID) override;
  void Replace(const platform::context::Context& ctx, uint32_t siteID,
               const std::vector<localization::Row>& rows) override;
  void ConfirmSetup(const platform::context::Context& ctx, uint32_t siteID, const std::string& tag) override;

 private:
  platform::sql::DB db_;
};

std::unique_ptr<LocalizationRepository> NewLocalizationRepository(const platform::sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
