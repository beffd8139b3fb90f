/*
 * Extends the accounts server with the administration routes. The base constructor runs first and
 * starts a server of its own; the constructor here then clears the tables, connects the webhook
 * listener and puts a new server in place of that one. The inherited helpers work unchanged, since
 * they go through the same server member and stores. The auth routes are not mounted again, so a
 * test signs in with SessionFor or KeyOf instead of through /v1/auth.
 */
#pragma once
// Test-only: the /v1/activity, /v1/webhook and /v1/settings routers on a
// loopback server, beside /v1/api-key, over the real stores of a fresh
// SQLite database, the real use cases and the real activity recorder with
// its webhook listener, on the accounts server's clock.
#include <memory>

#include "api/handlers/activity/activity.h"
#include "api/handlers/apikey/apikey.h"
#include "api/handlers/settings/settings.h"
#include "api/handlers/testsupport/accounts.h"
#include "api/handlers/webhook/webhook.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/audit_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/webhook_repository.h"
#include "internal/infrastructure/useCases/activityUseCases.h"
#include "internal/infrastructure/useCases/webhookUseCases.h"
#include "platform/random/random.h"

namespace kestrune::api::handlers::testsupport {

namespace repos = infrastructure::persistence::repositories;

// The base is built with its default options, and the members below are ready before the
// constructor body uses them. Those that take deps or a repository must stay below it.
struct AdminServer : AccountsServer {
  std::shared_ptr<repos::AuditSettingsRepository> auditSettings = repos::NewAuditSettingsRepository(database.db());
  std::shared_ptr<repos::WebhookRepository> webhooks = repos::NewWebhookRepository(database.db());
  std::shared_ptr<repos::WebhookDeliveryRepository> deliveries = repos::NewWebhookDeliveryRepository(database.db());
  std::shared_ptr<repos::ArticleListingRepository> articles = repos::NewArticleListingRepository(database.db());
  std::shared_ptr<repos::ImageRepository> images = repos::NewImageRepository(database.db());
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(database.db());
  // Hides the member of the same name in the base. The base's myAuthor keeps the repository it was
  // given; both work on the same database.
  std::shared_ptr<repos::AuthorRepository> authors = repos::NewAuthorRepository(database.db());

  // Filled by position. The management, the delivery and the enqueueing use cases are all made
  // from this one set, so a webhook created over HTTP is in the store the listener reads, and all
  // three follow the test clock.
  uc::WebhookDependencies deps{
      webhooks,
      deliveries,
      contentTypes,
      recorder,
      now,
      [] { return platform::random::UUIDv4(); },
      [] { return domain::webhook::NewSecret(); },
      /*AllowPrivate=*/false,
  };
  std::shared_ptr<uc::ManageWebhooksUseCase> manage = std::make_shared<uc::ManageWebhooksUseCase>(deps);
  std::shared_ptr<uc::WebhookDeliveriesUseCase> byHand = std::make_shared<uc::WebhookDeliveriesUseCase>(deps);
  std::shared_ptr<uc::ListActivityUseCase> listActivity =
      std::make_shared<uc::ListActivityUseCase>(events, users, articles, images, keys, sites, authors, now);
  std::shared_ptr<uc::GetActivitySummaryUseCase> summary = std::make_shared<uc::GetActivitySummaryUseCase>(events, now);
  std::shared_ptr<uc::ExportActivityUseCase> exportActivity = std::make_shared<uc::ExportActivityUseCase>(events, now);
  // A fixed version text, so a test can compare the answer exactly.
  std::shared_ptr<uc::GetSettingsUseCase> getSettings = std::make_shared<uc::GetSettingsUseCase>("v1.2.3");
  std::shared_ptr<uc::GetActivityRetentionUseCase> getRetention =
      std::make_shared<uc::GetActivityRetentionUseCase>(auditSettings, events, now, nullptr);
  // Uses the same settings repository as getRetention, so a changed retention is visible to the
  // next read.
  std::shared_ptr<uc::UpdateActivityRetentionUseCase> updateRetention =
      std::make_shared<uc::UpdateActivityRetentionUseCase>(auditSettings, events, recorder, now, nullptr);

  AdminServer() {
    // Done before the server is replaced, so that what a test later counts in these four tables
    // comes from its own actions.
    database.Clear({"audit_events", "audit_settings", "webhooks", "webhook_deliveries"});
    // Subscribed before the new server exists, so the events of its very first request reach the
    // listener.
    recorder->Subscribe({std::make_shared<uc::EnqueueWebhookDeliveriesUseCase>(deps)});
    // A fresh limiter with its own count, separate from the one inside the base server. Only the
    // settings routes take this middleware here.
    http::Middleware apiKeyAuth = middleware::APIKeyAuth(
        keyAuth, middleware::NewKeyedRateLimiter(120, std::chrono::seconds(60), middleware::APIKeyRateLimitKey));

    http::Router v1;
    v1.Use(http::GetHead());
    v1.Use(middleware::JsonContentTypeMiddleware);
    // The last three members are null: a test of routes that use them has to supply them first.
    // The empty list means no trusted proxies, here and in the other mounts.
    v1.Mount("/settings", settings::NewSettingsRouter(
                              settings::SettingsRoutes{token, getUser, permissions, apiKeyAuth, getSettings,
                                                       getRetention, updateRetention, nullptr, nullptr, nullptr},
                              {}));
    v1.Mount("/activity",
             activity::NewActivityRouter(
                 activity::ActivityRoutes{token, getUser, permissions, listActivity, summary, exportActivity}, {}));
    v1.Mount("/api-key", apikey::NewAPIKeyRouter(
                             apikey::APIKeyRoutes{token, getUser, permissions, createKey, listKeys, revokeKey}, {}));
    v1.Mount("/webhook",
             webhook::NewWebhookRouter(webhook::WebhookRoutes{token, getUser, permissions, manage, byHand}, {}));
    http::Router root;
    root.Mount("/v1", v1);
    // The new server is built before the assignment destroys the old one. Do asks for the port on
    // each call and so finds the new server; a port saved earlier would not.
    server = std::make_unique<http::testing::TestServer>(root.Handler());
  }

  // An API key of the user, in its bearer header.
  std::string KeyOf(uint32_t userID) {
    return Bearer(createKey->CreateAPIKey(ctx, userID, "robot", std::nullopt).Plain);
  }
};

}  // namespace kestrune::api::handlers::testsupport
