/*
 * Sends real HTTP requests through chains of the middleware and compares the status and the exact
 * body. AuthRouter puts the chains on one router over an Accounts fixture, echo reports what a
 * chain left in the context, and run works through tables of cases. Each test builds its own
 * fixture, so failures, raised versions and spent key budgets in one do not reach another.
 */
#include "api/middleware/auth.h"

#include <gtest/gtest.h>

#include "api/middleware/audit.h"
#include "api/middleware/permission.h"
#include "api/middleware/ratelimit.h"
#include "api/middleware/testsupport/accounts.h"
#include "api/pkg/authtoken/authtoken.h"
#include "api/pkg/claims/claims.h"
#include "internal/domain/audit/audit.h"
#include "platform/http/router.h"
#include "testsupport/http_client.h"

namespace kestrune::api::middleware {
namespace {

namespace httptest = platform::http::testing;
namespace authtoken = pkg::authtoken;
using testsupport::Accounts;

// Writes what the chain left for the handler: the caller and the user id of
// the claims.
void echo(http::ResponseWriter& w, http::Request& r) {
  // With no caller attached both ids print as 0. That is why "/me" and "/no-keys", which have
  // neither a permission check nor OptionalAccess, answer "caller=0/0" even for a signed-in user.
  auto c = access::CallerOf(r);
  auto id = pkg::claims::UserId(r);
  (void)w.Write("caller=" + std::to_string(c.UserID) + "/" + std::to_string(c.APIKeyID) +
                (c.Grants.IsOwner() ? "/owner" : "") + " claims=" + (id ? std::to_string(*id) : "-"));
}

// The chains of the route tables, on a router of their own.
struct AuthRouter {
  Accounts a;
  // Declared ahead of keyAuth on purpose: members are initialised in declaration order, and the
  // initialiser of keyAuth reads both a and keyLimit.
  int keyLimit;
  // One instance serves every chain below, so a key has a single budget across the routes.
  http::Middleware keyAuth =
      APIKeyAuth(a.keys, NewKeyedRateLimiter(keyLimit, std::chrono::seconds(60), APIKeyRateLimitKey, a.clock));
  http::Router router;

  // The default of 1000 keeps the limiter out of the way of tests that are not about it.
  explicit AuthRouter(int limit = 1000) : keyLimit(limit) {
    auto verifier = authtoken::Verifier(a.auth);
    auto audit = AuditContext(a.users, {});
    auto current = RequireCurrentToken(a.users);
    auto verified = RequireVerifiedUser(a.users);
    // Session only.
    router
        .With({RequireSession, verifier, audit, RequireSignedIn, authtoken::Authenticator, current, verified,
               Enforce(a.users, RequirePermission(a.permissions, "users.view"))})
        .Get("/session", echo);
    // Sessions and API keys.
    router
        .With({verifier, keyAuth, audit, authtoken::Authenticator, current, verified,
               Enforce(a.users, RequirePermission(a.permissions, "users.view"))})
        .Get("/keys", echo);
    // Signed in with a current token, verified or not.
    router.With({verifier, keyAuth, RequireSignedIn, current}).Get("/me", echo);
    // Keys refused after the fact.
    router.With({verifier, keyAuth, RejectAPIKey, RequireSignedIn, current, verified}).Get("/no-keys", echo);
    // Anonymous readers too.
    router.With({verifier, keyAuth, audit, OptionalAccess(a.users, a.permissions)}).Get("/read", echo);
  }
};

// headers holds raw header lines, each ending in CRLF, or nothing; body must match the whole
// response.
struct Case {
  std::string name;
  std::string path;
  std::string headers;
  int status;
  std::string body;
};

void run(int port, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.path);
    auto resp = httptest::Do(port, "GET", c.path, c.headers);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Body, c.body);
    // Refusals must be plain text that browsers may not sniff as another type.
    if (c.status >= 400) {
      EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.Header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The final newline is part of the expected text, because run compares bodies exactly.
const std::string kLogin = "You must be logged in to access this resource.\n";
const std::string kVerify = "You must verify your account to access this resource.\n";
const std::string kSession = "This action needs a real session.\n";

TEST(AuthMiddleware, Answers) {
  AuthRouter t;
  httptest::TestServer server(t.router.Handler());
  auto& a = t.a;
  // As the cases show, user 1 is an owner, 2 is unverified, 3 is an editor and 4 has a role that
  // no longer exists.
  std::string ada = a.Cookie(1), bob = a.Cookie(2), cy = a.Cookie(3), dee = a.Cookie(4);
  // Encoded by the same Auth the verifier uses, so the token itself is valid and the request is
  // refused only because no account has id 77.
  std::string unknown =
      "Cookie: jwt=" + a.auth->Encode(authtoken::Claims{{"user_id", 77}, {"token_version", 0}}) + "\r\n";
  // The stored version of user 1 is 2, so a claim of 1 is out of date.
  std::string stale = "Cookie: jwt=" + a.auth->Encode(authtoken::Claims{{"user_id", 1}, {"token_version", 1}}) + "\r\n";
  std::string noVersion = "Cookie: jwt=" + a.auth->Encode(authtoken::Claims{{"user_id", 1}}) + "\r\n";
  std::string noUser = "Cookie: jwt=" + a.auth->Encode() + "\r\n";
  // The key of an unverified owner gets 401 with the login text, not the 403 of the verification
  // check, so it is already refused when the key is authenticated. On "/read" a stale or
  // unverified session still shows its id in the claims while the caller stays 0.
  run(server.Port(),
      {
          // Session-only chain.
          {"owner session", "/session", ada, 200, "caller=1/0/owner claims=1"},
          {"editor session", "/session", cy, 200, "caller=3/0 claims=3"},
          {"no credentials", "/session", "", 401, kLogin},
          {"key on a session route", "/session", Accounts::Bearer("ktrn_ada"), 403, kSession},
          {"unknown key on a session route", "/session", Accounts::Bearer("ktrn_nobody"), 403, kSession},
          {"key with blanks", "/session", "Authorization: bearer   ktrn_ada  \r\n", 403, kSession},
          {"key prefix in capitals is a bad token", "/session", Accounts::Bearer("KTRN_ada"), 401, kLogin},
          {"unverified", "/session", bob, 403, kVerify},
          {"unknown user", "/session", unknown, 401, kLogin},
          {"stale token", "/session", stale, 401, kLogin},
          {"no token version", "/session", noVersion, 401, kLogin},
          {"no user id", "/session", noUser, 401, kLogin},
          {"deleted role", "/session", dee, 403, "missing_permission\n"},
          // Keys accepted.
          {"key", "/keys", Accounts::Bearer("ktrn_ada"), 200, "caller=1/21/owner claims=1"},
          {"key with blanks", "/keys", "Authorization: BEARER  ktrn_ada \r\n", 200, "caller=1/21/owner claims=1"},
          {"revoked key", "/keys", Accounts::Bearer("ktrn_revoked"), 401, kLogin},
          {"unknown key", "/keys", Accounts::Bearer("ktrn_nobody"), 401, kLogin},
          {"key of an unverified owner", "/keys", Accounts::Bearer("ktrn_bob"), 401, kLogin},
          {"session token as bearer", "/keys", Accounts::Bearer(a.Token(3)), 200, "caller=3/0 claims=3"},
          {"cookie", "/keys", ada, 200, "caller=1/0/owner claims=1"},
          // Verified or not.
          {"unverified me", "/me", bob, 200, "caller=0/0 claims=2"},
          {"me by key", "/me", Accounts::Bearer("ktrn_ada"), 200, "caller=0/0 claims=1"},
          {"me stale", "/me", stale, 401, kLogin},
          {"me unknown", "/me", unknown, 401, kLogin},
          // Keys refused after authentication.
          {"reject key", "/no-keys", Accounts::Bearer("ktrn_ada"), 401, kLogin},
          {"reject key, session passes", "/no-keys", ada, 200, "caller=0/0 claims=1"},
          // Optional access.
          {"anonymous reader", "/read", "", 200, "caller=0/0 claims=-"},
          {"signed-in reader", "/read", cy, 200, "caller=3/0 claims=3"},
          {"key reader", "/read", Accounts::Bearer("ktrn_ada"), 200, "caller=1/21/owner claims=1"},
          {"stale reader is anonymous", "/read", stale, 200, "caller=0/0 claims=1"},
          {"unverified reader is anonymous", "/read", bob, 200, "caller=0/0 claims=2"},
          {"unknown reader is anonymous", "/read", unknown, 200, "caller=0/0 claims=77"},
          {"reader with role gone has no grants", "/read", dee, 200, "caller=4/0 claims=4"},
      });
}

TEST(AuthMiddleware, RaisedTokenVersionEndsOldSessions) {
  AuthRouter t;
  httptest::TestServer server(t.router.Handler());
  // Made before the version is raised, so the cookie carries the old number.
  std::string cookie = t.a.Cookie(3);
  auto u = t.a.users->GetUser(platform::context::Background(), 3);
  u.TokenVersion++;
  // u is a local copy; the new version takes effect only once it is put back.
  t.a.users->Put(u);
  run(server.Port(), {
                         {"session route", "/session", cookie, 401, kLogin},
                         {"reading route serves anonymous", "/read", cookie, 200, "caller=0/0 claims=3"},
                     });
}

TEST(AuthMiddleware, LookupFailures) {
  AuthRouter t;
  httptest::TestServer server(t.router.Handler());
  std::string cookie = t.a.Cookie(3);
  // With both lookups failing, an anonymous "/read" must still answer 200: without a user id in
  // the claims nothing is looked up.
  t.a.users->Fail(platform::errors::New("database gone"));
  t.a.keys->Fail(platform::errors::New("database gone"));
  run(server.Port(), {
                         {"current token", "/me", cookie, 500, "Internal server error\n"},
                         {"session chain", "/session", cookie, 500, "Internal server error\n"},
                         {"optional access", "/read", cookie, 500, "Internal server error\n"},
                         {"optional access, anonymous", "/read", "", 200, "caller=0/0 claims=-"},
                         {"key lookup", "/keys", Accounts::Bearer("ktrn_ada"), 500, "Internal server error\n"},
                     });
  // The user lookup has to work again first. Otherwise these requests would answer the same 500
  // before reaching the grants, and the cases would prove nothing about them.
  t.a.users->Fail({});
  t.a.permissions->Fail(platform::errors::New("roles gone"));
  run(server.Port(), {
                         {"grant lookup of optional access", "/read", cookie, 500, "Internal server error\n"},
                         {"grant lookup of a permission", "/session", cookie, 500, "Internal server error\n"},
                     });
}

TEST(AuthMiddleware, OneUserLookupPerRequest) {
  AuthRouter t;
  httptest::TestServer server(t.router.Handler());
  std::string cookie = t.a.Cookie(3);
  // Counting starts here, so lookups made during setup are left out.
  t.a.users->ResetLookups();
  auto resp = httptest::Do(server.Port(), "GET", "/session", cookie);
  // A chain that refused early could also show a low count, so the request must have passed every
  // check.
  ASSERT_EQ(resp.Status, 200);
  // AuditContext, RequireCurrentToken, RequireVerifiedUser and the
  // permission check share one lookup.
  EXPECT_EQ(t.a.users->Lookups(), 1);
}

TEST(AuthMiddleware, OnlyKeyRequestsCountAgainstTheKeyLimit) {
  // A limit of 3 is below the five rounds of the loop, so a session or refused key that was
  // counted would show up as a 429.
  AuthRouter t(3);
  httptest::TestServer server(t.router.Handler());
  std::string cookie = t.a.Cookie(1);
  // Sessions and refused keys never count.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(httptest::Do(server.Port(), "GET", "/keys", cookie).Status, 200);
    EXPECT_EQ(httptest::Do(server.Port(), "GET", "/keys", Accounts::Bearer("ktrn_revoked")).Status, 401);
  }
  // The key's budget is shared by every route behind the one APIKeyAuth.
  EXPECT_EQ(httptest::Do(server.Port(), "GET", "/keys", Accounts::Bearer("ktrn_ada")).Status, 200);
  // "/keys", "/read" and "/me" use up the three allowed requests between them, and the fourth is
  // refused although "/read" was asked only once before.
  EXPECT_EQ(httptest::Do(server.Port(), "GET", "/read", Accounts::Bearer("ktrn_ada")).Status, 200);
  EXPECT_EQ(httptest::Do(server.Port(), "GET", "/me", Accounts::Bearer("ktrn_ada")).Status, 200);
  auto refused = httptest::Do(server.Port(), "GET", "/read", Accounts::Bearer("ktrn_ada"));
  EXPECT_EQ(refused.Status, 429);
  // Equal to the limiter's window of 60 seconds.
  EXPECT_EQ(refused.Header.Get("Retry-After"), "60");
  // The cookie belongs to user 1, whose key was just refused, so a spent key budget does not touch
  // the owner's session.
  EXPECT_EQ(httptest::Do(server.Port(), "GET", "/keys", cookie).Status, 200);
}

TEST(AuthMiddleware, KeyClaimsHaveTheSessionShape) {
  Accounts a;
  authtoken::Verdict seen;
  std::optional<uint32_t> keyID;
  std::string keyName;
  // Writes to the locals above by reference. The server is declared after them and so is destroyed
  // first, before they go out of scope.
  http::Handler capture = [&](http::ResponseWriter&, http::Request& r) {
    seen = authtoken::FromContext(r.Context());
    keyID = APIKeyIDFrom(r);
    keyName = APIKeyNameFrom(r);
  };
  // The verifier must be outermost, since APIKeyAuth replaces the verdict it left. The null
  // limiter covers the case where key requests run straight into the next handler.
  httptest::TestServer server(authtoken::Verifier(a.auth)(APIKeyAuth(a.keys, nullptr)(capture)));
  httptest::Do(server.Port(), "GET", "/", Accounts::Bearer("ktrn_ada"));
  // Stops the test here on a failed verdict, before the claims are dereferenced.
  ASSERT_FALSE(seen.err);
  // The numbers are doubles, and 2 is the owner's stored token version, so a key request passes
  // the same current-token check as a session.
  EXPECT_EQ(*seen.claims, (authtoken::Claims{{"token_version", 2.0}, {"user_id", 1.0}}));
  EXPECT_EQ(keyID, 21u);
  EXPECT_EQ(keyName, "deploy");
  // The same handler runs again for a session and must overwrite the 21 and "deploy" left by the
  // key request.
  httptest::Do(server.Port(), "GET", "/", a.Cookie(1));
  EXPECT_EQ(keyID, std::nullopt);
  EXPECT_EQ(keyName, "");
}

}  // namespace
}  // namespace kestrune::api::middleware
