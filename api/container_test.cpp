/*
 * Checks the start-up wiring against a real prepared database: which objects are present, which of
 * them share state, and how a faulty setting stops the assembly. Most tests start from Wired,
 * which builds the chain from settings to use cases once. Sharing is shown by its effects: a token
 * revoked in one assembly is refused by a second one, and requests to two routes use up one
 * budget. The last test goes through the HTTP routes from end to end.
 */
#include "api/container.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/repositories.h"
#include "api/router.h"
#include "api/testsupport/container.h"
#include "api/usecases.h"
#include "internal/domain/audit/audit.h"
#include "platform/http/router.h"
#include "testsupport/http_client.h"

namespace kestrune::api {
namespace {

namespace http = platform::http;
namespace context = platform::context;
namespace database = infrastructure::persistence::database;
namespace audit = domain::audit;
using platform::timeutil::Time;

// The bundle and the use cases on one prepared database, as start-up builds
// them.
struct Wired {
  // The members are initialised in the order they are declared, and each of the next four needs
  // the ones before it, so they cannot be reordered. On the way out the destructor's body closes
  // the connection first, and the directory goes last.
  kestrune::testsupport::TempDir dir;
  infrastructure::config::Settings settings = testsupport::TestSettings(dir);
  database::Connection connection = openDatabase(settings);
  Repositories repositories = getRepositories(connection, settings);
  std::shared_ptr<UseCases> useCases = getUseCases(repositories, settings);
  // An anonymous web origin for the calls made through this context.
  context::Context ctx = audit::WithOrigin(context::Background(), audit::ActorAnonymous, std::nullopt, "",
                                           audit::SourceWeb, "192.0.2.7", "test");
  ~Wired() { connection.Close(); }

  // Stores a verified user with the Admin role and returns the stored record with its ID. In spite
  // of the username, the role is not Owner; a test that needs that role has to change it.
  domain::user::User owner() {
    domain::user::User u;
    u.Username = "owner";
    u.Email = "owner@example.com";
    u.Password = "not a login";
    u.IsVerified = true;
    u.RoleID = repositories.RoleRepo->GetByName(ctx, "Admin").ID;
    return repositories.UserRepo->Create(ctx, u);
  }
  // The actions of the log under an empty filter, in the order the repository lists them.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : repositories.AuditRepo->List(ctx, audit::Filter{}).Items) out.push_back(e.Action);
    return out;
  }
};

TEST(Repositories, EveryPresentObjectOnTheOneDatabase) {
  Wired w;
  const Repositories& r = w.repositories;
  // Each pointer is paired with its name, so a failure says which object is missing and the loop
  // still goes on to the rest.
  const std::vector<std::pair<std::string, bool>> present = {
      {"ArticleRepo", r.ArticleRepo != nullptr},
      {"SiteRepo", r.SiteRepo != nullptr},
      {"LocalizationRepo", r.LocalizationRepo != nullptr},
      {"ContentTypeRepo", r.ContentTypeRepo != nullptr},
      {"EntryRepo", r.EntryRepo != nullptr},
      {"AuthorRepo", r.AuthorRepo != nullptr},
      {"UserRepo", r.UserRepo != nullptr},
      {"UserEraser", r.UserEraser != nullptr},
      {"RoleRepo", r.RoleRepo != nullptr},
      {"ImageRepo", r.ImageRepo != nullptr},
      {"MaintenanceMarker", r.MaintenanceMarker != nullptr},
      {"Transactor", r.Transactor != nullptr},
      {"VariantRepo", r.VariantRepo != nullptr},
      {"VariantFileRepo", r.VariantFileRepo != nullptr},
      {"VariantCacheRepo", r.VariantCacheRepo != nullptr},
      {"VariantUsageRepo", r.VariantUsageRepo != nullptr},
      {"InviteRepo", r.InviteRepo != nullptr},
      {"APIKeyRepo", r.APIKeyRepo != nullptr},
      {"SessionRepo", r.SessionRepo != nullptr},
      {"PasskeyRepo", r.PasskeyRepo != nullptr},
      {"PasskeyChallenges", r.PasskeyChallenges != nullptr},
      {"PurgeSettingsRepo", r.PurgeSettingsRepo != nullptr},
      {"AuditRepo", r.AuditRepo != nullptr},
      {"AuditSettingsRepo", r.AuditSettingsRepo != nullptr},
      {"HistoryRepo", r.HistoryRepo != nullptr},
      {"HistorySettings", r.HistorySettings != nullptr},
      {"WebhookRepo", r.WebhookRepo != nullptr},
      {"DeliveryRepo", r.DeliveryRepo != nullptr},
      {"MailRepo", r.MailRepo != nullptr},
      {"DatabaseBackup", r.DatabaseBackup != nullptr},
  };
  for (const auto& [name, ok] : present) EXPECT_TRUE(ok) << name;
  // The variant files and the variant cache are one object.
  EXPECT_EQ(dynamic_cast<const void*>(r.VariantFileRepo.get()), dynamic_cast<const void*>(r.VariantCacheRepo.get()));
  // Seeded by the preparation, read through the bundle.
  EXPECT_EQ(r.RoleRepo->GetByName(w.ctx, "Admin").Name, "Admin");
}

TEST(Repositories, BackupsGoIntoTheDataDirectoryOfTheDatabaseFile) {
  struct Case {
    std::string name;
    std::string dataDir;  // relative to the test directory; empty: unset
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{"DATA_DIR unset", "", "data/backups"}, {"DATA_DIR set", "state", "state/backups"}}) {
    kestrune::testsupport::TempDir dir;
    infrastructure::config::Settings settings = testsupport::TestSettings(dir);
    // With an empty dataDir the test settings stay as they are, and the backup is then expected
    // under data/backups of the test directory.
    if (!c.dataDir.empty()) settings.DataDirPath = dir.File(c.dataDir);
    database::Connection connection = openDatabase(settings);
    Repositories r = getRepositories(connection, settings);
    const std::string path = r.DatabaseBackup->Backup(context::Background());
    // Closed by hand, since this test does not use Wired. The checks that follow only look at the
    // file system.
    connection.Close();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir.File(c.want))) << c.name;
    EXPECT_TRUE(std::filesystem::exists(path)) << c.name;
  }
}

TEST(UseCases, TheTokenSignerRefusesATokenRevokedThroughTheSessionStore) {
  Wired w;
  const std::string token = w.useCases->Token->Encode(pkg::authtoken::Claims{{"id", 7.0}});
  // This decode has to succeed, as an exception here would fail the test. It shows that the
  // refusals below come from the revocation and not from a bad token.
  pkg::authtoken::Claims claims = w.useCases->Token->Decode(w.ctx, token);
  w.useCases->Token->Revoke(w.ctx, claims);
  // Another assembly on the same database (a restarted server) refuses it too.
  std::shared_ptr<UseCases> restarted = getUseCases(w.repositories, w.settings);
  for (const auto& signer : {w.useCases->Token, restarted->Token}) {
    try {
      // Success is the failing case: Decode has to throw, and the error has to be ErrTokenRevoked
      // and no other.
      signer->Decode(w.ctx, token);
      ADD_FAILURE() << "a revoked token was accepted";
    } catch (const platform::errors::Error& e) {
      EXPECT_TRUE(platform::errors::Is(e, pkg::authtoken::ErrTokenRevoked)) << e.Text();
    }
  }
}

TEST(UseCases, AKeyIsRecordedAuthenticatedAndItsRevocationCancelsItsSchedules) {
  Wired w;
  UseCases& u = *w.useCases;
  domain::user::User owner = w.owner();
  auto created = u.CreateAPIKeyUseCase->CreateAPIKey(w.ctx, owner.ID, "deploy", std::nullopt);
  // The plain key given out at creation must lead back to the user who made it.
  EXPECT_EQ(u.AuthenticateAPIKeyUseCase->AuthenticateAPIKey(w.ctx, created.Plain).Owner.ID, owner.ID);

  // A publication queued through the key.
  domain::article::Article a;
  a.Title = "Queued";
  a.Slug = "queued";
  a.Lang = "en";
  // The article needs a site, and the prepared database already holds one.
  auto site = w.connection.DB.QueryRow("SELECT id FROM sites");
  ASSERT_TRUE(site.has_value());
  site->Scan(a.SiteID);
  a = w.repositories.ArticleRepo->Create(w.ctx, a);
  domain::article::Schedule s;
  // Far in the future, so the publication is still waiting when the key is revoked.
  s.PublishAt = Time::FromCivil(2099, 1, 1, 9, 0, 0);
  s.ScheduledBy.ID = owner.ID;
  s.ScheduledAt = Time::FromCivil(2025, 1, 1);
  // Ties the schedule to the key. The revocation below is expected to find the schedule by this.
  s.APIKeyID = created.Key.ID;
  ASSERT_TRUE(w.repositories.ArticleRepo->SwapSchedule(w.ctx, a.ID, std::nullopt, s));

  u.RevokeAPIKeyUseCase->RevokeAPIKey(w.ctx, owner.ID, created.Key.ID,
                                      w.repositories.RoleRepo->GetByName(w.ctx, "Admin").GrantSet());
  // Read again from the repository, because the local copy would not show the change.
  EXPECT_FALSE(w.repositories.ArticleRepo->Get(w.ctx, a.ID).Schedule.has_value());
  // Newest first, all in the one activity store.
  EXPECT_EQ(w.actions(), (std::vector<std::string>{"article.schedule_cancel", "api_key.revoke", "api_key.create"}));
}

// 120 requests per 60 seconds over every router that uses the shared
// middleware; the 121st is refused wherever it goes.
void ExpectSharedBudget(http::Router& root, const std::string& headers) {
  http::testing::TestServer server(root.Handler());
  // Even turns go to /b and odd ones to /a, 60 each. With separate budgets of 120 each route would
  // be only half used, and the two requests after the loop would pass.
  for (int i = 0; i < 120; ++i) {
    auto resp = http::testing::Do(server.Port(), "GET", i % 2 ? "/a" : "/b", headers);
    ASSERT_EQ(resp.Status, 200) << "request " << i + 1 << ": " << resp.Body;
  }
  EXPECT_EQ(http::testing::Do(server.Port(), "GET", "/a", headers).Status, 429);
  EXPECT_EQ(http::testing::Do(server.Port(), "GET", "/b", headers).Status, 429);
}

// A handler that answers 200, so a different status must come from the middleware in front of it.
http::Handler ok() {
  return [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
}

TEST(SharedMiddleware, OneKeyHasOneBudgetOverEveryRouterThatAcceptsKeys) {
  Wired w;
  auto created = w.useCases->CreateAPIKeyUseCase->CreateAPIKey(w.ctx, w.owner().ID, "deploy", std::nullopt);
  // apiKeyAuth() is called once for each route on purpose: the budget must be shared through the
  // use cases, not through one middleware value reused here.
  http::Router root;
  root.With({w.useCases->apiKeyAuth()}).Get("/a", ok());
  root.With({w.useCases->apiKeyAuth()}).Get("/b", ok());
  ExpectSharedBudget(root, "Authorization: Bearer " + created.Plain + "\r\n");
}

TEST(SharedMiddleware, OneClientAddressHasOnePublicReadBudget) {
  Wired w;
  http::Router root;
  root.With({w.useCases->publicReadLimit({})}).Get("/a", ok());
  // The list of the first call is the one kept.
  root.With({w.useCases->publicReadLimit({"127.0.0.1"})}).Get("/b", ok());
  // Both routes see the same header, so the requests count as those of one client.
  ExpectSharedBudget(root, "X-Real-IP: 198.51.100.1\r\n");
}

}  // namespace
}  // namespace kestrune::api

namespace kestrune::api {
namespace {

// Gives the assembly relying party settings it must refuse, and compares the whole error text
// including its prefix.
TEST(UseCases, ARelyingPartyTheSettingsCannotMakeStopsTheAssembly) {
  struct Case {
    std::string name;
    infrastructure::config::WebAuthnSettings webAuthn;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no origin",
       {"localhost", "Kestrune", {}},
       "Failed to configure WebAuthn: invalid WebAuthn relying party: webauthn: invalid configuration: no origin is "
       "allowed"},
      {"an address as the id",
       {"::1", "Kestrune", {"http://[::1]:8080"}},
       "Failed to configure WebAuthn: invalid WebAuthn relying party: webauthn: invalid configuration: the relying "
       "party id \"::1\" is not a valid domain string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Wired for each case. Its own assembly uses the unchanged test settings and has to
    // succeed; only the second one below sees the faulty values.
    Wired w;
    w.settings.WebAuthn = c.webAuthn;
    try {
      getUseCases(w.repositories, w.settings);
      ADD_FAILURE() << "assembled";
    } catch (const platform::errors::Error& e) {
      EXPECT_EQ(e.Text(), c.want);
    }
  }
}

// The activity, webhook and settings routers on the wiring: one recorder
// behind the webhook management and the activity log, the version from the
// settings.
TEST(UseCases, WebhookChangesReachTheActivityLogThroughTheRoutes) {
  Wired w;
  domain::user::User owner = w.owner();
  // owner() gives the Admin role, so this test moves the user to Owner. Setting the field changes
  // only the local struct; the statement below changes the stored row.
  owner.RoleID = w.repositories.RoleRepo->GetByName(w.ctx, "Owner").ID;
  w.connection.DB.Exec("UPDATE users SET role_id = ? WHERE id = ?", {owner.RoleID, owner.ID});
  // The token carries the user's ID and token version, both as doubles because the claims hold
  // JSON numbers.
  const std::string session =
      "Cookie: jwt=" +
      w.useCases->Token->Encode(pkg::authtoken::Claims{{"user_id", static_cast<double>(owner.ID)},
                                                       {"token_version", static_cast<double>(owner.TokenVersion)}}) +
      "\r\n";
  http::testing::TestServer server(InitRoutes(*w.useCases, w.settings).Handler());
  // Creating the webhook is the change that the activity log must show in the next request.
  auto created = http::testing::Do(server.Port(), "POST", "/v1/webhook", session + "Content-Type: application/json\r\n",
                                   R"({"name":"h","url":"https://hooks.example.com","events":["article.created"]})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  auto listed = http::testing::Do(server.Port(), "GET", "/v1/activity?category=webhooks", session);
  ASSERT_EQ(listed.Status, 200) << listed.Body;
  EXPECT_NE(listed.Body.find(R"("action":"webhook.create")"), std::string::npos) << listed.Body;
  auto settings = http::testing::Do(server.Port(), "GET", "/v1/settings", session);
  ASSERT_EQ(settings.Status, 200) << settings.Body;
  // The version is expected as the first field of the answer, with the value from the test
  // settings.
  EXPECT_TRUE(settings.Body.starts_with(R"({"version":"v1.2.3")")) << settings.Body;
  // The assembly must also have built the background schedulers; this test does not run them
  // itself.
  EXPECT_NE(w.useCases->WebhookScheduler, nullptr);
  EXPECT_NE(w.useCases->ActivityCleanupScheduler, nullptr);
  EXPECT_NE(w.useCases->RetentionScheduler, nullptr);
  EXPECT_NE(w.useCases->PurgeScheduler, nullptr);
}

}  // namespace
}  // namespace kestrune::api
