#pragma once
// The stored images and their named variants, for anybody and without
// credentials: /static/uploadedImages/<stored name> is the original, and
// ?v=<preset> a variant of it. Request errors are JSON objects, the others
// plain text; no authentication or permission applies.
#include <memory>

#include "internal/infrastructure/useCases/OpenMediaUseCase.h"
#include "internal/infrastructure/useCases/ServeVariant.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::staticimages {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::OpenMediaUseCase> openMedia;
  std::shared_ptr<useCases::ServeVariantUseCase> serveVariant;

  // Every method and every path below the mount point.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// The Content-Type of an original by its stored name's extension, compared
// exactly: the storage names files with these lower-case extensions.
std::string_view servedContentType(std::string_view storedName);

// The path below the mount point cleaned so nothing climbs above the root,
// without its leading "/": "a/../b.png" and "/../b.png" both give "b.png".
std::string cleanStoredName(std::string_view rest);

}  // namespace kestrune::api::handlers::staticimages
