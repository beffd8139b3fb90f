#pragma once
// The handler that moves the owner's role to another verified account:
// POST /v1/site/transfer-ownership, for the owner's own session only.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/userUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::ownership {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::TransferOwnershipUseCase> TransferUseCase;
  void Transfer(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::TransferOwnershipUseCase> transfer);

struct OwnershipRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  std::shared_ptr<useCases::TransferOwnershipUseCase> TransferOwnershipUseCase;
};

// Registers POST /transfer-ownership on the router of /v1/site, behind the
// session-only chain and system.transfer_ownership.
void RegisterRoutes(http::Router& site, const OwnershipRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::ownership
