#pragma once
// The handlers of /v1/webhook: administrators list, create (the signing
// secret is in that answer and nowhere else), read, edit, delete webhooks and
// rotate their secret; they see a webhook's deliveries, queue a ping and send
// one delivery again. Sessions only.
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/useCases/webhookUseCases.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::webhook {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

// Webhook bodies are small; anything longer is not a webhook.
inline constexpr int64_t kMaxBodyBytes = 64 * 1024;

struct Handler {
  std::shared_ptr<useCases::ManageWebhooksUseCase> ManageUseCase;
  std::shared_ptr<useCases::WebhookDeliveriesUseCase> DeliveriesUseCase;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  void RotateSecret(http::ResponseWriter& w, http::Request& r) const;
  void Ping(http::ResponseWriter& w, http::Request& r) const;
  void Deliveries(http::ResponseWriter& w, http::Request& r) const;
  void Redeliver(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::ManageWebhooksUseCase> manage,
                   std::shared_ptr<useCases::WebhookDeliveriesUseCase> deliveries);

// What the router is built from, named as the wiring's use case record names
// them.
struct WebhookRoutes {
  std::shared_ptr<const pkg::authtoken::Auth> Token;
  std::shared_ptr<pkg::access::UserGetter> GetUserUseCase;
  std::shared_ptr<pkg::access::PermissionChecker> CheckPermissionUseCase;
  std::shared_ptr<useCases::ManageWebhooksUseCase> ManageWebhooksUseCase;
  std::shared_ptr<useCases::WebhookDeliveriesUseCase> WebhookDeliveriesUseCase;
};

// The session-only chain for every request, then webhooks.view or
// webhooks.manage per route.
http::Router NewWebhookRouter(const WebhookRoutes& uc, const std::vector<std::string>& trustedProxies);

}  // namespace kestrune::api::handlers::webhook
