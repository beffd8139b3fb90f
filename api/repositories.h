#pragma once
// The repository bundle: every data-access object, built once on the one
// database handle, and the outside adapters the use cases need, each held
// under the domain interface the rest of the system uses it through. Read
// during start-up only (the backfills and the use case assembly); the
// objects themselves live as long as the use cases that hold them.
//
// The fields keep their fixed order. Objects that later parts of the system
// bring (the variant renderer, the webhook sender, the release feed and the
// update state stores, the asset fetcher, the signature verifier, the staged
// binary runner) take their places where the comments say.
#include <memory>

#include "internal/domain/apikey/apikey.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/history/history.h"
#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/mail/mail.h"
#include "internal/domain/maintenance/maintenance.h"
#include "internal/domain/passkey/passkey.h"
#include "internal/domain/purge/purge.h"
#include "internal/domain/role/role.h"
#include "internal/domain/session/session.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/domain/update/interfaces.h"
#include "internal/domain/user/user.h"
#include "internal/domain/webhook/webhook.h"
#include "internal/infrastructure/config/settings.h"
#include "internal/infrastructure/persistence/database/database.h"

namespace kestrune::api {

struct Repositories {
  // The one article object; use cases get the narrower views of it.
  std::shared_ptr<domain::article::ListingRepository> ArticleRepo;
  std::shared_ptr<domain::site::Repository> SiteRepo;
  std::shared_ptr<domain::localization::Repository> LocalizationRepo;
  std::shared_ptr<domain::contenttype::Repository> ContentTypeRepo;
  std::shared_ptr<domain::entry::Repository> EntryRepo;
  std::shared_ptr<domain::author::Repository> AuthorRepo;
  std::shared_ptr<domain::user::Repository> UserRepo;
  std::shared_ptr<domain::user::Eraser> UserEraser;
  std::shared_ptr<domain::role::Repository> RoleRepo;
  std::shared_ptr<domain::image::Repository> ImageRepo;
  std::shared_ptr<domain::maintenance::Marker> MaintenanceMarker;
  std::shared_ptr<domain::transaction::Transactor> Transactor;
  std::shared_ptr<domain::image::VariantRepository> VariantRepo;
  std::shared_ptr<domain::image::VariantFileRepository> VariantFileRepo;
  // The same object as VariantFileRepo.
  std::shared_ptr<domain::image::VariantCacheRepository> VariantCacheRepo;
  std::shared_ptr<domain::image::VariantUsageRepository> VariantUsageRepo;
  std::shared_ptr<domain::image::VariantRenderer> VariantRenderer;
  std::shared_ptr<domain::invite::Repository> InviteRepo;
  std::shared_ptr<domain::apikey::Repository> APIKeyRepo;
  std::shared_ptr<domain::session::Repository> SessionRepo;
  std::shared_ptr<domain::passkey::Repository> PasskeyRepo;
  std::shared_ptr<domain::passkey::ChallengeRepository> PasskeyChallenges;
  std::shared_ptr<domain::purge::Repository> PurgeSettingsRepo;
  std::shared_ptr<domain::audit::Repository> AuditRepo;
  std::shared_ptr<domain::audit::SettingsRepository> AuditSettingsRepo;
  std::shared_ptr<domain::history::Repository> HistoryRepo;
  std::shared_ptr<domain::history::SettingsRepository> HistorySettings;
  std::shared_ptr<domain::webhook::Repository> WebhookRepo;
  std::shared_ptr<domain::webhook::DeliveryRepository> DeliveryRepo;
  std::shared_ptr<domain::webhook::Sender> WebhookSender;
  std::shared_ptr<domain::mail::Repository> MailRepo;
  std::shared_ptr<domain::update::ReleaseFeed> ReleaseFeed;
  std::shared_ptr<domain::update::StatusStore> UpdateStore;
  std::shared_ptr<domain::update::JobStore> UpdateJobs;
  // Never installed in container mode.
  std::shared_ptr<domain::update::HelperDetector> UpdateHelper;
  std::shared_ptr<domain::update::AssetFetcher> AssetFetcher;
  std::shared_ptr<domain::update::SignatureVerifier> SignatureVerifier;
  std::shared_ptr<domain::update::StagedBinaryRunner> StagedRunner;
  // The backup object of the connection's driver, into "backups" of the data
  // directory.
  std::shared_ptr<domain::update::DatabaseBackup> DatabaseBackup;
  std::shared_ptr<domain::update::ResultStore> UpdateResults;
  std::shared_ptr<domain::update::RestartRequestStore> RestartRequests;
  std::shared_ptr<domain::update::RunningInfoStore> RunningInfo;
};

// Builds the bundle on the prepared database. The one step that can stop
// the start is reading the embedded release key ("Unable to read the
// embedded release key: "); an interrupted download is marked failed before.
Repositories getRepositories(const infrastructure::persistence::database::Connection& connection,
                             const infrastructure::config::Settings& settings);

}  // namespace kestrune::api
