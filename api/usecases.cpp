/*
 * Wires the program together: getUseCases turns the repositories and settings into one record of
 * use cases, schedulers and shared helpers for the routers to read. Objects are handed on as
 * shared pointers at construction, so a use case that takes another must be built after it; moved
 * above, it would get a null pointer and still compile. One recorder, one clock function, one
 * password hasher and one image storage serve all that need them. Two middleware are built later,
 * on the first call of apiKeyAuth and publicReadLimit. RunSchedulers runs the background jobs and
 * returns when the last has ended.
 */
#include "api/usecases.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <thread>

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/ratelimit.h"
#include "internal/infrastructure/auditing/recorder.h"
#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/mailer/mailer.h"
#include "internal/infrastructure/markdown/cache.h"
#include "internal/infrastructure/markdown/converter.h"
#include "internal/infrastructure/storage/storage.h"
#include "internal/infrastructure/update/helper.h"
#include "internal/infrastructure/update/release.h"
#include "internal/infrastructure/useCases/ArticleSchedulerUseCase.h"
#include "internal/infrastructure/useCases/SessionRevocationUseCase.h"
#include "internal/infrastructure/useCases/keyScheduleCanceller.h"
#include "internal/infrastructure/useCases/mediaRemover.h"
#include "internal/infrastructure/webauthn/ceremony.h"
#include "platform/random/random.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api {

namespace http = platform::http;
namespace scheduler = infrastructure::scheduler;

namespace {

// 120 requests per 60 seconds, for the API-key limiter and, unless a build overrides it, for the
// public reads. The two limiters are separate objects, so they share the numbers but not a budget.
constexpr int kSharedLimit = 120;
constexpr std::chrono::seconds kSharedWindow{60};
// The public read budget per client address and window. Only a build for
// benchmarks raises it (KESTRUNE_PUBLIC_READ_LIMIT), so that load from one
// address measures the reads rather than the refusals.
#ifdef KESTRUNE_PUBLIC_READ_LIMIT
constexpr int kPublicReadLimit = KESTRUNE_PUBLIC_READ_LIMIT;
#else
constexpr int kPublicReadLimit = kSharedLimit;
#endif

// Handed to the use cases as a function, not as a value, so they read the time when they need it
// and not once at start-up.
platform::timeutil::Time systemNow() { return platform::timeutil::Now(); }

// The one relying party of the process; settings it refuses stop the start.
std::shared_ptr<domain::passkey::Ceremony> openPasskeyCeremony(const infrastructure::config::Settings& settings) {
  // Whatever the constructor throws is turned into the platform's error type and thrown again with
  // a prefix that names WebAuthn, with the first error kept as its cause. The caller therefore
  // gets a ceremony or an exception.
  try {
    return infrastructure::webauthn::NewCeremony(settings.WebAuthn.RPID, settings.WebAuthn.RPName,
                                                 settings.WebAuthn.Origins);
  } catch (const std::exception& e) {
    platform::errors::Error cause = platform::errors::From(e);
    throw platform::errors::WithText("Failed to configure WebAuthn: " + cause.Text(), cause);
  }
}

}  // namespace

// Hands out the same middleware on each call, so the routers that accept API keys go through one
// limiter; one built per router would give a key a fresh budget in each. The first call reads
// AuthenticateAPIKeyUseCase, so for a running server the record must be filled before the routers
// are built. call_once makes concurrent first calls wait for the one that builds.
http::Middleware UseCases::apiKeyAuth() {
  std::call_once(apiKeyAuthOnce, [this] {
    http::Middleware limiter =
        middleware::NewKeyedRateLimiter(kSharedLimit, kSharedWindow, middleware::APIKeyRateLimitKey);
    apiKeyAuthMiddleware = middleware::APIKeyAuth(AuthenticateAPIKeyUseCase, limiter);
  });
  return apiKeyAuthMiddleware;
}

// Builds the limiter for public reads once and returns it on each call. The proxy list and
// PublicReadClock count only as they stand at the first call: a later call with another list gets
// the middleware made for the first one. A clock has to be set before the routers are built.
http::Middleware UseCases::publicReadLimit(const std::vector<std::string>& trustedProxies) {
  std::call_once(publicReadLimitOnce, [&] {
    http::Middleware realIP = middleware::TrustedProxyRealIP(trustedProxies);
    http::Middleware limiter = middleware::NewRateLimiter(kPublicReadLimit, kSharedWindow, PublicReadClock);
    // realIP is the outer layer, so it handles the request before the limiter counts it. The other
    // way round, the limiter would count before the client address behind a proxy had been worked
    // out. Both are captured by value, so they live as long as the middleware.
    publicReadLimitMiddleware = [realIP, limiter](http::Handler next) { return realIP(limiter(std::move(next))); };
  });
  return publicReadLimitMiddleware;
}

// Runs each scheduler that is set on a thread of its own and blocks until all of them have
// returned. Unset runners are skipped, so a record that is only partly filled can be run too; with
// none set the method returns at once. How soon it ends after ctx is cancelled depends on the
// slowest runner.
void UseCases::RunSchedulers(const platform::context::Context& ctx) {
  const std::shared_ptr<scheduler::Runner> runners[] = {
      PurgeScheduler,   ActivityCleanupScheduler, RetentionScheduler,       ArticleScheduler,
      HistoryScheduler, WebhookScheduler,         MetadataCleanupScheduler,
  };
  std::vector<std::thread> tasks;
  for (const auto& runner : runners) {
    if (!runner) continue;
    // The lambda copies the runner pointer and the context, so the thread refers to neither the
    // loop variable nor the caller's ctx. Run must not let an exception out, as one that leaves a
    // thread function ends the process.
    tasks.emplace_back([runner, ctx] { runner->Run(ctx); });
  }
  // A std::thread that is still joinable when destroyed ends the process, so each must be joined
  // before the vector goes away.
  for (auto& t : tasks) t.join();
}

// Makes a new instance on each call. getUseCases calls it once and passes that instance on to the
// article list.
std::shared_ptr<useCases::RefreshArticleSEOUseCase> refreshArticleSEOUseCase(const Repositories& r) {
  return std::make_shared<useCases::RefreshArticleSEOUseCase>(r.ArticleRepo, r.SiteRepo, r.LocalizationRepo);
}

// Gathers the many parts of the update download. The dependencies are given by position, so a
// field added to or moved in StartUpdateDownloadDeps has to be matched here in the same place.
std::shared_ptr<useCases::StartUpdateDownloadUseCase> startUpdateDownloadUseCase(
    const Repositories& r, std::shared_ptr<domain::audit::Recorder> recorder,
    const infrastructure::config::Settings& settings) {
  namespace update = infrastructure::update;
  // The staging directory lies below the data directory: with a data directory of "/srv/data" it
  // is "/srv/data/updates".
  const std::string staging = (std::filesystem::path(settings.DataDir()) / "updates").string();
  return useCases::NewStartUpdateDownloadUseCase(useCases::StartUpdateDownloadDeps{
      r.UpdateStore, r.UpdateJobs, r.UpdateHelper, r.UpdateResults, r.RestartRequests, r.AssetFetcher,
      r.SignatureVerifier, r.StagedRunner, r.DatabaseBackup, std::make_shared<update::OSStagingArea>(staging),
      std::make_shared<update::ProcessLogger>(), settings.Version, update::BuildPlatform(), settings.UpdateFeedURL,
      systemNow, std::move(recorder)});
}

// Builds the whole record in one pass. The order of the statements is part of the logic, since
// each constructor takes the pointers as they are at that moment. The locals that are not stored
// in the record, such as the recorder and the jobs, stay alive through the objects that were given
// them. An exception from a step leaves no record behind.
std::shared_ptr<UseCases> getUseCases(const Repositories& r, const infrastructure::config::Settings& settings,
                                      std::shared_ptr<domain::image::Storage> images) {
  auto u = std::make_shared<UseCases>();
  // A caller that passes no storage gets the local one in the upload directory. This has to happen
  // before the first use of images further down.
  if (!images) images = infrastructure::storage::Open("local", settings.UploadDir, {});

  // First of all: its failure stops the start before anything else is built.
  std::shared_ptr<domain::passkey::Ceremony> ceremony = openPasskeyCeremony(settings);

  // The one revoked-session store (the token signer's, and account
  // deletion's) and the one activity recorder.
  std::shared_ptr<useCases::SessionRevocationUseCase> sessionRevocation =
      useCases::NewSessionRevocationUseCase(r.SessionRepo, systemNow);
  // Use cases are given this recorder before it has any listeners. That works because they share
  // the object, so the listeners subscribed further down also hear the events of use cases built
  // earlier.
  auto recorder = std::make_shared<infrastructure::auditing::Recorder>(r.AuditRepo, systemNow);

  // Shared by every use case that needs them.
  auto hasher = std::make_shared<infrastructure::hashing::BcryptHasher>();
  // Goes to both the creation and the authentication of API keys. The two must agree, or a key
  // could be handed out that is not recognised later.
  auto keyGenerator = std::make_shared<infrastructure::hashing::SHA256KeyGenerator>();
  const std::shared_ptr<domain::mail::Repository>& mail = r.MailRepo;
  // For the mails sent in the background (email change, passkey notices,
  // account deletion); the invite mails go out synchronously through mail.
  // The container's close step stops it before the database closes.
  auto dispatcher = std::make_shared<infrastructure::mailer::AsyncDispatcher>();
  // The record keeps the very object the use cases send through, so stopping it from outside stops
  // their background mails.
  u->MailDispatcher = dispatcher;

  // Here, in this order: the media usage lookup, the merge, the purge run,
  // the purge job.
  const useCases::entryMediaScanner mergedEntries(r.ContentTypeRepo, r.EntryRepo);
  // Bundles the image table, the stored files and the variant cache, so that removing an image can
  // reach all three. A remover made of the same parts is built again further down for media and
  // account deletion; a change to the parts belongs in both.
  const useCases::mediaRemover mergedFiles{r.ImageRepo, images, useCases::variantCache{r.VariantFileRepo, images}};
  u->MergeMediaUseCase = std::make_shared<useCases::MergeMediaUseCase>(r.ImageRepo, r.ArticleRepo, mergedFiles,
                                                                       recorder, mergedEntries, r.Transactor);
  // Used by the purge run here and by the preview near the end. Sharing the planner keeps the
  // preview in step with what a run would choose.
  const useCases::purgePlanner purgePlans(r.ImageRepo, r.ArticleRepo, r.SiteRepo, r.AuthorRepo, mergedEntries);
  // Takes the merge use case from the record, so it has to follow the statement that sets it.
  u->RunPurgeUseCase = std::make_shared<useCases::RunPurgeUseCase>(purgePlans, u->MergeMediaUseCase,
                                                                   r.PurgeSettingsRepo, systemNow, recorder);
  // The scheduled job calls the same RunPurgeUseCase that the record offers, so a purge started by
  // the schedule and one started by hand take the same path.
  auto purgeJob = std::make_shared<useCases::PurgeSchedulerUseCase>(r.PurgeSettingsRepo, u->RunPurgeUseCase, recorder);
  auto activityCleanup = std::make_shared<useCases::CleanupActivityUseCase>(r.AuditRepo, r.AuditSettingsRepo, recorder);
  // Set here, before the job is handed to its runner. The history cleanup further down gets a much
  // smaller batch of 50.
  activityCleanup->WithBatchSize(1000);
  // The one variant server of the process: requests and background
  // generation share its render slots and its single-flight group.
  u->VariantUsageTracker = std::make_shared<infrastructure::usage::Tracker>(r.VariantUsageRepo);
  // The render limit is a 64-bit setting but an int here, so it is cut off at INT_MAX before the
  // cast: 5000000000 becomes 2147483647 instead of some unrelated number. The two source limits
  // are passed on as they are.
  u->ServeVariantUseCase = std::make_shared<useCases::ServeVariantUseCase>(
      r.VariantRepo, r.VariantFileRepo, r.ImageRepo, images, r.VariantRenderer,
      useCases::ServeVariantLimits{
          settings.ImageVariantMaxSourceBytes, settings.ImageVariantMaxSourcePixels,
          static_cast<int>(std::min<int64_t>(settings.ImageVariantMaxConcurrentRenders, INT_MAX))});
  // Attached after construction, before the use case is given to anything else. The cache
  // statistics get the same tracker, so they look at the object that requests report to.
  u->ServeVariantUseCase->WithUsageTracker(u->VariantUsageTracker);
  u->VariantRenderer = r.VariantRenderer;
  // The one body converter of every use case that returns articles, with
  // the results of recent conversions kept for the reads that follow.
  auto bodyRenderer = std::make_shared<infrastructure::markdown::CachingRenderer>(
      std::make_shared<infrastructure::markdown::Converter>());
  // Built ahead of the other article use cases because UpdateArticleUseCase takes it.
  u->MoveStoryUseCase = std::make_shared<useCases::MoveStoryUseCase>(r.Transactor, r.ArticleRepo, recorder);
  // Here: the article scheduling.
  u->ScheduleArticleUseCase = std::make_shared<useCases::ScheduleArticleUseCase>(
      r.ArticleRepo, bodyRenderer, recorder, r.SiteRepo, r.LocalizationRepo, systemNow);
  // Takes the article scheduling made just above, so scheduling a story can go through the same
  // steps as scheduling one article.
  u->ScheduleStoryUseCase =
      std::make_shared<useCases::ScheduleStoryUseCase>(r.ArticleRepo, u->ScheduleArticleUseCase, r.SiteRepo, systemNow);
  u->CancelScheduleUseCase = std::make_shared<useCases::CancelScheduleUseCase>(r.ArticleRepo, recorder);
  u->RetryScheduleUseCase = std::make_shared<useCases::RetryScheduleUseCase>(r.ArticleRepo, bodyRenderer, recorder,
                                                                             r.LocalizationRepo, systemNow);
  // Besides editing, this instance serves the version restore further down, so it must exist
  // before that one is built.
  u->UpdateArticleUseCase =
      std::make_shared<useCases::UpdateArticleUseCase>(r.ArticleRepo, bodyRenderer, recorder, r.SiteRepo, r.AuthorRepo,
                                                       r.ImageRepo, r.LocalizationRepo, u->MoveStoryUseCase, systemNow);
  // The entry update, creation and reading (the single entry and the version
  // restore use the same instances).
  const useCases::entryStores entryStores{r.ContentTypeRepo, r.EntryRepo, r.ImageRepo};
  u->UpdateEntryUseCase = std::make_shared<useCases::UpdateEntryUseCase>(entryStores, systemNow, recorder);
  u->CreateEntryUseCase = std::make_shared<useCases::CreateEntryUseCase>(entryStores, systemNow, recorder);
  u->GetEntryUseCase = std::make_shared<useCases::GetEntryUseCase>(entryStores);

  // One set of dependencies for four use cases: enqueueing, management, the delivery list and the
  // delivery job. The setting for private networks therefore reaches all of them with the same
  // value. The fields are filled by position; the two lambdas make a new identifier and a new
  // secret each time they are called.
  useCases::WebhookDependencies webhookDeps{
      r.WebhookRepo,
      r.DeliveryRepo,
      r.ContentTypeRepo,
      recorder,
      systemNow,
      [] { return platform::random::UUIDv4(); },
      [] { return domain::webhook::NewSecret(); },
      settings.WebhookAllowPrivateNetworks,
  };
  // Here: the history capture.
  u->CaptureVersionUseCase = std::make_shared<useCases::CaptureVersionUseCase>(
      r.HistoryRepo, r.HistorySettings, r.ArticleRepo, r.ContentTypeRepo, r.EntryRepo, systemNow);
  // Not stored in the record: the recorder, which gets it as a listener, is what keeps it in use.
  auto enqueueWebhookDeliveries = std::make_shared<useCases::EnqueueWebhookDeliveriesUseCase>(webhookDeps);

  // The listeners, in one call once both exist: the history capture first,
  // then the webhook enqueue, so every stored event is captured before its
  // deliveries are queued. No listener is added later.
  recorder->Subscribe({u->CaptureVersionUseCase, enqueueWebhookDeliveries});

  // Here: the purge runner.
  u->PurgeScheduler = scheduler::NewSystemRunner(purgeJob, {});
  u->ActivityCleanupScheduler = scheduler::NewSystemCleanupRunner(activityCleanup, {});
  // Unlike the other cleanups this one takes the maintenance marker, and it works on the same
  // image storage as the rest of the record.
  u->MetadataCleanupScheduler = scheduler::NewSystemMetadataCleanupRunner(
      useCases::NewCleanStoredImageMetadataUseCase(r.ImageRepo, images, r.MaintenanceMarker), {});
  // Here: the scheduled publishing job with its runner.
  u->ArticleScheduler = scheduler::NewSystemArticleRunner(
      std::make_shared<useCases::ArticleSchedulerUseCase>(r.ArticleRepo, r.UserRepo, r.RoleRepo, r.LocalizationRepo,
                                                          recorder, r.APIKeyRepo),
      {});
  // Covers users, invites and sessions in one job, hence the three repositories.
  u->RetentionScheduler = scheduler::NewSystemRetentionRunner(
      std::make_shared<useCases::EnforceRetentionUseCase>(r.UserRepo, r.InviteRepo, r.SessionRepo), {});

  // The routers read this field while they build their chains, so it must be set before they are
  // made. The revocation store is the object that account deletion gets too, so sessions revoked
  // there are looked up in the same place when a token is checked.
  u->Token = std::make_shared<authtoken::Auth>(
      settings.JWTSecret, std::initializer_list<authtoken::Option>{authtoken::WithRevocationStore(sessionRevocation)});

  // The remaining use cases, roughly in field order. The webhook deliverer
  // with its runner and then the history cleanup with its runner come right
  // after the two webhook use cases.

  u->CreateArticleUseCase =
      std::make_shared<useCases::CreateArticleUseCase>(r.Transactor, bodyRenderer, recorder, r.SiteRepo, r.AuthorRepo);
  u->GetArticleUseCase = std::make_shared<useCases::GetArticleUseCase>(r.ArticleRepo, bodyRenderer);
  u->RefreshArticleSEOUseCase = refreshArticleSEOUseCase(r);
  // Takes RefreshArticleSEOUseCase from the record, so the line above has to stay in front.
  u->ListArticlesUseCase = std::make_shared<useCases::ListArticlesUseCase>(
      r.ArticleRepo, bodyRenderer, r.SiteRepo, r.LocalizationRepo, u->RefreshArticleSEOUseCase);
  u->DeleteArticleUseCase = std::make_shared<useCases::DeleteArticleUseCase>(r.ArticleRepo, recorder);
  u->CreateTranslationUseCase = std::make_shared<useCases::CreateTranslationUseCase>(
      r.Transactor, r.ArticleRepo, r.LocalizationRepo, bodyRenderer, recorder);
  u->DescribeArticleUseCase = std::make_shared<useCases::DescribeArticleUseCase>(r.ArticleRepo, r.LocalizationRepo);
  u->DeleteStoryUseCase = std::make_shared<useCases::DeleteStoryUseCase>(r.Transactor, r.ArticleRepo, recorder);
  u->CheckArticleSEOUseCase =
      std::make_shared<useCases::CheckArticleSEOUseCase>(r.ArticleRepo, r.SiteRepo, r.ImageRepo, r.LocalizationRepo);
  u->ResolveArticleSEOUseCase =
      std::make_shared<useCases::ResolveArticleSEOUseCase>(r.ArticleRepo, r.SiteRepo, r.ImageRepo, r.LocalizationRepo);
  u->ResolvePublicArticleUseCase = std::make_shared<useCases::ResolvePublicArticleUseCase>(
      r.ArticleRepo, r.SiteRepo, r.LocalizationRepo, bodyRenderer);
  // Serves the sitemap route, which needs no sign-in; it gets repositories but no recorder, so it
  // cannot write to the activity log.
  u->ListSitemapUseCase = std::make_shared<useCases::ListSitemapUseCase>(r.ArticleRepo, r.SiteRepo, r.LocalizationRepo);
  u->ListAuthorsUseCase = std::make_shared<useCases::ListAuthorsUseCase>(r.AuthorRepo, r.UserRepo);
  u->CreateAuthorUseCase =
      std::make_shared<useCases::CreateAuthorUseCase>(r.AuthorRepo, r.UserRepo, r.ImageRepo, recorder);
  u->CreateMyAuthorUseCase = std::make_shared<useCases::CreateMyAuthorUseCase>(r.AuthorRepo, r.UserRepo, recorder);
  u->UpdateAuthorUseCase =
      std::make_shared<useCases::UpdateAuthorUseCase>(r.AuthorRepo, r.UserRepo, r.ImageRepo, recorder);
  u->DeleteAuthorUseCase = std::make_shared<useCases::DeleteAuthorUseCase>(r.AuthorRepo, recorder);
  u->GetMyAuthorUseCase = std::make_shared<useCases::GetMyAuthorUseCase>(r.AuthorRepo);

  u->GetMyAccessUseCase = useCases::NewGetMyAccessUseCase(r.RoleRepo, r.UserRepo);
  // The routers take this pointer when they build their permission checks, so it has to be set
  // before any router is made. It needs the roles alone.
  u->CheckPermissionUseCase = useCases::NewCheckPermissionUseCase(r.RoleRepo);
  u->ListPermissionsUseCase = std::make_shared<useCases::ListPermissionsUseCase>();
  u->ListSitesUseCase = useCases::NewListSitesUseCase(r.SiteRepo);
  u->CreateSiteUseCase = useCases::NewCreateSiteUseCase(r.SiteRepo, r.ImageRepo, recorder);
  u->UpdateSiteUseCase = useCases::NewUpdateSiteUseCase(r.SiteRepo, r.ImageRepo, recorder, r.Transactor);
  u->GetSiteLanguagesUseCase = useCases::NewGetSiteLanguagesUseCase(r.SiteRepo, r.LocalizationRepo);
  // Gets the transactor and no repository of its own, so its reads and writes of the site and its
  // languages have to go through a transaction. ApplyLanguageSetupUseCase below is built the same
  // way.
  u->UpdateSiteLanguagesUseCase = useCases::NewUpdateSiteLanguagesUseCase(r.Transactor, recorder);
  u->GetLanguageSetupUseCase = useCases::NewGetLanguageSetupUseCase(r.SiteRepo, r.LocalizationRepo);
  u->ApplyLanguageSetupUseCase = useCases::NewApplyLanguageSetupUseCase(r.Transactor, recorder);
  u->SetDefaultSiteUseCase = useCases::NewSetDefaultSiteUseCase(r.SiteRepo, recorder);
  u->DeleteSiteUseCase = useCases::NewDeleteSiteUseCase(r.SiteRepo, recorder);
  u->CreateContentTypeUseCase =
      std::make_shared<useCases::CreateContentTypeUseCase>(r.ContentTypeRepo, r.Transactor, systemNow, recorder);
  u->ListContentTypesUseCase = std::make_shared<useCases::ListContentTypesUseCase>(r.ContentTypeRepo);
  u->GetContentTypeUseCase = std::make_shared<useCases::GetContentTypeUseCase>(r.ContentTypeRepo);
  u->UpdateContentTypeUseCase =
      std::make_shared<useCases::UpdateContentTypeUseCase>(r.ContentTypeRepo, r.EntryRepo, systemNow, recorder);
  // Entries belong to a content type and roles can hold permissions per type, so the deletion is
  // given both stores besides the types.
  u->DeleteContentTypeUseCase =
      std::make_shared<useCases::DeleteContentTypeUseCase>(r.ContentTypeRepo, r.EntryRepo, r.RoleRepo, recorder);
  // Shared by listing, reading, creating, updating and deleting roles, so that a role is presented
  // alike by each of them. Moving members to another role does without it.
  const useCases::roleViewer viewer(r.RoleRepo, r.UserRepo, r.ContentTypeRepo);
  u->ListRolesUseCase = std::make_shared<useCases::ListRolesUseCase>(r.RoleRepo, viewer);
  u->GetRoleUseCase = std::make_shared<useCases::GetRoleUseCase>(r.RoleRepo, viewer);
  u->CreateRoleUseCase = std::make_shared<useCases::CreateRoleUseCase>(r.RoleRepo, r.ContentTypeRepo, recorder, viewer);
  u->UpdateRoleUseCase = std::make_shared<useCases::UpdateRoleUseCase>(r.RoleRepo, r.UserRepo, r.ContentTypeRepo,
                                                                       recorder, viewer, systemNow);
  u->DeleteRoleUseCase =
      std::make_shared<useCases::DeleteRoleUseCase>(r.RoleRepo, r.UserRepo, r.ContentTypeRepo, recorder, viewer);
  u->ReassignRoleMembersUseCase =
      std::make_shared<useCases::ReassignRoleMembersUseCase>(r.RoleRepo, r.UserRepo, r.ContentTypeRepo, recorder);
  u->ListBuiltinTypesUseCase = std::make_shared<useCases::ListBuiltinTypesUseCase>();
  u->GetBuiltinTypeUseCase = std::make_shared<useCases::GetBuiltinTypeUseCase>();
  u->LookupUserNamesUseCase = std::make_shared<useCases::LookupUserNamesUseCase>(r.UserRepo);
  u->ListEntriesUseCase = std::make_shared<useCases::ListEntriesUseCase>(entryStores);
  u->DeleteEntryUseCase = std::make_shared<useCases::DeleteEntryUseCase>(entryStores, recorder);
  // Combines the three entry use cases made earlier instead of repeating their work. They must be
  // set by now, or it would hold null pointers.
  u->SingleEntryUseCase = std::make_shared<useCases::SingleEntryUseCase>(entryStores, u->GetEntryUseCase,
                                                                         u->CreateEntryUseCase, u->UpdateEntryUseCase);
  // Here: the history use cases.
  u->GetHistorySettingsUseCase =
      std::make_shared<useCases::GetHistorySettingsUseCase>(r.HistorySettings, r.HistoryRepo);
  u->UpdateHistorySettingsUseCase =
      std::make_shared<useCases::UpdateHistorySettingsUseCase>(r.HistorySettings, r.ContentTypeRepo, recorder);
  u->PurgeHistoryUseCase = std::make_shared<useCases::PurgeHistoryUseCase>(r.HistoryRepo, recorder);
  // The version list, the item history and the restore take the same access helper, so a change to
  // its rules reaches all three.
  const useCases::historyAccess historyAccess{r.ArticleRepo, r.ContentTypeRepo, r.EntryRepo};
  u->ListVersionsUseCase =
      std::make_shared<useCases::ListVersionsUseCase>(r.HistoryRepo, r.HistorySettings, historyAccess);
  u->ListItemHistoryUseCase = std::make_shared<useCases::ListItemHistoryUseCase>(r.AuditRepo, historyAccess);
  // Gets the update use cases as well as the history, so an old version can be written back the
  // way an ordinary edit is. Both must have been built before this line.
  u->RestoreVersionUseCase = std::make_shared<useCases::RestoreVersionUseCase>(
      r.HistoryRepo, historyAccess, u->UpdateArticleUseCase, u->UpdateEntryUseCase, recorder);

  u->ManageWebhooksUseCase = std::make_shared<useCases::ManageWebhooksUseCase>(webhookDeps);
  u->WebhookDeliveriesUseCase = std::make_shared<useCases::WebhookDeliveriesUseCase>(webhookDeps);
  // The only use case that is given the sender. The enqueue listener has no way to send, so a slow
  // receiver is met in this background job and not in the request that caused the event.
  u->WebhookScheduler = scheduler::NewSystemWebhookRunner(
      std::make_shared<useCases::DeliverWebhooksUseCase>(webhookDeps, r.WebhookSender), {});
  // Here: the history cleanup with its runner.
  auto historyCleanup = std::make_shared<useCases::CleanupHistoryUseCase>(r.HistoryRepo, r.HistorySettings, recorder);
  // Far fewer per batch than the 1000 of the activity cleanup.
  historyCleanup->WithBatchSize(50);
  u->HistoryScheduler = scheduler::NewSystemHistoryRunner(historyCleanup, {});

  // The session, verification and permission checks of the routers take this pointer while their
  // chains are built, so it must be set before then.
  u->GetUserUseCase = useCases::NewGetUserUseCase(r.UserRepo);
  // Sends through mail directly and gets no dispatcher, so its mail is not handed to the
  // background queue.
  u->CreateUserUseCase = std::make_shared<useCases::CreateUserUseCase>(r.UserRepo, r.RoleRepo, hasher, mail,
                                                                       settings.PublicURL, recorder, systemNow);
  u->AuthenticateUserUseCase = useCases::NewAuthenticateUserUseCase(r.UserRepo, hasher, recorder);
  u->VerifyUserUseCase = std::make_shared<useCases::VerifyUserUseCase>(r.UserRepo, hasher, recorder, systemNow);
  u->CancelRegistrationUseCase = std::make_shared<useCases::CancelRegistrationUseCase>(r.UserRepo);
  // A password reset also cancels the publications queued through the keys
  // it revokes.
  std::shared_ptr<domain::article::ScheduleStore> schedules = r.ArticleRepo;
  // One canceller for both ways a key can end: the password reset just below and the revocation of
  // a key further down. It sees the article repository only through the narrower ScheduleStore
  // type.
  auto revokedKeySchedules = std::make_shared<useCases::keyScheduleCanceller>(schedules, recorder);
  u->RequestPasswordResetUseCase = std::make_shared<useCases::RequestPasswordResetUseCase>(
      r.UserRepo, hasher, mail, settings.PublicURL, recorder, systemNow);
  u->ResetPasswordUseCase = std::make_shared<useCases::ResetPasswordUseCase>(r.UserRepo, hasher, r.APIKeyRepo,
                                                                             revokedKeySchedules, recorder, systemNow);
  u->UpdateUserProfileUseCase = std::make_shared<useCases::UpdateUserProfileUseCase>(r.UserRepo, recorder);
  // Request and resend share this issuer, so both produce the same kind of mail by the same rules.
  // It holds the dispatcher, so the mail can go out in the background.
  const useCases::emailChangeIssuer issuer(r.UserRepo, hasher, mail, dispatcher, settings.PublicURL, systemNow);
  u->RequestEmailChangeUseCase =
      std::make_shared<useCases::RequestEmailChangeUseCase>(r.UserRepo, hasher, issuer, recorder);
  u->ResendEmailChangeUseCase = std::make_shared<useCases::ResendEmailChangeUseCase>(r.UserRepo, issuer, recorder);
  u->CancelEmailChangeUseCase = std::make_shared<useCases::CancelEmailChangeUseCase>(r.UserRepo, recorder);
  u->ConfirmEmailChangeUseCase =
      std::make_shared<useCases::ConfirmEmailChangeUseCase>(r.UserRepo, hasher, recorder, systemNow);
  // Begin and finish of a passkey ceremony are separate requests. The challenge that links them
  // lies in r.PasskeyChallenges, and all four use cases below reach it through this issuer; with
  // different stores a finish would not find what its begin had saved.
  useCases::passkeyChallengeIssuer passkeyChallenges(r.PasskeyChallenges, systemNow);
  // Used when a passkey is added and when one is deleted. Renaming gets no notifier and so sends
  // nothing.
  useCases::passkeyNotifier passkeyNotices(mail, dispatcher, settings.PublicURL, systemNow);
  u->BeginPasskeyRegistrationUseCase = std::make_shared<useCases::BeginPasskeyRegistrationUseCase>(
      r.UserRepo, r.PasskeyRepo, hasher, ceremony, passkeyChallenges);
  u->FinishPasskeyRegistrationUseCase = std::make_shared<useCases::FinishPasskeyRegistrationUseCase>(
      r.UserRepo, r.PasskeyRepo, ceremony, passkeyChallenges, passkeyNotices, recorder);
  // Gets neither the user nor the passkey repository, so the begin step cannot look up an account.
  // Finding out who signs in is left to the finish step, which has both.
  u->BeginPasskeyLoginUseCase = std::make_shared<useCases::BeginPasskeyLoginUseCase>(ceremony, passkeyChallenges);
  u->FinishPasskeyLoginUseCase = std::make_shared<useCases::FinishPasskeyLoginUseCase>(
      r.UserRepo, r.PasskeyRepo, ceremony, passkeyChallenges, recorder, systemNow);
  u->ListPasskeysUseCase = std::make_shared<useCases::ListPasskeysUseCase>(r.PasskeyRepo);
  u->RenamePasskeyUseCase = std::make_shared<useCases::RenamePasskeyUseCase>(r.UserRepo, r.PasskeyRepo, recorder);
  u->DeletePasskeyUseCase =
      std::make_shared<useCases::DeletePasskeyUseCase>(r.UserRepo, r.PasskeyRepo, hasher, passkeyNotices, recorder);
  // Creating and renewing an invite use the same mailer, so the two mails are made in one place.
  const useCases::inviteMailer inviteMail(mail, settings.PublicURL);
  u->CreateInviteUseCase = std::make_shared<useCases::CreateInviteUseCase>(
      r.UserRepo, r.InviteRepo, r.RoleRepo, r.ContentTypeRepo, hasher, inviteMail, recorder, systemNow);
  u->CancelInviteUseCase = std::make_shared<useCases::CancelInviteUseCase>(r.InviteRepo, recorder);
  u->RenewInviteUseCase = std::make_shared<useCases::RenewInviteUseCase>(
      r.UserRepo, r.InviteRepo, r.RoleRepo, r.ContentTypeRepo, hasher, inviteMail, recorder, systemNow);
  u->ListUsersAndInvitesUseCase =
      std::make_shared<useCases::ListUsersAndInvitesUseCase>(r.UserRepo, r.InviteRepo, r.RoleRepo, systemNow);
  u->ChangeUserRoleUseCase =
      std::make_shared<useCases::ChangeUserRoleUseCase>(r.UserRepo, r.RoleRepo, r.ContentTypeRepo, recorder);
  u->RemoveUserUseCase =
      std::make_shared<useCases::RemoveUserUseCase>(r.UserRepo, r.RoleRepo, r.ContentTypeRepo, recorder);
  u->ExportUserDataUseCase = std::make_shared<useCases::ExportUserDataUseCase>(
      r.UserRepo, r.RoleRepo, r.AuthorRepo, r.APIKeyRepo, r.ArticleRepo, r.EntryRepo, r.ContentTypeRepo, r.ImageRepo,
      r.AuditRepo, recorder, systemNow);
  // A second scanner over the same two repositories as the one for the merge. It serves the usage
  // lookup and the media list.
  const useCases::entryMediaScanner entryMedia(r.ContentTypeRepo, r.EntryRepo);
  u->GetMediaUsageUseCase = std::make_shared<useCases::GetMediaUsageUseCase>(r.ImageRepo, r.ArticleRepo, r.SiteRepo,
                                                                             r.AuthorRepo, entryMedia);
  const useCases::mediaRemover remover{r.ImageRepo, images, useCases::variantCache{r.VariantFileRepo, images}};
  // Takes the usage lookup from the record, so it must follow the statement that sets it. With the
  // lookup and the remover together, account deletion can find out where an avatar is used and
  // remove it.
  auto avatarMedia = std::make_shared<useCases::accountAvatarMedia>(u->GetMediaUsageUseCase, remover);
  // Gets the objects the rest of the program uses: the revocation store behind the token checks,
  // the dispatcher for background mail and the recorder. A separate revocation store here would
  // break the link between deleting an account and refusing its sessions.
  u->DeleteOwnAccountUseCase = std::make_shared<useCases::DeleteOwnAccountUseCase>(
      r.UserRepo, r.RoleRepo, hasher, r.UserEraser, sessionRevocation, mail, dispatcher, settings.PublicURL, recorder,
      r.AuthorRepo, r.ImageRepo, avatarMedia);
  u->TransferOwnershipUseCase = std::make_shared<useCases::TransferOwnershipUseCase>(r.UserRepo, r.RoleRepo, recorder);
  u->GetInviteUseCase = std::make_shared<useCases::GetInviteUseCase>(r.InviteRepo, hasher, systemNow);
  u->AcceptInviteUseCase = std::make_shared<useCases::AcceptInviteUseCase>(r.UserRepo, r.InviteRepo, r.RoleRepo, hasher,
                                                                           recorder, systemNow);

  // Gets the version and nothing else, so its answer depends on no repository.
  u->GetSettingsUseCase = std::make_shared<useCases::GetSettingsUseCase>(settings.Version);

  // Given to the status and to the restart request, so both judge the state of an update by the
  // same stores. The fields are filled by position.
  const useCases::updateStatusBuilder updateStatus{r.UpdateStore,     r.UpdateJobs,     r.UpdateResults,
                                                   r.RestartRequests, settings.Version, systemNow};
  u->GetUpdateStatusUseCase =
      std::make_shared<useCases::GetUpdateStatusUseCase>(updateStatus, r.UpdateHelper, settings.Container);
  // The only use case here that gets r.ReleaseFeed. The status and the download share
  // r.UpdateStore with it, which is how they can learn of a release that a check has found.
  u->CheckForUpdateUseCase = std::make_shared<useCases::CheckForUpdateUseCase>(r.ReleaseFeed, r.UpdateStore,
                                                                               settings.Version, recorder, systemNow);
  u->StartUpdateDownloadUseCase = startUpdateDownloadUseCase(r, recorder, settings);
  u->RequestRestartUseCase = std::make_shared<useCases::RequestRestartUseCase>(
      r.UpdateJobs, r.UpdateHelper, r.UpdateResults, r.RestartRequests, updateStatus, systemNow, recorder);
  // The process id is read now, while the record is built, and not when the information is
  // written. A fork between the two would leave the id of the parent in it.
  u->RecordRunningInfoUseCase =
      std::make_shared<useCases::RecordRunningInfoUseCase>(r.RunningInfo, settings.Version, ::getpid(), systemNow);

  u->CreateImageUseCase = useCases::NewCreateImageUseCase(r.ImageRepo, images, recorder);
  u->ListMediaUseCase = std::make_shared<useCases::ListMediaUseCase>(
      r.ImageRepo, r.ArticleRepo, r.UserRepo, r.VariantFileRepo, r.SiteRepo, r.AuthorRepo, entryMedia);
  u->RenameMediaUseCase = std::make_shared<useCases::RenameMediaUseCase>(r.ImageRepo, recorder);
  // Uses the common remover, so the cached variants can go together with the original. The site,
  // author and article repositories are the places where an image may still be referred to.
  u->DeleteMediaUseCase = std::make_shared<useCases::DeleteMediaUseCase>(r.ImageRepo, remover, recorder, r.SiteRepo,
                                                                         r.AuthorRepo, r.ArticleRepo);
  u->GetPurgeSettingsUseCase = std::make_shared<useCases::GetPurgeSettingsUseCase>(r.PurgeSettingsRepo);
  u->UpdatePurgeSettingsUseCase =
      std::make_shared<useCases::UpdatePurgeSettingsUseCase>(r.PurgeSettingsRepo, systemNow);
  // Has the planner but neither the merge nor the recorder, so it can work out a purge without the
  // parts that carry it out.
  u->PreviewPurgeUseCase = std::make_shared<useCases::PreviewPurgeUseCase>(purgePlans);

  // Revoking a key also cancels the publications queued through it.
  u->CreateAPIKeyUseCase =
      std::make_shared<useCases::CreateAPIKeyUseCase>(r.APIKeyRepo, recorder, keyGenerator, systemNow);
  u->ListAPIKeysUseCase = std::make_shared<useCases::ListAPIKeysUseCase>(r.APIKeyRepo, r.UserRepo, systemNow);
  // The use case knows the canceller only as a function that takes key ids. The lambda holds the
  // shared pointer by value, so the canceller lives as long as the use case, and ids of several
  // keys can be passed in one call.
  u->RevokeAPIKeyUseCase = std::make_shared<useCases::RevokeAPIKeyUseCase>(
      r.APIKeyRepo,
      [revokedKeySchedules](const platform::context::Context& ctx, const std::vector<uint32_t>& ids) {
        revokedKeySchedules->cancel(ctx, ids);
      },
      recorder, systemNow);
  // Must be set before the first call of apiKeyAuth, which reads this field once for the life of
  // the record.
  u->AuthenticateAPIKeyUseCase =
      std::make_shared<useCases::AuthenticateAPIKeyUseCase>(r.APIKeyRepo, keyGenerator, systemNow);

  u->ListActivityUseCase = std::make_shared<useCases::ListActivityUseCase>(
      r.AuditRepo, r.UserRepo, r.ArticleRepo, r.ImageRepo, r.APIKeyRepo, r.SiteRepo, r.AuthorRepo, systemNow);
  u->GetActivitySummaryUseCase = std::make_shared<useCases::GetActivitySummaryUseCase>(r.AuditRepo, systemNow);
  u->ExportActivityUseCase = std::make_shared<useCases::ExportActivityUseCase>(r.AuditRepo, systemNow);
  u->GetActivityRetentionUseCase =
      std::make_shared<useCases::GetActivityRetentionUseCase>(r.AuditSettingsRepo, r.AuditRepo, systemNow);
  // Works on the settings repository that the activity cleanup job was given above, which is where
  // that job can find a changed retention period.
  u->UpdateActivityRetentionUseCase =
      std::make_shared<useCases::UpdateActivityRetentionUseCase>(r.AuditSettingsRepo, r.AuditRepo, recorder, systemNow);

  // Goes to the use cases that have to drop rendered files: the purges and the update and deletion
  // of a variant. SetVariantEnabledUseCase does not get it, so switching a variant off or on does
  // not remove files through the cache.
  useCases::variantCache cache{r.VariantFileRepo, images};
  u->ListImageVariantsUseCase = std::make_shared<useCases::ListImageVariantsUseCase>(
      r.ImageRepo, r.VariantRepo, r.VariantFileRepo, r.VariantRenderer);
  // Gets the variant server from the record, so renders asked for here count against the same
  // limit as those of ordinary requests. The next two generators do likewise.
  u->GenerateImageVariantUseCase = std::make_shared<useCases::GenerateImageVariantUseCase>(
      r.ImageRepo, r.VariantRepo, r.VariantFileRepo, r.VariantRenderer, u->ServeVariantUseCase);
  u->GenerateAllImageVariantsUseCase = std::make_shared<useCases::GenerateAllImageVariantsUseCase>(
      r.ImageRepo, r.VariantRepo, r.VariantFileRepo, r.VariantRenderer, u->ServeVariantUseCase, recorder);
  u->PurgeImageVariantUseCase = std::make_shared<useCases::PurgeImageVariantUseCase>(
      r.ImageRepo, r.VariantRepo, r.VariantFileRepo, cache, recorder);
  u->GenerateVariantsOnUploadUseCase =
      std::make_shared<useCases::GenerateVariantsOnUploadUseCase>(r.VariantRepo, u->ServeVariantUseCase);
  // Has the storage but no image repository, so it opens files without looking at the image table.
  u->OpenMediaUseCase = std::make_shared<useCases::OpenMediaUseCase>(images);

  u->ListVariantsUseCase = std::make_shared<useCases::ListVariantsUseCase>(r.VariantRepo, r.VariantFileRepo);
  u->CreateVariantUseCase =
      std::make_shared<useCases::CreateVariantUseCase>(r.VariantRepo, r.VariantRenderer, systemNow, recorder);
  u->UpdateVariantUseCase = std::make_shared<useCases::UpdateVariantUseCase>(r.VariantRepo, r.VariantFileRepo, cache,
                                                                             r.VariantRenderer, systemNow, recorder);
  u->SetVariantEnabledUseCase =
      std::make_shared<useCases::SetVariantEnabledUseCase>(r.VariantRepo, r.VariantFileRepo, systemNow, recorder);
  u->DeleteVariantUseCase = std::make_shared<useCases::DeleteVariantUseCase>(r.VariantRepo, cache, recorder);
  u->PurgeVariantUseCase = std::make_shared<useCases::PurgeVariantUseCase>(r.VariantRepo, cache, recorder);
  // Takes both the usage repository and the live tracker, so it can see stored counts as well as
  // those the tracker still holds.
  u->GetVariantCacheStatsUseCase = std::make_shared<useCases::GetVariantCacheStatsUseCase>(
      r.VariantRepo, r.VariantFileRepo, r.VariantCacheRepo, r.ImageRepo, r.VariantUsageRepo, u->VariantUsageTracker,
      systemNow);
  u->PurgeVariantCacheUseCase = std::make_shared<useCases::PurgeVariantCacheUseCase>(
      r.VariantRepo, r.ImageRepo, r.VariantCacheRepo, cache, recorder, systemNow);

  // The record is complete here except for the two middleware made on first use. Routers and
  // schedulers should be started only from this point on.
  return u;
}

}  // namespace kestrune::api
