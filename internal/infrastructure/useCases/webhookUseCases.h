#pragma once
// Webhooks: administrators register outside endpoints (with a signing secret
// shown once); every successful content event queues one pending delivery
// per webhook that wants it; a periodic job sends the due deliveries, signed
// anew at each attempt, retries failures on a fixed schedule and switches off
// a webhook whose deliveries keep failing for good.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/webhook/webhook.h"
#include "internal/infrastructure/scheduler/scheduler.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace webhook = domain::webhook;

// At most this many webhooks exist.
inline constexpr int64_t kMaxWebhooks = 50;
// Due deliveries attempted per run.
inline constexpr int kDeliveriesPerRun = 20;
// Finished deliveries are kept this long after queueing, pruned at most once
// in kPruneEvery.
inline constexpr platform::timeutil::Duration kKeepFinishedDeliveries = std::chrono::hours(24 * 7);
inline constexpr platform::timeutil::Duration kPruneEvery = std::chrono::hours(1);

// Shared by the four webhook use cases; each keeps a copy.
struct WebhookDependencies {
  std::shared_ptr<webhook::Repository> Webhooks;
  std::shared_ptr<webhook::DeliveryRepository> Deliveries;
  std::shared_ptr<domain::contenttype::Repository> ContentTypes;
  std::shared_ptr<domain::audit::Recorder> Recorder;
  std::function<platform::timeutil::Time()> Now;
  // A random version 4 UUID text.
  std::function<std::string()> NewID;
  // 26 random base32 characters.
  std::function<std::string()> NewSecret;
  // WEBHOOK_ALLOW_PRIVATE_NETWORKS.
  bool AllowPrivate = false;
};

class ManageWebhooksUseCase {
 public:
  explicit ManageWebhooksUseCase(WebhookDependencies deps) : deps_(std::move(deps)) {}

  // ErrWebhookLimitReached (checked first), ErrInvalidWebhook,
  // ErrInvalidWebhookURL, ErrPrivateWebhookURL. The returned webhook holds
  // the full secret.
  webhook::Webhook Create(const platform::context::Context& ctx, std::string_view name, std::string url,
                          std::vector<std::string> events, std::vector<std::string> contentTypes,
                          std::optional<bool> enabled, uint32_t createdBy);
  // Only the given fields change; turning a webhook on clears its reason and
  // failure count. ErrWebhookNotFound and the errors of Create.
  webhook::Webhook Update(const platform::context::Context& ctx, uint32_t id, std::optional<std::string> name,
                          std::optional<std::string> url, std::optional<std::vector<std::string>> events,
                          std::optional<std::vector<std::string>> contentTypes, std::optional<bool> enabled);
  // Its deliveries first, then the webhook. ErrWebhookNotFound.
  void Delete(const platform::context::Context& ctx, uint32_t id);
  // The webhook with its new secret. ErrWebhookNotFound.
  webhook::Webhook RotateSecret(const platform::context::Context& ctx, uint32_t id);

  // The store the list and detail handlers read.
  webhook::Repository& Webhooks() const { return *deps_.Webhooks; }

 private:
  std::vector<std::string> knownTypes(const platform::context::Context& ctx, const std::vector<std::string>& keys);
  void validate(const webhook::Webhook& w) const;
  std::string newSecret() const;

  WebhookDependencies deps_;
};

class WebhookDeliveriesUseCase {
 public:
  explicit WebhookDeliveriesUseCase(WebhookDependencies deps) : deps_(std::move(deps)) {}

  // Newest first. ErrWebhookNotFound.
  webhook::DeliveryPage List(const platform::context::Context& ctx, uint32_t webhookID, int page, int size);
  // Queues a ping for the webhook, whatever its events; the next run sends
  // it. The delivery's id. ErrWebhookNotFound.
  std::string Ping(const platform::context::Context& ctx, uint32_t webhookID);
  // Puts the delivery back to pending with no attempts, due now, payload
  // unchanged. ErrDeliveryNotFound.
  std::string Redeliver(const platform::context::Context& ctx, uint32_t webhookID, std::string_view deliveryID);

 private:
  WebhookDependencies deps_;
};

// The activity recorder's webhook listener: one pending delivery per
// receiving webhook for every successful content event.
class EnqueueWebhookDeliveriesUseCase final : public domain::audit::Listener {
 public:
  using Logger = std::function<void(std::string_view)>;
  // Without a logger the process logger is used.
  explicit EnqueueWebhookDeliveriesUseCase(WebhookDependencies deps, Logger logger = {});

  // Failures are logged, never thrown.
  void Notice(const platform::context::Context& ctx, const domain::audit::Event& event) override;

 private:
  void enqueue(const platform::context::Context& ctx, const std::string& webhookEvent,
               const domain::audit::Event& event);

  WebhookDependencies deps_;
  Logger logger_;
};

// The job of the "webhook deliveries" runner.
class DeliverWebhooksUseCase final : public scheduler::WebhookJob {
 public:
  DeliverWebhooksUseCase(WebhookDependencies deps, std::shared_ptr<webhook::Sender> sender)
      : deps_(std::move(deps)), sender_(std::move(sender)) {}

  // Prunes (at most hourly), then one attempt at each of up to 20 due
  // deliveries. Store failures end the run and are thrown; a cancelled ctx
  // ends it quietly, leaving the delivery in flight as it was.
  webhook::RunResult Tick(const platform::context::Context& ctx, platform::timeutil::Time now) override;

 private:
  void prune(platform::timeutil::Time now);
  bool attempt(const platform::context::Context& ctx, webhook::Delivery delivery, platform::timeutil::Time now);
  void save(const webhook::Delivery& delivery, const webhook::Webhook& w, bool disabledNow);

  WebhookDependencies deps_;
  std::shared_ptr<webhook::Sender> sender_;
  // Only the runner's thread touches it.
  platform::timeutil::Time lastPruned_;
};

// The reason stored for a failed attempt.
std::string deliveryFailureReason(const platform::errors::Error& err, int status);

}  // namespace kestrune::infrastructure::useCases
