#pragma once
// The use case assembly: every use case built once, with the one instance of
// each shared object (the activity recorder, the token signer, the hasher,
// the key generator, the mail repository and dispatcher), and the periodic
// runners. The routers read the record to build their handlers and shared
// middleware; RunSchedulers runs the runners while the server serves.
//
// The fields keep their fixed order. The use cases and runners of the parts
// of the system still to come take their places where the comments say.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/pkg/authtoken/authtoken.h"
#include "api/repositories.h"
#include "internal/infrastructure/config/settings.h"
#include "internal/infrastructure/mailer/mailer.h"
#include "internal/infrastructure/scheduler/scheduler.h"
#include "internal/infrastructure/usage/tracker.h"
#include "internal/infrastructure/useCases/AuthenticateUserUseCase.h"
#include "internal/infrastructure/useCases/CheckPermissionUseCase.h"
#include "internal/infrastructure/useCases/CreateArticleUseCase.h"
#include "internal/infrastructure/useCases/CreateTranslationUseCase.h"
#include "internal/infrastructure/useCases/DeleteMediaUseCase.h"
#include "internal/infrastructure/useCases/GetArticleUseCase.h"
#include "internal/infrastructure/useCases/GetMediaUsageUseCase.h"
#include "internal/infrastructure/useCases/GetMyAccessUseCase.h"
#include "internal/infrastructure/useCases/GetUserUseCase.h"
#include "internal/infrastructure/useCases/ListArticlesUseCase.h"
#include "internal/infrastructure/useCases/MergeMediaUseCase.h"
#include "internal/infrastructure/useCases/OpenMediaUseCase.h"
#include "internal/infrastructure/useCases/ResolveArticleSEOUseCase.h"
#include "internal/infrastructure/useCases/ScheduleArticleUseCase.h"
#include "internal/infrastructure/useCases/ServeVariant.h"
#include "internal/infrastructure/useCases/UpdateArticleUseCase.h"
#include "internal/infrastructure/useCases/accountDataUseCases.h"
#include "internal/infrastructure/useCases/activityUseCases.h"
#include "internal/infrastructure/useCases/apiKeyUseCases.h"
#include "internal/infrastructure/useCases/articleSEO.h"
#include "internal/infrastructure/useCases/authorUseCases.h"
#include "internal/infrastructure/useCases/contentTypeUseCases.h"
#include "internal/infrastructure/useCases/emailChangeUseCases.h"
#include "internal/infrastructure/useCases/entryUseCases.h"
#include "internal/infrastructure/useCases/historyUseCases.h"
#include "internal/infrastructure/useCases/imageVariantUseCases.h"
#include "internal/infrastructure/useCases/inviteUseCases.h"
#include "internal/infrastructure/useCases/languageUseCases.h"
#include "internal/infrastructure/useCases/mediaLibraryUseCases.h"
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "internal/infrastructure/useCases/passkeyUseCases.h"
#include "internal/infrastructure/useCases/passwordResetUseCases.h"
#include "internal/infrastructure/useCases/publicArticleUseCases.h"
#include "internal/infrastructure/useCases/purgeUseCases.h"
#include "internal/infrastructure/useCases/registrationUseCases.h"
#include "internal/infrastructure/useCases/roleUseCases.h"
#include "internal/infrastructure/useCases/siteUseCases.h"
#include "internal/infrastructure/useCases/storyUseCases.h"
#include "internal/infrastructure/useCases/updateUseCases.h"
#include "internal/infrastructure/useCases/userUseCases.h"
#include "internal/infrastructure/useCases/variantUseCases.h"
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"
#include "internal/infrastructure/useCases/webhookUseCases.h"
#include "platform/context/context.h"
#include "platform/http/response.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api {

namespace useCases = infrastructure::useCases;
namespace authtoken = pkg::authtoken;

class UseCases {
  // Filled on first use by apiKeyAuth and publicReadLimit.
  std::once_flag apiKeyAuthOnce;
  platform::http::Middleware apiKeyAuthMiddleware;
  std::once_flag publicReadLimitOnce;
  platform::http::Middleware publicReadLimitMiddleware;

 public:
  // The API-key authenticator with its per-key limit of 120 requests per 60
  // seconds. One instance: a key has one budget over every router that
  // accepts keys.
  platform::http::Middleware apiKeyAuth();
  // The client address behind a trusted proxy, then a limit of 120 requests
  // per 60 seconds per address, shared by every public read route. The list
  // given at the first call is the one kept.
  platform::http::Middleware publicReadLimit(const std::vector<std::string>& trustedProxies);
  // The clock of the public read budget; tests drive it. Set before the
  // first publicReadLimit call.
  std::shared_ptr<const platform::timeutil::Clock> PublicReadClock = platform::timeutil::DefaultClock();

  // Runs every present runner on a thread of its own, in the order of the
  // fields below, and returns when all have returned (each returns when ctx
  // ends, after the tick it is in).
  void RunSchedulers(const platform::context::Context& ctx);

  // The token signer; consults the revoked sessions on every decode.
  std::shared_ptr<authtoken::Auth> Token;

  std::shared_ptr<infrastructure::scheduler::Runner> PurgeScheduler;
  std::shared_ptr<infrastructure::scheduler::Runner> ActivityCleanupScheduler;
  std::shared_ptr<infrastructure::scheduler::Runner> RetentionScheduler;
  std::shared_ptr<infrastructure::scheduler::Runner> ArticleScheduler;

  std::shared_ptr<useCases::CreateArticleUseCase> CreateArticleUseCase;
  std::shared_ptr<useCases::GetArticleUseCase> GetArticleUseCase;
  std::shared_ptr<useCases::ListArticlesUseCase> ListArticlesUseCase;
  std::shared_ptr<useCases::UpdateArticleUseCase> UpdateArticleUseCase;
  std::shared_ptr<useCases::DeleteArticleUseCase> DeleteArticleUseCase;
  std::shared_ptr<useCases::CreateTranslationUseCase> CreateTranslationUseCase;
  std::shared_ptr<useCases::DescribeArticleUseCase> DescribeArticleUseCase;
  std::shared_ptr<useCases::MoveStoryUseCase> MoveStoryUseCase;
  std::shared_ptr<useCases::DeleteStoryUseCase> DeleteStoryUseCase;
  // Here: the schedule, SEO and public reading use cases of articles.
  std::shared_ptr<useCases::ScheduleArticleUseCase> ScheduleArticleUseCase;
  std::shared_ptr<useCases::ScheduleStoryUseCase> ScheduleStoryUseCase;
  std::shared_ptr<useCases::CancelScheduleUseCase> CancelScheduleUseCase;
  std::shared_ptr<useCases::RetryScheduleUseCase> RetryScheduleUseCase;
  std::shared_ptr<useCases::CheckArticleSEOUseCase> CheckArticleSEOUseCase;
  std::shared_ptr<useCases::ResolveArticleSEOUseCase> ResolveArticleSEOUseCase;
  // The one refresh of stale SEO summaries every listing runs first;
  // concurrent listings share its runs.
  std::shared_ptr<useCases::RefreshArticleSEOUseCase> RefreshArticleSEOUseCase;
  std::shared_ptr<useCases::ResolvePublicArticleUseCase> ResolvePublicArticleUseCase;
  std::shared_ptr<useCases::ListSitemapUseCase> ListSitemapUseCase;
  std::shared_ptr<useCases::ListAuthorsUseCase> ListAuthorsUseCase;
  std::shared_ptr<useCases::CreateAuthorUseCase> CreateAuthorUseCase;
  std::shared_ptr<useCases::CreateMyAuthorUseCase> CreateMyAuthorUseCase;
  std::shared_ptr<useCases::UpdateAuthorUseCase> UpdateAuthorUseCase;
  std::shared_ptr<useCases::DeleteAuthorUseCase> DeleteAuthorUseCase;
  std::shared_ptr<useCases::GetMyAuthorUseCase> GetMyAuthorUseCase;

  std::shared_ptr<useCases::GetMyAccessUseCase> GetMyAccessUseCase;
  std::shared_ptr<useCases::CheckPermissionUseCase> CheckPermissionUseCase;
  std::shared_ptr<useCases::ListPermissionsUseCase> ListPermissionsUseCase;
  std::shared_ptr<useCases::ListSitesUseCase> ListSitesUseCase;
  std::shared_ptr<useCases::CreateSiteUseCase> CreateSiteUseCase;
  std::shared_ptr<useCases::UpdateSiteUseCase> UpdateSiteUseCase;
  std::shared_ptr<useCases::GetSiteLanguagesUseCase> GetSiteLanguagesUseCase;
  std::shared_ptr<useCases::UpdateSiteLanguagesUseCase> UpdateSiteLanguagesUseCase;
  std::shared_ptr<useCases::GetLanguageSetupUseCase> GetLanguageSetupUseCase;
  std::shared_ptr<useCases::ApplyLanguageSetupUseCase> ApplyLanguageSetupUseCase;
  std::shared_ptr<useCases::SetDefaultSiteUseCase> SetDefaultSiteUseCase;
  std::shared_ptr<useCases::DeleteSiteUseCase> DeleteSiteUseCase;
  std::shared_ptr<useCases::CreateContentTypeUseCase> CreateContentTypeUseCase;
  std::shared_ptr<useCases::ListContentTypesUseCase> ListContentTypesUseCase;
  std::shared_ptr<useCases::GetContentTypeUseCase> GetContentTypeUseCase;
  std::shared_ptr<useCases::UpdateContentTypeUseCase> UpdateContentTypeUseCase;
  std::shared_ptr<useCases::DeleteContentTypeUseCase> DeleteContentTypeUseCase;
  std::shared_ptr<useCases::ListRolesUseCase> ListRolesUseCase;
  std::shared_ptr<useCases::GetRoleUseCase> GetRoleUseCase;
  std::shared_ptr<useCases::CreateRoleUseCase> CreateRoleUseCase;
  std::shared_ptr<useCases::UpdateRoleUseCase> UpdateRoleUseCase;
  std::shared_ptr<useCases::DeleteRoleUseCase> DeleteRoleUseCase;
  std::shared_ptr<useCases::ReassignRoleMembersUseCase> ReassignRoleMembersUseCase;
  std::shared_ptr<useCases::ListBuiltinTypesUseCase> ListBuiltinTypesUseCase;
  std::shared_ptr<useCases::GetBuiltinTypeUseCase> GetBuiltinTypeUseCase;
  std::shared_ptr<useCases::LookupUserNamesUseCase> LookupUserNamesUseCase;
  std::shared_ptr<useCases::CreateEntryUseCase> CreateEntryUseCase;
  std::shared_ptr<useCases::GetEntryUseCase> GetEntryUseCase;
  std::shared_ptr<useCases::ListEntriesUseCase> ListEntriesUseCase;
  std::shared_ptr<useCases::UpdateEntryUseCase> UpdateEntryUseCase;
  std::shared_ptr<useCases::DeleteEntryUseCase> DeleteEntryUseCase;
  std::shared_ptr<useCases::SingleEntryUseCase> SingleEntryUseCase;
  // Here: the history use cases.
  std::shared_ptr<useCases::CaptureVersionUseCase> CaptureVersionUseCase;
  std::shared_ptr<useCases::GetHistorySettingsUseCase> GetHistorySettingsUseCase;
  std::shared_ptr<useCases::UpdateHistorySettingsUseCase> UpdateHistorySettingsUseCase;
  std::shared_ptr<useCases::PurgeHistoryUseCase> PurgeHistoryUseCase;
  std::shared_ptr<useCases::ListVersionsUseCase> ListVersionsUseCase;
  std::shared_ptr<useCases::ListItemHistoryUseCase> ListItemHistoryUseCase;
  std::shared_ptr<useCases::RestoreVersionUseCase> RestoreVersionUseCase;

  std::shared_ptr<infrastructure::scheduler::Runner> HistoryScheduler;

  std::shared_ptr<useCases::ManageWebhooksUseCase> ManageWebhooksUseCase;
  std::shared_ptr<useCases::WebhookDeliveriesUseCase> WebhookDeliveriesUseCase;

  std::shared_ptr<infrastructure::scheduler::Runner> WebhookScheduler;
  std::shared_ptr<infrastructure::scheduler::Runner> MetadataCleanupScheduler;

  std::shared_ptr<useCases::GetUserUseCase> GetUserUseCase;
  std::shared_ptr<useCases::CreateUserUseCase> CreateUserUseCase;
  std::shared_ptr<useCases::AuthenticateUserUseCase> AuthenticateUserUseCase;
  std::shared_ptr<useCases::VerifyUserUseCase> VerifyUserUseCase;
  std::shared_ptr<useCases::CancelRegistrationUseCase> CancelRegistrationUseCase;
  std::shared_ptr<useCases::RequestPasswordResetUseCase> RequestPasswordResetUseCase;
  std::shared_ptr<useCases::ResetPasswordUseCase> ResetPasswordUseCase;
  std::shared_ptr<useCases::UpdateUserProfileUseCase> UpdateUserProfileUseCase;
  std::shared_ptr<useCases::RequestEmailChangeUseCase> RequestEmailChangeUseCase;
  std::shared_ptr<useCases::ResendEmailChangeUseCase> ResendEmailChangeUseCase;
  std::shared_ptr<useCases::CancelEmailChangeUseCase> CancelEmailChangeUseCase;
  std::shared_ptr<useCases::ConfirmEmailChangeUseCase> ConfirmEmailChangeUseCase;
  std::shared_ptr<useCases::BeginPasskeyRegistrationUseCase> BeginPasskeyRegistrationUseCase;
  std::shared_ptr<useCases::FinishPasskeyRegistrationUseCase> FinishPasskeyRegistrationUseCase;
  std::shared_ptr<useCases::BeginPasskeyLoginUseCase> BeginPasskeyLoginUseCase;
  std::shared_ptr<useCases::FinishPasskeyLoginUseCase> FinishPasskeyLoginUseCase;
  std::shared_ptr<useCases::ListPasskeysUseCase> ListPasskeysUseCase;
  std::shared_ptr<useCases::RenamePasskeyUseCase> RenamePasskeyUseCase;
  std::shared_ptr<useCases::DeletePasskeyUseCase> DeletePasskeyUseCase;
  std::shared_ptr<useCases::CreateInviteUseCase> CreateInviteUseCase;
  std::shared_ptr<useCases::CancelInviteUseCase> CancelInviteUseCase;
  std::shared_ptr<useCases::RenewInviteUseCase> RenewInviteUseCase;
  std::shared_ptr<useCases::ListUsersAndInvitesUseCase> ListUsersAndInvitesUseCase;
  std::shared_ptr<useCases::ChangeUserRoleUseCase> ChangeUserRoleUseCase;
  std::shared_ptr<useCases::RemoveUserUseCase> RemoveUserUseCase;
  std::shared_ptr<useCases::ExportUserDataUseCase> ExportUserDataUseCase;
  std::shared_ptr<useCases::DeleteOwnAccountUseCase> DeleteOwnAccountUseCase;
  std::shared_ptr<useCases::TransferOwnershipUseCase> TransferOwnershipUseCase;
  std::shared_ptr<useCases::GetInviteUseCase> GetInviteUseCase;
  std::shared_ptr<useCases::AcceptInviteUseCase> AcceptInviteUseCase;
  std::shared_ptr<useCases::CreateImageUseCase> CreateImageUseCase;
  std::shared_ptr<useCases::ListMediaUseCase> ListMediaUseCase;
  std::shared_ptr<useCases::RenameMediaUseCase> RenameMediaUseCase;
  std::shared_ptr<useCases::GetMediaUsageUseCase> GetMediaUsageUseCase;
  // Here: the other media use cases.
  std::shared_ptr<useCases::DeleteMediaUseCase> DeleteMediaUseCase;
  // One instance: the merge route and the duplicate purge share it.
  std::shared_ptr<useCases::MergeMediaUseCase> MergeMediaUseCase;
  std::shared_ptr<useCases::GetPurgeSettingsUseCase> GetPurgeSettingsUseCase;
  std::shared_ptr<useCases::UpdatePurgeSettingsUseCase> UpdatePurgeSettingsUseCase;
  std::shared_ptr<useCases::PreviewPurgeUseCase> PreviewPurgeUseCase;
  // One instance: the run on request and the automatic purge share its
  // one-at-a-time guard.
  std::shared_ptr<useCases::RunPurgeUseCase> RunPurgeUseCase;
  std::shared_ptr<useCases::ListImageVariantsUseCase> ListImageVariantsUseCase;
  std::shared_ptr<useCases::GenerateImageVariantUseCase> GenerateImageVariantUseCase;
  std::shared_ptr<useCases::GenerateAllImageVariantsUseCase> GenerateAllImageVariantsUseCase;
  std::shared_ptr<useCases::PurgeImageVariantUseCase> PurgeImageVariantUseCase;
  std::shared_ptr<useCases::GenerateVariantsOnUploadUseCase> GenerateVariantsOnUploadUseCase;
  std::shared_ptr<useCases::OpenMediaUseCase> OpenMediaUseCase;
  std::shared_ptr<useCases::GetSettingsUseCase> GetSettingsUseCase;
  std::shared_ptr<useCases::GetUpdateStatusUseCase> GetUpdateStatusUseCase;
  std::shared_ptr<useCases::CheckForUpdateUseCase> CheckForUpdateUseCase;
  std::shared_ptr<useCases::StartUpdateDownloadUseCase> StartUpdateDownloadUseCase;
  std::shared_ptr<useCases::RequestRestartUseCase> RequestRestartUseCase;
  std::shared_ptr<useCases::RecordRunningInfoUseCase> RecordRunningInfoUseCase;

  std::shared_ptr<useCases::CreateAPIKeyUseCase> CreateAPIKeyUseCase;
  std::shared_ptr<useCases::ListAPIKeysUseCase> ListAPIKeysUseCase;
  std::shared_ptr<useCases::RevokeAPIKeyUseCase> RevokeAPIKeyUseCase;
  std::shared_ptr<useCases::AuthenticateAPIKeyUseCase> AuthenticateAPIKeyUseCase;

  std::shared_ptr<useCases::ListActivityUseCase> ListActivityUseCase;
  std::shared_ptr<useCases::GetActivitySummaryUseCase> GetActivitySummaryUseCase;
  std::shared_ptr<useCases::ExportActivityUseCase> ExportActivityUseCase;
  std::shared_ptr<useCases::GetActivityRetentionUseCase> GetActivityRetentionUseCase;
  std::shared_ptr<useCases::UpdateActivityRetentionUseCase> UpdateActivityRetentionUseCase;

  std::shared_ptr<useCases::ServeVariantUseCase> ServeVariantUseCase;
  // The preset routes name its encodable formats in their answers.
  std::shared_ptr<domain::image::VariantRenderer> VariantRenderer;
  std::shared_ptr<useCases::ListVariantsUseCase> ListVariantsUseCase;
  std::shared_ptr<useCases::CreateVariantUseCase> CreateVariantUseCase;
  std::shared_ptr<useCases::UpdateVariantUseCase> UpdateVariantUseCase;
  std::shared_ptr<useCases::SetVariantEnabledUseCase> SetVariantEnabledUseCase;
  std::shared_ptr<useCases::DeleteVariantUseCase> DeleteVariantUseCase;
  std::shared_ptr<useCases::PurgeVariantUseCase> PurgeVariantUseCase;
  std::shared_ptr<useCases::GetVariantCacheStatsUseCase> GetVariantCacheStatsUseCase;
  std::shared_ptr<useCases::PurgeVariantCacheUseCase> PurgeVariantCacheUseCase;
  // Started by the container as the first background task, stopped (after
  // its last flush) before the database closes.
  std::shared_ptr<infrastructure::usage::Tracker> VariantUsageTracker;
  // The senders of the background mail; stopped by the container's close
  // step (drained, or abandoned once its stop limit is up) before the
  // database closes.
  std::shared_ptr<infrastructure::mailer::AsyncDispatcher> MailDispatcher;
};

// The download use case over the bundle's update stores and adapters.
std::shared_ptr<useCases::StartUpdateDownloadUseCase> startUpdateDownloadUseCase(
    const Repositories& repositories, std::shared_ptr<domain::audit::Recorder> recorder,
    const infrastructure::config::Settings& settings);

// Builds the record from the bundle, the settings and the image storage
// (without one, the local directory of the settings).
std::shared_ptr<UseCases> getUseCases(const Repositories& repositories,
                                      const infrastructure::config::Settings& settings,
                                      std::shared_ptr<domain::image::Storage> images = nullptr);

// The refresh of stale article SEO summaries over the bundle's stores.
std::shared_ptr<useCases::RefreshArticleSEOUseCase> refreshArticleSEOUseCase(const Repositories& repositories);

}  // namespace kestrune::api
