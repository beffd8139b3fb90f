#pragma once
// The handlers of /v1/media. Only the upload exists so far; the library
// routes (listing, renaming, deletion, merging, usage, purges and the
// variants of one image) join this record in their places.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/imageVariantUseCases.h"
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "internal/infrastructure/useCases/variantUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::media {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::CreateImageUseCase> CreateUseCase;
  // The item form of a new image, until the media library describes items.
  std::shared_ptr<useCases::DescribeUploadUseCase> DescribeUseCase;
  std::shared_ptr<useCases::ListImageVariantsUseCase> ListVariantsUseCase;
  std::shared_ptr<useCases::GenerateImageVariantUseCase> GenerateVariantUseCase;
  std::shared_ptr<useCases::GenerateAllImageVariantsUseCase> GenerateAllUseCase;
  std::shared_ptr<useCases::PurgeImageVariantUseCase> PurgeVariantUseCase;
  std::shared_ptr<useCases::GenerateVariantsOnUploadUseCase> GenerateOnUploadUseCase;

  // POST /: 201 with the new image's item, after the presets flagged for
  // uploads are rendered.
  void Upload(http::ResponseWriter& w, http::Request& r) const;
  // The variants of one image: GET, POST /{id}/variants and POST, DELETE
  // /{id}/variants/{name}.
  void ListVariants(http::ResponseWriter& w, http::Request& r) const;
  void GenerateAllVariants(http::ResponseWriter& w, http::Request& r) const;
  void GenerateVariant(http::ResponseWriter& w, http::Request& r) const;
  void PurgeVariant(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::CreateImageUseCase> create,
                   std::shared_ptr<useCases::DescribeUploadUseCase> describe);

// What the router is built from, named as the wiring's use case record names
// them.
struct MediaRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  http::Middleware APIKeyAuth;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  std::shared_ptr<useCases::CreateImageUseCase> CreateImageUseCase;
  std::shared_ptr<useCases::DescribeUploadUseCase> DescribeUploadUseCase;
  std::shared_ptr<useCases::ListImageVariantsUseCase> ListImageVariantsUseCase;
  std::shared_ptr<useCases::GenerateImageVariantUseCase> GenerateImageVariantUseCase;
  std::shared_ptr<useCases::GenerateAllImageVariantsUseCase> GenerateAllImageVariantsUseCase;
  std::shared_ptr<useCases::PurgeImageVariantUseCase> PurgeImageVariantUseCase;
  std::shared_ptr<useCases::GenerateVariantsOnUploadUseCase> GenerateVariantsOnUploadUseCase;
};

// Sessions and API keys alike pass the router-wide chain; the upload then
// needs media.upload and passes the per-user limit of 120 uploads a minute
// (counted after the permission check, shared by a user's sessions and
// keys).
http::Router NewMediaRouter(const MediaRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::media
