#pragma once
// The handler that moves the owner's role to another verified account:
// POST /v1/site/transfer-ownership, which the site router serves behind its
// session chain and system.transfer_ownership.
#include <memory>

#include "internal/infrastructure/useCases/userUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::ownership {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::TransferOwnershipUseCase> TransferUseCase;
  void Transfer(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::TransferOwnershipUseCase> transfer);

}  // namespace kestrune::api::handlers::ownership
