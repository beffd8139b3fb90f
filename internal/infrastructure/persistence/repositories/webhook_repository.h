#pragma once
// Webhook subscriptions and the queue of their deliveries. The queue hands
// each due delivery to one runner only: taking a delivery moves its next
// attempt past the time the runner may spend on it, so another runner asking
// meanwhile does not get it, and a runner that stops before saving an outcome
// leaves it due again once that time has passed.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/domain/webhook/webhook.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class WebhookRepository final : public domain::webhook::Repository {
 public:
  explicit WebhookRepository(sql::DB db) : db_(std::move(db)) {}

  int64_t Count(const platform::context::Context& ctx) override;
  domain::webhook::Webhook Create(const platform::context::Context& ctx, const domain::webhook::Webhook& w) override;
  void Delete(const platform::context::Context& ctx, uint32_t id) override;
  domain::webhook::Webhook Get(const platform::context::Context& ctx, uint32_t id) override;
  std::vector<domain::webhook::Webhook> List(const platform::context::Context& ctx) override;
  std::vector<domain::webhook::Webhook> ListEnabled(const platform::context::Context& ctx) override;
  // Writes the enabled flag and its reason only for a disabled record: a
  // delivery outcome can switch a webhook off, never back on.
  void SaveDeliveryState(const platform::context::Context& ctx, const domain::webhook::Webhook& w) override;
  // Returns the record as passed; it is not read back.
  domain::webhook::Webhook Update(const platform::context::Context& ctx, const domain::webhook::Webhook& w) override;

 private:
  sql::DB db_;
};

std::unique_ptr<WebhookRepository> NewWebhookRepository(const sql::DB& db);

class WebhookDeliveryRepository final : public domain::webhook::DeliveryRepository {
 public:
  explicit WebhookDeliveryRepository(sql::DB db) : db_(std::move(db)) {}

  void Create(const platform::context::Context& ctx, const domain::webhook::Delivery& d) override;
  int64_t DeleteFinishedBefore(const platform::context::Context& ctx, platform::timeutil::Time before) override;
  void DeleteForWebhook(const platform::context::Context& ctx, uint32_t webhookID) override;
  // The due deliveries this caller has taken, earliest next attempt first,
  // then oldest; at most limit. Each is returned as it was stored before it
  // was taken.
  std::vector<domain::webhook::Delivery> Due(const platform::context::Context& ctx, platform::timeutil::Time now,
                                             int limit) override;
  domain::webhook::Delivery Get(const platform::context::Context& ctx, uint32_t webhookID,
                                std::string_view deliveryID) override;
  domain::webhook::DeliveryPage List(const platform::context::Context& ctx, uint32_t webhookID, int page,
                                     int size) override;
  void Save(const platform::context::Context& ctx, const domain::webhook::Delivery& d) override;

 private:
  sql::DB db_;
};

std::unique_ptr<WebhookDeliveryRepository> NewWebhookDeliveryRepository(const sql::DB& db);

// How long a delivery taken by Due stays with its runner: a run attempts its
// deliveries one after another, each sending limited to 10 seconds.
platform::timeutil::Duration deliveryClaimTime(int limit);

}  // namespace kestrune::infrastructure::persistence::repositories
