#pragma once
// The routes under /v1/image-variants: administrators list, create, replace,
// enable or disable, delete and purge variant presets, and read and purge
// the variant cache. Session only: the router has no API-key step, so a
// bearer key is just an invalid token here.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/variantUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::imagevariant {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::ListVariantsUseCase> list;
  std::shared_ptr<useCases::CreateVariantUseCase> create;
  std::shared_ptr<useCases::UpdateVariantUseCase> update;
  std::shared_ptr<useCases::SetVariantEnabledUseCase> setEnabled;
  std::shared_ptr<useCases::DeleteVariantUseCase> remove;
  std::shared_ptr<useCases::PurgeVariantUseCase> purge;
  std::shared_ptr<useCases::GetVariantCacheStatsUseCase> cacheStats;
  std::shared_ptr<useCases::PurgeVariantCacheUseCase> purgeCache;
  // The renderer's encodable formats, for the format message.
  std::vector<std::string> encodable;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void SetEnabled(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  void Purge(http::ResponseWriter& w, http::Request& r) const;
  void CacheStats(http::ResponseWriter& w, http::Request& r) const;
  void PurgeCache(http::ResponseWriter& w, http::Request& r) const;

  // The plain-text answer of an error of these routes; name is the one the
  // 409 text shows (only a create can find its name taken).
  void writeError(http::ResponseWriter& w, std::string_view name, const platform::errors::Error& err) const;
};

// "Format must be original, jpeg, png or webp." for the standard encoders.
std::string formatMessage(const std::vector<std::string>& encodable);

struct ImageVariantRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  Handler handler;
};

http::Router NewImageVariantRouter(const ImageVariantRoutes& routes, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::imagevariant
