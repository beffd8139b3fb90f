#pragma once
// Sites: creating, editing, making one the default, deleting one with its
// articles moved elsewhere, and listing. The routes check who may manage
// sites; inside, the only permission decision is that only the Owner changes
// a site's time zone, because it moves every scheduled wall-clock time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/domain/audit/audit.h"
#include "internal/domain/image/image.h"
#include "internal/domain/role/role.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

namespace site = domain::site;

// A field of a partial edit that JSON null clears: Set tells a present key
// from an absent one, Value is empty for null.
template <typename T>
struct Clearable {
  bool Set = false;
  std::optional<T> Value;
};

// The fields an edit may carry; absent ones keep the stored value.
struct SitePatch {
  std::optional<std::string> Name;
  std::optional<std::string> Key;
  std::optional<std::string> BaseURL;
  std::optional<std::string> DefaultRobots;
  Clearable<std::string> Locale;
  Clearable<uint32_t> DefaultSocialImageID;
  std::optional<bool> IsDefault;
  std::optional<std::string> SiteName;
  std::optional<std::string> TitleTemplate;
  std::optional<std::string> DefaultDescription;
  Clearable<std::string> PublicURLPattern;
  // Null is refused as an invalid time zone.
  Clearable<std::string> TimeZone;
};

struct UpdateSiteCommand {
  uint32_t SiteID = 0;
  domain::role::GrantSet Grants;
  SitePatch Patch;
};

struct CreateSiteCommand {
  std::string Name;
  std::string Key;
  std::string BaseURL;
  std::string DefaultRobots;
  std::optional<std::string> Locale;
  std::optional<uint32_t> DefaultSocialImageID;
  bool IsDefault = false;
  std::string SiteName;
  std::optional<std::string> TitleTemplate;
  std::string DefaultDescription;
};

// The stored template for an absent one; ErrTitleTemplateMissingTitle for a
// given one without %title% (an empty one included).
std::string resolveTitleTemplate(const std::optional<std::string>& titleTemplate);

class CreateSiteUseCase {
 public:
  CreateSiteUseCase(std::shared_ptr<site::Repository> sites, std::shared_ptr<domain::image::Repository> images,
                    std::shared_ptr<domain::audit::Recorder> recorder)
      : siteRepository(std::move(sites)), imageRepository(std::move(images)), recorder(std::move(recorder)) {}

  // The new site, without language rows (it waits for the language setup).
  site::Site Create(const platform::context::Context& ctx, const CreateSiteCommand& command);

 private:
  site::Site create(const platform::context::Context& ctx, const CreateSiteCommand& command);

  std::shared_ptr<site::Repository> siteRepository;
  std::shared_ptr<domain::image::Repository> imageRepository;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

class UpdateSiteUseCase {
 public:
  UpdateSiteUseCase(std::shared_ptr<site::Repository> sites, std::shared_ptr<domain::image::Repository> images,
                    std::shared_ptr<domain::audit::Recorder> recorder,
                    std::shared_ptr<domain::transaction::Transactor> transactor)
      : siteRepository(std::move(sites)),
        imageRepository(std::move(images)),
        recorder(std::move(recorder)),
        transactor(std::move(transactor)) {}

  // The saved site, or the stored one when the edit changes nothing (then
  // nothing is written or recorded).
  site::Site Update(const platform::context::Context& ctx, const UpdateSiteCommand& command);

 private:
  site::Site apply(const platform::context::Context& ctx, const site::Site& current, const UpdateSiteCommand& command);
  std::vector<domain::audit::Change> changes(const platform::context::Context& ctx, const site::Site& before,
                                             const site::Site& after);
  site::Site save(const platform::context::Context& ctx, const site::Site& stored, const site::Site& edited);

  std::shared_ptr<site::Repository> siteRepository;
  std::shared_ptr<domain::image::Repository> imageRepository;
  std::shared_ptr<domain::audit::Recorder> recorder;
  std::shared_ptr<domain::transaction::Transactor> transactor;
};

class DeleteSiteUseCase {
 public:
  DeleteSiteUseCase(std::shared_ptr<site::Repository> sites, std::shared_ptr<domain::audit::Recorder> recorder)
      : siteRepository(std::move(sites)), recorder(std::move(recorder)) {}

  // destinationInvalid: the destination parameter was sent but malformed; it
  // only matters when the site has articles to move.
  void Delete(const platform::context::Context& ctx, uint32_t siteID, std::optional<uint32_t> destination,
              bool destinationInvalid);

 private:
  void remove(const platform::context::Context& ctx, const site::Site& s, std::optional<uint32_t> destination,
              bool destinationInvalid);
  uint32_t destinationFor(const platform::context::Context& ctx, const site::Site& s,
                          std::optional<uint32_t> destination, bool destinationInvalid);

  std::shared_ptr<site::Repository> siteRepository;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

class SetDefaultSiteUseCase {
 public:
  SetDefaultSiteUseCase(std::shared_ptr<site::Repository> sites, std::shared_ptr<domain::audit::Recorder> recorder)
      : siteRepository(std::move(sites)), recorder(std::move(recorder)) {}

  site::Site SetDefault(const platform::context::Context& ctx, uint32_t siteID);

 private:
  std::shared_ptr<site::Repository> siteRepository;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

class ListSitesUseCase {
 public:
  explicit ListSitesUseCase(std::shared_ptr<site::Repository> sites) : siteRepository(std::move(sites)) {}

  // A size of 0 or less answers every match.
  site::Page ListPage(const platform::context::Context& ctx, const std::string& q, int64_t page, int64_t size);

 private:
  std::shared_ptr<site::Repository> siteRepository;
};

inline std::shared_ptr<ListSitesUseCase> NewListSitesUseCase(std::shared_ptr<site::Repository> sites) {
  return std::make_shared<ListSitesUseCase>(std::move(sites));
}
inline std::shared_ptr<CreateSiteUseCase> NewCreateSiteUseCase(std::shared_ptr<site::Repository> sites,
                                                               std::shared_ptr<domain::image::Repository> images,
                                                               std::shared_ptr<domain::audit::Recorder> recorder) {
  return std::make_shared<CreateSiteUseCase>(std::move(sites), std::move(images), std::move(recorder));
}
inline std::shared_ptr<UpdateSiteUseCase> NewUpdateSiteUseCase(
    std::shared_ptr<site::Repository> sites, std::shared_ptr<domain::image::Repository> images,
    std::shared_ptr<domain::audit::Recorder> recorder, std::shared_ptr<domain::transaction::Transactor> transactor) {
  return std::make_shared<UpdateSiteUseCase>(std::move(sites), std::move(images), std::move(recorder),
                                             std::move(transactor));
}
inline std::shared_ptr<SetDefaultSiteUseCase> NewSetDefaultSiteUseCase(
    std::shared_ptr<site::Repository> sites, std::shared_ptr<domain::audit::Recorder> recorder) {
  return std::make_shared<SetDefaultSiteUseCase>(std::move(sites), std::move(recorder));
}
inline std::shared_ptr<DeleteSiteUseCase> NewDeleteSiteUseCase(std::shared_ptr<site::Repository> sites,
                                                               std::shared_ptr<domain::audit::Recorder> recorder) {
  return std::make_shared<DeleteSiteUseCase>(std::move(sites), std::move(recorder));
}

}  // namespace kestrune::infrastructure::useCases
