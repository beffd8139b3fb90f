/*
 * Builds every data-access object on one database handle, then the outside adapters from the
 * settings, and last copies the shared pointers into the bundle. The locals mostly keep their
 * concrete types, and the assignments at the end turn them into the domain interfaces that callers
 * see. Order matters in the update part: the job store is built before the release key is read, so
 * its repair has run even when the key stops the start. An exception on the way releases the
 * locals built so far, and the caller gets no bundle.
 */
#include "api/repositories.h"

#include <filesystem>

#include "api/releasekey.h"
#include "internal/infrastructure/imaging/renderer.h"
#include "internal/infrastructure/mailer/mailer.h"
#include "internal/infrastructure/persistence/database/startup.h"
#include "internal/infrastructure/persistence/repositories/account_eraser.h"
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/audit_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/content_type_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/history_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/history_version_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/invite_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/maintenance_marker_repository.h"
#include "internal/infrastructure/persistence/repositories/passkey_repository.h"
#include "internal/infrastructure/persistence/repositories/purge_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/revoked_session_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/transactor.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "internal/infrastructure/persistence/repositories/variant_repository.h"
#include "internal/infrastructure/persistence/repositories/webhook_repository.h"
#include "internal/infrastructure/update/release.h"
#include "internal/infrastructure/update/stores.h"
#include "internal/infrastructure/webhooks/sender.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api {

namespace database = infrastructure::persistence::database;
namespace repos = infrastructure::persistence::repositories;
namespace update = infrastructure::update;

Repositories getRepositories(const database::Connection& connection, const infrastructure::config::Settings& settings) {
  const std::filesystem::path dataDir = settings.DataDir();
  // A reference, so no second handle is made here. The transactor further down gets this same
  // handle as the repositories whose work it is to cover.
  const platform::sql::DB& db = connection.DB;

  // Kept under its concrete type because it later fills two fields of different interface types.
  // Building a second object for the cache field would split any state the object holds.
  std::shared_ptr<repos::VariantFileRepository> variantFiles = repos::NewVariantFileRepository(db);
  std::shared_ptr<repos::ArticleListingRepository> articles = repos::NewArticleListingRepository(db);
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  std::shared_ptr<repos::LocalizationRepository> localizations = repos::NewLocalizationRepository(db);
  std::shared_ptr<repos::ContentTypeRepository> contentTypes = repos::NewContentTypeRepository(db);
  std::shared_ptr<repos::EntryRepository> entries = repos::NewEntryRepository(db);
  std::shared_ptr<repos::AuthorRepository> authors = repos::NewAuthorRepository(db);
  std::shared_ptr<repos::UserRepository> users = repos::NewUserRepository(db);
  std::shared_ptr<repos::AccountEraser> eraser = repos::NewAccountEraser(db);
  std::shared_ptr<repos::RoleRepository> roles = repos::NewRoleRepository(db);
  std::shared_ptr<repos::ImageRepository> images = repos::NewImageRepository(db);
  std::shared_ptr<repos::MaintenanceMarkerRepository> maintenance = repos::NewMaintenanceMarkerRepository(db);
  std::shared_ptr<repos::Transactor> transactor = repos::NewTransactor(db);
  std::shared_ptr<repos::VariantRepository> variants = repos::NewVariantRepository(db);
  std::shared_ptr<repos::VariantUsageRepository> variantUsage = repos::NewVariantUsageRepository(db);

  // The renderer takes neither the database nor the settings, so its place among the repositories
  // is free.
  auto renderer = std::make_shared<infrastructure::imaging::VariantRenderer>();

  std::shared_ptr<repos::InviteRepository> invites = repos::NewInviteRepository(db);
  std::shared_ptr<repos::APIKeyRepository> apiKeys = repos::NewAPIKeyRepository(db);
  std::shared_ptr<repos::RevokedSessionRepository> sessions = repos::NewRevokedSessionRepository(db);
  std::shared_ptr<repos::PasskeyRepository> passkeys = repos::NewPasskeyRepository(db);
  std::shared_ptr<repos::PasskeyChallengeRepository> challenges = repos::NewPasskeyChallengeRepository(db);
  std::shared_ptr<repos::PurgeSettingsRepository> purgeSettings = repos::NewPurgeSettingsRepository(db);
  std::shared_ptr<repos::AuditEventRepository> auditEvents = repos::NewAuditEventRepository(db);
  std::shared_ptr<repos::AuditSettingsRepository> auditSettings = repos::NewAuditSettingsRepository(db);
  std::shared_ptr<repos::HistoryVersionRepository> history = repos::NewHistoryVersionRepository(db);
  std::shared_ptr<repos::HistorySettingsRepository> historySettings = repos::NewHistorySettingsRepository(db);
  std::shared_ptr<repos::WebhookRepository> webhooks = repos::NewWebhookRepository(db);
  std::shared_ptr<repos::WebhookDeliveryRepository> deliveries = repos::NewWebhookDeliveryRepository(db);

  // Refuses private addresses at dial time unless they are allowed.
  std::shared_ptr<infrastructure::webhooks::HTTPSender> webhookSender =
      infrastructure::webhooks::NewHTTPSender(settings.WebhookAllowPrivateNetworks);

  // No options: the default TLS configuration and the system clock.
  std::shared_ptr<infrastructure::mailer::MailRepository> mail =
      infrastructure::mailer::NewMailRepository({}, settings.Smtp);

  // The job store repairs a download an earlier run left unfinished; the
  // release key is the one step that can stop the start.
  const std::string dir = dataDir.string();
  // The feed and the asset fetcher below receive the same URL setting. Change them together, or
  // releases would be looked up at one place and fetched with the setting of another.
  auto releaseFeed = std::make_shared<update::GiteaReleaseFeed>(settings.UpdateFeedURL);
  // The update state lives in files directly in the data directory: status, job, helper, result,
  // restart request and running info. Each path is joined from the same dir string, so moving the
  // data directory moves all six together.
  auto updateStore = std::make_shared<update::JSONStatusStore>(update::joinDataDir(dir, update::kStatusFile));
  auto updateJobs = update::NewJSONJobStore(update::joinDataDir(dir, update::kJobFile));
  // The file detector looks at the helper file, and the wrapper around it also knows the container
  // setting. In container mode the wrapper's answer is no, whatever the file says.
  auto updateHelper = update::NewContainerHelperDetector(
      std::make_shared<update::FileHelperDetector>(update::joinDataDir(dir, update::kHelperFile)), settings.Container);
  std::shared_ptr<update::HTTPAssetFetcher> assetFetcher = update::NewHTTPAssetFetcher(settings.UpdateFeedURL);
  // The argument is evaluated first, so a bad key throws before a verifier exists. Nothing below
  // this line then runs: no backup object, no result or restart stores, no bundle.
  auto signatureVerifier = std::make_shared<update::Ed25519SignatureVerifier>(releasePublicKey());

  // Takes the whole connection, not just the handle, since the driver decides which backup object
  // is built. A data directory of "data" gives "data/backups". The clock is passed as a function,
  // so the time can be read when a backup needs it and is not fixed at start-up.
  std::shared_ptr<domain::update::DatabaseBackup> backup =
      database::NewBackup(connection, (dataDir / "backups").string(), [] { return platform::timeutil::Now(); });

  auto updateResults = std::make_shared<update::JSONResultStore>(update::joinDataDir(dir, update::kResultFile));
  auto restartRequests =
      std::make_shared<update::JSONRestartRequestStore>(update::joinDataDir(dir, update::kRestartRequestFile));
  auto runningInfo = std::make_shared<update::JSONRunningInfoStore>(update::joinDataDir(dir, update::kRunningFile));
  auto stagedRunner = std::make_shared<update::ExecStagedBinaryRunner>();

  // Filled by field name, not by position, so the order of the struct may change without harm
  // here. A shared pointer that gets no line below stays null and still compiles: a new field in
  // the struct needs its own assignment here.
  Repositories r;
  r.ArticleRepo = articles;
  r.SiteRepo = sites;
  r.LocalizationRepo = localizations;
  r.ContentTypeRepo = contentTypes;
  r.EntryRepo = entries;
  r.AuthorRepo = authors;
  r.UserRepo = users;
  r.UserEraser = eraser;
  r.RoleRepo = roles;
  r.ImageRepo = images;
  r.MaintenanceMarker = maintenance;
  r.Transactor = transactor;
  r.VariantRepo = variants;
  // Both fields point to one object and own it jointly. The two assignments add two owners to the
  // local's one; when the local goes at the return, the fields still keep the object alive until
  // the last of them is dropped.
  r.VariantFileRepo = variantFiles;
  r.VariantCacheRepo = variantFiles;
  r.VariantUsageRepo = variantUsage;
  r.VariantRenderer = renderer;
  r.InviteRepo = invites;
  r.APIKeyRepo = apiKeys;
  r.SessionRepo = sessions;
  r.PasskeyRepo = passkeys;
  r.PasskeyChallenges = challenges;
  r.PurgeSettingsRepo = purgeSettings;
  r.AuditRepo = auditEvents;
  r.AuditSettingsRepo = auditSettings;
  r.HistoryRepo = history;
  r.HistorySettings = historySettings;
  r.WebhookRepo = webhooks;
  r.DeliveryRepo = deliveries;
  r.WebhookSender = webhookSender;
  r.MailRepo = mail;
  r.ReleaseFeed = releaseFeed;
  r.UpdateStore = updateStore;
  r.UpdateJobs = updateJobs;
  r.UpdateHelper = updateHelper;
  r.AssetFetcher = assetFetcher;
  r.SignatureVerifier = signatureVerifier;
  r.StagedRunner = stagedRunner;
  r.DatabaseBackup = backup;
  r.UpdateResults = updateResults;
  r.RestartRequests = restartRequests;
  r.RunningInfo = runningInfo;
  // The locals end here and give up their shares, so the objects live on through the returned
  // bundle and whoever copies pointers out of it.
  return r;
}

}  // namespace kestrune::api
