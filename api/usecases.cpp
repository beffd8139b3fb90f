#include "api/usecases.h"

#include <thread>

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/ratelimit.h"
#include "internal/infrastructure/auditing/recorder.h"
#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/mailer/mailer.h"
#include "internal/infrastructure/markdown/cache.h"
#include "internal/infrastructure/markdown/converter.h"
#include "internal/infrastructure/useCases/SessionRevocationUseCase.h"
#include "internal/infrastructure/useCases/keyScheduleCanceller.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api {

namespace http = platform::http;
namespace scheduler = infrastructure::scheduler;

namespace {

constexpr int kSharedLimit = 120;
constexpr std::chrono::seconds kSharedWindow{60};

platform::timeutil::Time systemNow() { return platform::timeutil::Now(); }

}  // namespace

http::Middleware UseCases::apiKeyAuth() {
  std::call_once(apiKeyAuthOnce, [this] {
    http::Middleware limiter =
        middleware::NewKeyedRateLimiter(kSharedLimit, kSharedWindow, middleware::APIKeyRateLimitKey);
    apiKeyAuthMiddleware = middleware::APIKeyAuth(AuthenticateAPIKeyUseCase, limiter);
  });
  return apiKeyAuthMiddleware;
}

http::Middleware UseCases::publicReadLimit(const std::vector<std::string>& trustedProxies) {
  std::call_once(publicReadLimitOnce, [&] {
    http::Middleware realIP = middleware::TrustedProxyRealIP(trustedProxies);
    http::Middleware limiter = middleware::NewRateLimiter(kSharedLimit, kSharedWindow);
    publicReadLimitMiddleware = [realIP, limiter](http::Handler next) { return realIP(limiter(std::move(next))); };
  });
  return publicReadLimitMiddleware;
}

void UseCases::RunSchedulers(const platform::context::Context& ctx) {
  const std::shared_ptr<scheduler::Runner> runners[] = {
      PurgeScheduler,   ActivityCleanupScheduler, RetentionScheduler,       ArticleScheduler,
      HistoryScheduler, WebhookScheduler,         MetadataCleanupScheduler,
  };
  std::vector<std::thread> tasks;
  for (const auto& runner : runners) {
    if (!runner) continue;
    tasks.emplace_back([runner, ctx] { runner->Run(ctx); });
  }
  for (auto& t : tasks) t.join();
}

std::shared_ptr<UseCases> getUseCases(const Repositories& r, const infrastructure::config::Settings& settings) {
  auto u = std::make_shared<UseCases>();

  // Here, first of all: the passkey ceremony (its failure stops the start
  // before anything else is built).

  // The one revoked-session store (the token signer's, and account
  // deletion's) and the one activity recorder.
  std::shared_ptr<useCases::SessionRevocationUseCase> sessionRevocation =
      useCases::NewSessionRevocationUseCase(r.SessionRepo, systemNow);
  auto recorder = std::make_shared<infrastructure::auditing::Recorder>(r.AuditRepo, systemNow);

  // Shared by every use case that needs them.
  auto hasher = std::make_shared<infrastructure::hashing::BcryptHasher>();
  auto keyGenerator = std::make_shared<infrastructure::hashing::SHA256KeyGenerator>();
  const std::shared_ptr<domain::mail::Repository>& mail = r.MailRepo;
  // For the mails sent in the background (password reset, email change,
  // passkey notices); the invite mails go out synchronously through mail.
  [[maybe_unused]] auto dispatcher = std::make_shared<infrastructure::mailer::AsyncDispatcher>();

  // Here, in this order: the media usage lookup, the merge, the purge run,
  // the purge job and the activity cleanup job; the usage tracker and the
  // variant serving.
  // The one body converter of every use case that returns articles, with
  // the results of recent conversions kept for the reads that follow.
  auto bodyRenderer = std::make_shared<infrastructure::markdown::CachingRenderer>(
      std::make_shared<infrastructure::markdown::Converter>());
  u->MoveStoryUseCase = std::make_shared<useCases::MoveStoryUseCase>(r.Transactor, r.ArticleRepo, recorder);
  // Here: the article scheduling.
  u->UpdateArticleUseCase =
      std::make_shared<useCases::UpdateArticleUseCase>(r.ArticleRepo, bodyRenderer, recorder, r.SiteRepo, r.AuthorRepo,
                                                       r.ImageRepo, r.LocalizationRepo, u->MoveStoryUseCase, systemNow);
  // Here, in this order: the entry update, creation and reading; the webhook
  // dependencies and the history capture; the webhook enqueue.

  // The listeners, in one call once both exist: the history capture first,
  // then the webhook enqueue, so every stored event is captured before its
  // deliveries are queued. No listener is added later.
  //   recorder->Subscribe({captureVersion, enqueueWebhookDeliveries});

  // Here: the purge and activity cleanup runners, then the metadata cleanup,
  // scheduled publishing and retention jobs with their runners.

  u->Token = std::make_shared<authtoken::Auth>(
      settings.JWTSecret, std::initializer_list<authtoken::Option>{authtoken::WithRevocationStore(sessionRevocation)});

  // The remaining use cases, roughly in field order. The webhook deliverer
  // with its runner and then the history cleanup with its runner come right
  // after the two webhook use cases.

  u->CreateArticleUseCase =
      std::make_shared<useCases::CreateArticleUseCase>(r.Transactor, bodyRenderer, recorder, r.SiteRepo, r.AuthorRepo);
  u->GetArticleUseCase = std::make_shared<useCases::GetArticleUseCase>(r.ArticleRepo, bodyRenderer);
  // The SEO refresh the lists run first comes with the SEO rules.
  u->ListArticlesUseCase = std::make_shared<useCases::ListArticlesUseCase>(r.ArticleRepo, bodyRenderer, r.SiteRepo,
                                                                           r.LocalizationRepo, nullptr);
  u->DeleteArticleUseCase = std::make_shared<useCases::DeleteArticleUseCase>(r.ArticleRepo, recorder);
  u->CreateTranslationUseCase = std::make_shared<useCases::CreateTranslationUseCase>(
      r.Transactor, r.ArticleRepo, r.LocalizationRepo, bodyRenderer, recorder);
  u->DescribeArticleUseCase = std::make_shared<useCases::DescribeArticleUseCase>(r.ArticleRepo, r.LocalizationRepo);
  u->DeleteStoryUseCase = std::make_shared<useCases::DeleteStoryUseCase>(r.Transactor, r.ArticleRepo, recorder);

  u->GetMyAccessUseCase = useCases::NewGetMyAccessUseCase(r.RoleRepo, r.UserRepo);
  u->CheckPermissionUseCase = useCases::NewCheckPermissionUseCase(r.RoleRepo);

  u->GetUserUseCase = useCases::NewGetUserUseCase(r.UserRepo);
  u->CreateUserUseCase = std::make_shared<useCases::CreateUserUseCase>(r.UserRepo, r.RoleRepo, hasher, mail,
                                                                       settings.PublicURL, recorder, systemNow);
  u->AuthenticateUserUseCase = useCases::NewAuthenticateUserUseCase(r.UserRepo, hasher, recorder);
  u->VerifyUserUseCase = std::make_shared<useCases::VerifyUserUseCase>(r.UserRepo, hasher, recorder, systemNow);
  u->CancelRegistrationUseCase = std::make_shared<useCases::CancelRegistrationUseCase>(r.UserRepo);

  // Revoking a key also cancels the publications queued through it.
  std::shared_ptr<domain::article::ScheduleStore> schedules = r.ArticleRepo;
  auto revokedKeySchedules = std::make_shared<useCases::keyScheduleCanceller>(schedules, recorder);
  u->CreateAPIKeyUseCase =
      std::make_shared<useCases::CreateAPIKeyUseCase>(r.APIKeyRepo, recorder, keyGenerator, systemNow);
  u->ListAPIKeysUseCase = std::make_shared<useCases::ListAPIKeysUseCase>(r.APIKeyRepo, r.UserRepo, systemNow);
  u->RevokeAPIKeyUseCase = std::make_shared<useCases::RevokeAPIKeyUseCase>(
      r.APIKeyRepo,
      [revokedKeySchedules](const platform::context::Context& ctx, const std::vector<uint32_t>& ids) {
        revokedKeySchedules->cancel(ctx, ids);
      },
      recorder, systemNow);
  u->AuthenticateAPIKeyUseCase =
      std::make_shared<useCases::AuthenticateAPIKeyUseCase>(r.APIKeyRepo, r.UserRepo, keyGenerator, systemNow);

  return u;
}

}  // namespace kestrune::api
