#pragma once
// The store of sites: listing and searching with article counts, reading,
// creating and updating, the single default flag, deletion that moves the
// articles elsewhere, the row locks that keep concurrent article writes of
// one site apart, and the sites' references to their default social image.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/site/site.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "platform/context/context.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace site = domain::site;

class SiteRepository : public site::Repository {
 public:
  explicit SiteRepository(platform::sql::DB db) : db_(std::move(db)) {}

  std::vector<site::Site> List(const platform::context::Context& ctx) override;
  site::Page Find(const platform::context::Context& ctx, const site::ListQuery& query) override;
  site::Site Get(const platform::context::Context& ctx, uint32_t siteID) override;
  site::Site GetByKey(const platform::context::Context& ctx, const std::string& key) override;
  site::Site GetByKeyUncounted(const platform::context::Context& ctx, const std::string& key) override;
  site::Site GetDefault(const platform::context::Context& ctx) override;
  site::Site Create(const platform::context::Context& ctx, const site::Site& site) override;
  site::Site Update(const platform::context::Context& ctx, const site::Site& site) override;
  site::Site SetDefault(const platform::context::Context& ctx, uint32_t siteID) override;
  void DeleteMovingArticles(const platform::context::Context& ctx, uint32_t siteID,
                            std::optional<uint32_t> destinationID) override;
  void LockSite(const platform::context::Context& ctx, uint32_t siteID) override;
  void TryLockSites(const platform::context::Context& ctx, const std::vector<uint32_t>& siteIDs) override;
  std::vector<uint32_t> ClearImage(const platform::context::Context& ctx, uint32_t imageID) override;
  std::vector<uint32_t> AssignImage(const platform::context::Context& ctx, const std::vector<uint32_t>& siteIDs,
                                    uint32_t imageID) override;
  int64_t RepointImage(const platform::context::Context& ctx, const std::vector<uint32_t>& oldImageIDs,
                       uint32_t newImageID) override;

 private:
  platform::sql::DB db_;
};

std::unique_ptr<SiteRepository> NewSiteRepository(const platform::sql::DB& db);

// Reads the site row with a waiting row lock held until the transaction on
// db ends; ErrSiteNotFound. The article store locks sites through this.
models::Site lockSite(const platform::sql::DB& db, uint32_t siteID);

// The title template of a site that stores none.
inline constexpr std::string_view kDefaultSiteTitleTemplate = "%title% | %site%";

}  // namespace kestrune::infrastructure::persistence::repositories
