#pragma once
// The handlers of /v1/media: the library (list, get, upload, rename,
// usage, delete, merge), the duplicate purge and the variants of one image.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/DeleteMediaUseCase.h"
#include "internal/infrastructure/useCases/GetMediaUsageUseCase.h"
#include "internal/infrastructure/useCases/MergeMediaUseCase.h"
#include "internal/infrastructure/useCases/imageVariantUseCases.h"
#include "internal/infrastructure/useCases/mediaLibraryUseCases.h"
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "internal/infrastructure/useCases/purgeUseCases.h"
#include "internal/infrastructure/useCases/variantUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::media {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::CreateImageUseCase> CreateUseCase;
  std::shared_ptr<useCases::ListMediaUseCase> ListUseCase;
  std::shared_ptr<useCases::RenameMediaUseCase> RenameUseCase;
  std::shared_ptr<useCases::GetMediaUsageUseCase> UsageUseCase;
  std::shared_ptr<useCases::ListImageVariantsUseCase> ListVariantsUseCase;
  std::shared_ptr<useCases::GenerateImageVariantUseCase> GenerateVariantUseCase;
  std::shared_ptr<useCases::GenerateAllImageVariantsUseCase> GenerateAllUseCase;
  std::shared_ptr<useCases::PurgeImageVariantUseCase> PurgeVariantUseCase;
  std::shared_ptr<useCases::GenerateVariantsOnUploadUseCase> GenerateOnUploadUseCase;
  std::shared_ptr<useCases::DeleteMediaUseCase> DeleteUseCase;
  std::shared_ptr<useCases::MergeMediaUseCase> MergeUseCase;
  std::shared_ptr<useCases::GetPurgeSettingsUseCase> PurgeSettingsUseCase;
  std::shared_ptr<useCases::UpdatePurgeSettingsUseCase> UpdatePurgeSettingsUseCase;
  std::shared_ptr<useCases::PreviewPurgeUseCase> PreviewPurgeUseCase;
  std::shared_ptr<useCases::RunPurgeUseCase> RunPurgeUseCase;

  // POST /: 201 with the new image's item, after the presets flagged for
  // uploads are rendered.
  void Upload(http::ResponseWriter& w, http::Request& r) const;
  // GET /: one page of the library with its counts.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET, PATCH /{id} and GET /{id}/usage.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Rename(http::ResponseWriter& w, http::Request& r) const;
  void Usage(http::ResponseWriter& w, http::Request& r) const;
  // The variants of one image: GET, POST /{id}/variants and POST, DELETE
  // /{id}/variants/{name}.
  void ListVariants(http::ResponseWriter& w, http::Request& r) const;
  void GenerateAllVariants(http::ResponseWriter& w, http::Request& r) const;
  void GenerateVariant(http::ResponseWriter& w, http::Request& r) const;
  void PurgeVariant(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{id}: 204; the image's site, author and article references are
  // cleared first.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  // POST /merge: the copies folded into the kept image.
  void Merge(http::ResponseWriter& w, http::Request& r) const;
  // The duplicate purge: GET, PATCH /purge-settings, GET /purge-preview and
  // POST /purge.
  void GetPurgeSettings(http::ResponseWriter& w, http::Request& r) const;
  void UpdatePurgeSettings(http::ResponseWriter& w, http::Request& r) const;
  void PreviewPurge(http::ResponseWriter& w, http::Request& r) const;
  void RunPurge(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The image's item with the status; 500 when describing it fails.
  void writeItem(http::ResponseWriter& w, http::Request& r, const domain::image::Image& img, int status) const;
};

// The tables of the library routes. The family answers by writeImageError;
// the routes named here by their own.
void writeImageError(http::ResponseWriter& w, const platform::errors::Error& err);
// GET /: a query the store refuses, else 500.
void writeMediaListError(http::ResponseWriter& w, const platform::errors::Error& err);
// PATCH /{id}: a name the store refuses, else writeImageError.
void writeRenameError(http::ResponseWriter& w, const platform::errors::Error& err);
void writeMergeError(http::ResponseWriter& w, const platform::errors::Error& err);
void writeImageVariantError(http::ResponseWriter& w, const platform::errors::Error& err);
void writePurgeError(http::ResponseWriter& w, const platform::errors::Error& err);

// One library item as the routes write it.
struct mediaItemResponse {
  const useCases::MediaItem& item;
  void WriteJSON(platform::json::Writer& w) const;
};

Handler NewHandler(std::shared_ptr<useCases::CreateImageUseCase> create,
                   std::shared_ptr<useCases::ListMediaUseCase> list,
                   std::shared_ptr<useCases::RenameMediaUseCase> rename,
                   std::shared_ptr<useCases::GetMediaUsageUseCase> usage);

// What the router is built from, named as the wiring's use case record names
// them.
struct MediaRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  http::Middleware APIKeyAuth;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  std::shared_ptr<useCases::CreateImageUseCase> CreateImageUseCase;
  std::shared_ptr<useCases::ListMediaUseCase> ListMediaUseCase;
  std::shared_ptr<useCases::ListImageVariantsUseCase> ListImageVariantsUseCase;
  std::shared_ptr<useCases::GenerateImageVariantUseCase> GenerateImageVariantUseCase;
  std::shared_ptr<useCases::GenerateAllImageVariantsUseCase> GenerateAllImageVariantsUseCase;
  std::shared_ptr<useCases::PurgeImageVariantUseCase> PurgeImageVariantUseCase;
  std::shared_ptr<useCases::GenerateVariantsOnUploadUseCase> GenerateVariantsOnUploadUseCase;
  std::shared_ptr<useCases::RenameMediaUseCase> RenameMediaUseCase;
  std::shared_ptr<useCases::GetMediaUsageUseCase> GetMediaUsageUseCase;
  std::shared_ptr<useCases::DeleteMediaUseCase> DeleteMediaUseCase;
  std::shared_ptr<useCases::MergeMediaUseCase> MergeMediaUseCase;
  std::shared_ptr<useCases::GetPurgeSettingsUseCase> GetPurgeSettingsUseCase;
  std::shared_ptr<useCases::UpdatePurgeSettingsUseCase> UpdatePurgeSettingsUseCase;
  std::shared_ptr<useCases::PreviewPurgeUseCase> PreviewPurgeUseCase;
  std::shared_ptr<useCases::RunPurgeUseCase> RunPurgeUseCase;
};

// Sessions and API keys alike pass the router-wide chain; the upload then
// needs media.upload and passes the per-user limit of 120 uploads a minute
// (counted after the permission check, shared by a user's sessions and
// keys).
http::Router NewMediaRouter(const MediaRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::media
