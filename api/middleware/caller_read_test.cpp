// The caller of a signed-in request (its session's revocation, its account,
// its role and the role's grants; for a key, the key row, its owner, the
// owner's role and grants) is one statement, read once for every middleware
// of the chain, on the real stores of each database: after any change the
// request pays the look at the data version and that one statement, and a
// change of any part of it, made by another process, is seen by the very
// next request.
#include <gtest/gtest.h>

#include <functional>

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"
#include "internal/infrastructure/persistence/repositories/revoked_session_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "internal/infrastructure/useCases/CheckPermissionUseCase.h"
#include "internal/infrastructure/useCases/GetUserUseCase.h"
#include "internal/infrastructure/useCases/SessionRevocationUseCase.h"
#include "internal/infrastructure/useCases/apiKeyUseCases.h"
#include "platform/http/router.h"
#include "platform/sql/driver.h"
#include "platform/sql/testsupport/probed_conn.h"
#include "platform/sql/testsupport/scratch.h"
#include "platform/timeutil/timeutil.h"
#include "testsupport/http_client.h"

namespace kestrune::api::middleware {
namespace {

namespace httptest = platform::http::testing;
namespace sql = platform::sql;
namespace authtoken = pkg::authtoken;
namespace repos = infrastructure::persistence::repositories;
namespace uc = infrastructure::useCases;
using sql::testsupport::Probe;
using sql::testsupport::ProbedConn;

// The session's token id.
constexpr const char* kSessionID = "S3SSIONOFADA";

// The caller as the chain left it for the handler.
void echo(http::ResponseWriter& w, http::Request& r) {
  auto c = access::CallerOf(r);
  (void)w.Write("caller=" + std::to_string(c.UserID) + " edits=" + (c.Grants.Holds("content.update") ? "yes" : "no"));
}

class CallerRead : public ::testing::TestWithParam<sql::Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    scratch_.emplace(GetParam());
    probe_ = std::make_shared<Probe>();
    db_ = sql::detail::OpenPool(
        GetParam(), [connect = connector(), probe = probe_] { return std::make_unique<ProbedConn>(connect(), probe); },
        {});
    // A pool without a limit keeps a request's connection for its next
    // statement, as the server's does.
    db_.SetMaxOpenConns(10);
    infrastructure::persistence::database::Migrate(db_, "https://cms.example.test");
    elsewhere_ = scratch_->Open();

    sessions_ = std::make_shared<repos::RevokedSessionRepository>(db_);
    users_ = std::make_shared<repos::UserRepository>(db_);
    roles_ = std::make_shared<repos::RoleRepository>(db_);
    keys_ = std::make_shared<repos::APIKeyRepository>(db_);
    auth_ = std::make_shared<authtoken::Auth>("a test secret of at least thirty-two bytes",
                                              std::initializer_list<authtoken::Option>{authtoken::WithRevocationStore(
                                                  uc::NewSessionRevocationUseCase(sessions_))});
    auto getUser = uc::NewGetUserUseCase(users_);
    auto permissions = uc::NewCheckPermissionUseCase(roles_);
    auto generator = std::make_shared<infrastructure::hashing::SHA256KeyGenerator>();
    auto keyAuth = APIKeyAuth(
        std::make_shared<uc::AuthenticateAPIKeyUseCase>(keys_, generator, [] { return platform::timeutil::Now(); }),
        nullptr);
    auto verifier = authtoken::Verifier(auth_);
    auto audit = AuditContext(getUser, {});
    // The chains of the article routes: the reads open to anyone, the
    // changes behind the session checks and a typed permission.
    router_.With({verifier, keyAuth, audit, OptionalAccess(getUser, permissions)}).Get("/read", echo);
    router_
        .With({verifier, keyAuth, audit, authtoken::Authenticator, RequireCurrentToken(getUser),
               RequireVerifiedUser(getUser),
               Enforce(getUser, RequireTypedPermission(permissions, "content.update", ArticleTypeKey))})
        .Get("/write", echo);
    server_ = std::make_unique<httptest::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      // A connection scope per request, as the server's handler makes.
      sql::ConnectionScope scope(r.Context());
      r.SetContext(scope.Context());
      router_.ServeHTTP(w, r);
    });

    role::Role editors;
    editors.Name = "Editors";
    editors.Grants = {{"content.read", "all"}, {"content.update", "all"}};
    editors_ = roles_->Create(ctx_, editors).ID;
    user::User u;
    u.Username = "ada";
    u.Email = "ada@example.com";
    u.Password = "not a login";
    u.IsVerified = true;
    u.RoleID = editors_;
    ada_ = users_->Create(ctx_, u);
    session_ = "Cookie: jwt=" +
               auth_->Encode(authtoken::Claims{{"user_id", static_cast<double>(ada_.ID)},
                                               {"token_version", static_cast<double>(ada_.TokenVersion)},
                                               {"jti", std::string(kSessionID)}}) +
               "\r\n";
    const domain::apikey::GeneratedKey made = generator->Generate();
    domain::apikey::APIKey k;
    k.UserID = ada_.ID;
    k.Name = "deploy";
    k.Prefix = made.Prefix;
    k.HashedKey = made.Digest;
    // Used a moment ago as far as its once-a-minute record of use goes:
    // else that write would be counted with the reads.
    k.LastUsedAt = platform::timeutil::Now().Add(std::chrono::hours(24));
    key_ = keys_->Create(ctx_, k).ID;
    bearer_ = "Authorization: Bearer " + made.Key + "\r\n";
  }
  void TearDown() override {
    server_.reset();
    if (!scratch_) return;
    elsewhere_.Close();
    db_.Close();
  }

  sql::detail::Connector connector() const {
    switch (GetParam()) {
      case sql::Dialect::kSQLite:
        return sql::detail::SQLiteConnector(
            {.path = scratch_->name(), .busy_timeout = std::chrono::milliseconds(5000), .write_ahead_log = true}, "",
            nullptr);
      case sql::Dialect::kMySQL:
        return sql::detail::MySQLConnector(sql::testsupport::MySQLOptionsFor(scratch_->server(), scratch_->name()), "");
      case sql::Dialect::kPostgres:
        break;
    }
    return sql::detail::PostgresConnector(sql::testsupport::PostgresOptionsFor(scratch_->server(), scratch_->name()),
                                          "");
  }
  bool server() const { return GetParam() != sql::Dialect::kSQLite; }

  struct Asked {
    httptest::Response resp;
    int trips = 0;  // statements and looks at a server's data version
    int statements = 0;
  };
  Asked ask(const std::string& path, const std::string& headers) {
    const int sent = probe_->Sent(), looks = probe_->Looks();
    Asked a{httptest::Do(server_->Port(), "GET", path, headers)};
    a.statements = probe_->Sent() - sent;
    // SQLite's look at its version reads the file, not a server.
    a.trips = a.statements + (server() ? probe_->Looks() - looks : 0);
    return a;
  }

  std::optional<sql::testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<Probe> probe_;
  sql::DB db_;
  sql::DB elsewhere_;  // another process's pool
  std::shared_ptr<repos::RevokedSessionRepository> sessions_;
  std::shared_ptr<repos::UserRepository> users_;
  std::shared_ptr<repos::RoleRepository> roles_;
  std::shared_ptr<repos::APIKeyRepository> keys_;
  std::shared_ptr<authtoken::Auth> auth_;
  http::Router router_;
  std::unique_ptr<httptest::TestServer> server_;
  platform::context::Context ctx_ = platform::context::Background();
  uint32_t editors_ = 0;
  user::User ada_;
  std::string session_, bearer_;
  uint32_t key_ = 0;
};

TEST_P(CallerRead, AfterAChangeTheCallerCostsOneStatement) {
  struct Case {
    std::string name, path, headers;
    std::string body;
    // The look at a server's version is the request's, whatever it reads;
    // a key's statement is read afresh every time and needs none.
    bool looks;
  };
  const std::string ada = "caller=" + std::to_string(ada_.ID) + " edits=yes";
  const std::vector<Case> cases = {
      {"a session, where anyone may read", "/read", session_, ada, true},
      {"a session, behind every check", "/write", session_, ada, true},
      {"a key, where anyone may read", "/read", bearer_, ada, false},
      {"a key, behind every check", "/write", bearer_, ada, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked once before, so that what may be kept is kept.
    ASSERT_EQ(ask(c.path, c.headers).resp.Body, c.body);
    elsewhere_.Exec("UPDATE users SET display_name = ? WHERE id = ?", {"Ada " + std::to_string(++n), ada_.ID});
    const Asked after = ask(c.path, c.headers);
    EXPECT_EQ(after.resp.Status, 200);
    EXPECT_EQ(after.resp.Body, c.body);
    // The caller's one statement, and on a server the look, unless the
    // statement carries it (a reading that knows the version moved: the
    // other suites' commits on the same server move PostgreSQL's too).
    EXPECT_GE(after.statements, 1);
    EXPECT_LE(after.trips, (c.looks && server() ? 1 : 0) + 1);
  }
  // Where nothing changed a session's caller is what was kept: on a server
  // the look alone, on SQLite nothing at all.
  ASSERT_EQ(ask("/write", session_).resp.Status, 200);
  EXPECT_EQ(ask("/write", session_).trips, server() ? 1 : 0);
}

// Each part of the one statement, changed by another process (here by hand
// in SQL), is seen by the next request, which is refused as it was before
// the parts were read together.
TEST_P(CallerRead, AChangeOfAnyPartMadeElsewhereIsSeenByTheNextRequest) {
  struct Case {
    std::string name;
    std::string path;
    bool viaKey;
    std::vector<std::pair<std::string, std::vector<sql::Value>>> change;
    int status;
    std::string body;
  };
  const std::string ada = "caller=" + std::to_string(ada_.ID);
  const std::string nobody = "caller=0 edits=no";
  const std::string login = "You must be logged in to access this resource.\n";
  const auto later = platform::timeutil::Now().Add(std::chrono::hours(1));
  const std::vector<Case> cases = {
      {"its grant narrowed",
       "/write",
       false,
       {{"UPDATE role_permissions SET scope = ? WHERE permission_key = ?", {"none", "content.update"}}},
       403,
       "missing_permission\n"},
      {"its grant narrowed, where anyone may read", "/read", false, {}, 200, ada + " edits=no"},
      {"its grant back, through its key",
       "/write",
       true,
       {{"UPDATE role_permissions SET scope = ? WHERE permission_key = ?", {"all", "content.update"}}},
       200,
       ada + " edits=yes"},
      {"its token version moved",
       "/write",
       false,
       {{"UPDATE users SET token_version = token_version + 1 WHERE id = ?", {ada_.ID}}},
       401,
       login},
      {"its token version moved, where anyone may read", "/read", false, {}, 200, nobody},
      {"its token version back, unverified",
       "/write",
       false,
       {{"UPDATE users SET token_version = token_version - 1, is_verified = ? WHERE id = ?", {false, ada_.ID}}},
       403,
       "You must verify your account to access this resource.\n"},
      {"unverified, through its key", "/read", true, {}, 401, login},
      {"verified again, its key revoked",
       "/read",
       true,
       {{"UPDATE users SET is_verified = ? WHERE id = ?", {true, ada_.ID}},
        {"UPDATE api_keys SET revoked_at = ? WHERE id = ?", {platform::timeutil::Now(), key_}}},
       401,
       login},
      {"its role gone", "/write", false, {{"DELETE FROM roles WHERE id = ?", {editors_}}}, 403, "missing_permission\n"},
      {"its role gone, where anyone may read", "/read", false, {}, 200, ada + " edits=no"},
      {"its session revoked",
       "/write",
       false,
       {{"INSERT INTO revoked_sessions (id, expires_at) VALUES (?, ?)", {kSessionID, later}}},
       401,
       login},
      {"its session revoked, where anyone may read", "/read", false, {}, 200, nobody},
      {"its revocation gone, its account removed",
       "/read",
       false,
       {{"DELETE FROM revoked_sessions", {}}, {"DELETE FROM users WHERE id = ?", {ada_.ID}}},
       200,
       nobody},
      {"its account removed, behind every check", "/write", false, {}, 401, login},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [statement, args] : c.change) elsewhere_.Exec(statement, args);
    const Asked a = ask(c.path, c.viaKey ? bearer_ : session_);
    EXPECT_EQ(a.resp.Status, c.status);
    EXPECT_EQ(a.resp.Body, c.body);
    if (c.status == 403 && c.body == "missing_permission\n") {
      EXPECT_EQ(a.resp.Header.Get("X-Missing-Permission"), "content.update");
    }
    // Refused or not, the caller was one statement.
    EXPECT_LE(a.trips, (server() ? 1 : 0) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CallerRead, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune::api::middleware
