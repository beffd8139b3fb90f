/*
 * Builds a complete account backend in memory and serves it over HTTP for tests. The base supplies
 * the stores, hasher, recorder and clock; the member initializers stack the use cases on them, and
 * the constructor hands these to the routers and starts the server. A test then sends requests
 * with Do, signs them with a header from SessionFor or Bearer, and reads the outcome through
 * JwtCookie, Body and EventsSince. Because the use cases and the routers share the same objects, a
 * test can prepare state directly and see it through HTTP.
 */
#pragma once
// Test-only: the /v1/auth and /v1/api-key routers on a loopback server, over
// the real account stores of a fresh SQLite database, the real use cases and
// the real activity recorder. Passwords go through a cheap hasher (bcrypt's
// cost is the hasher's own test) and mail is kept in memory (delivery is the
// mailer's own test, and the process test's).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/handlers/apikey/apikey.h"
#include "api/handlers/auth/router.h"
#include "api/middleware/auth.h"
#include "api/middleware/ratelimit.h"
#include "api/middleware/security.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/useCases/AuthenticateUserUseCase.h"
#include "internal/infrastructure/useCases/CheckPermissionUseCase.h"
#include "internal/infrastructure/useCases/GetMyAccessUseCase.h"
#include "internal/infrastructure/useCases/GetUserUseCase.h"
#include "internal/infrastructure/useCases/SessionRevocationUseCase.h"
#include "internal/infrastructure/useCases/apiKeyUseCases.h"
#include "internal/infrastructure/useCases/authorUseCases.h"
#include "internal/infrastructure/useCases/registrationUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "internal/infrastructure/useCases/testsupport/passkeys.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "testsupport/http_client.h"

namespace kestrune::api::handlers::testsupport {

namespace http = platform::http;
namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace uc = infrastructure::useCases;
namespace authtoken = pkg::authtoken;

// maxAttempts is passed to the auth router together with a window of 60 seconds, so a test of the
// limit can lower it instead of sending many requests. The proxies go to both routers, production
// only to the auth router.
struct ServerOptions {
  bool production = false;
  int maxAttempts = 5;
  std::vector<std::string> trustedProxies;
};

// Members are initialized in the order they are declared, and many use the ones above them: token
// needs revocations, keyAuth needs generator. Keep that order when adding one. Names not declared
// here, such as users, sessions, recorder and now, belong to the base, which is complete before
// the first member is built.
struct AccountsServer : uc::testsupport::Accounts {
  // One mailbox for registration and passkeys, so a test finds the messages of both in the same
  // place.
  std::shared_ptr<uc::testsupport::RecordingMail> mail = std::make_shared<uc::testsupport::RecordingMail>();
  std::shared_ptr<infrastructure::hashing::SHA256KeyGenerator> generator =
      std::make_shared<infrastructure::hashing::SHA256KeyGenerator>();
  std::shared_ptr<uc::SessionRevocationUseCase> revocations = uc::NewSessionRevocationUseCase(sessions);
  // The revocation store reads the same sessions as the base, so a session revoked there is
  // visible to this token verifier.
  std::shared_ptr<const authtoken::Auth> token = std::make_shared<const authtoken::Auth>(
      "a test secret of at least thirty-two bytes",
      std::initializer_list<authtoken::Option>{authtoken::WithRevocationStore(revocations)});
  std::shared_ptr<uc::GetUserUseCase> getUser = uc::NewGetUserUseCase(users);
  std::shared_ptr<uc::CheckPermissionUseCase> permissions = uc::NewCheckPermissionUseCase(roles);
  std::shared_ptr<uc::CreateUserUseCase> createUser =
      std::make_shared<uc::CreateUserUseCase>(users, roles, hasher, mail, "https://cms.example.com", recorder, now);
  std::shared_ptr<uc::AuthenticateUserUseCase> authenticate = uc::NewAuthenticateUserUseCase(users, hasher, recorder);
  std::shared_ptr<uc::VerifyUserUseCase> verify = std::make_shared<uc::VerifyUserUseCase>(users, hasher, recorder, now);
  std::shared_ptr<uc::CancelRegistrationUseCase> cancel = std::make_shared<uc::CancelRegistrationUseCase>(users);
  std::shared_ptr<uc::GetMyAccessUseCase> myAccess = uc::NewGetMyAccessUseCase(roles, users);
  std::shared_ptr<uc::testsupport::repos::AuthorRepository> authors =
      std::make_shared<uc::testsupport::repos::AuthorRepository>(database.db());
  std::shared_ptr<uc::GetMyAuthorUseCase> myAuthor = std::make_shared<uc::GetMyAuthorUseCase>(authors);
  // keyAuth and createKey share keys and generator: a key made by one can only be recognized by
  // the other if both store and hash it alike.
  std::shared_ptr<uc::AuthenticateAPIKeyUseCase> keyAuth =
      std::make_shared<uc::AuthenticateAPIKeyUseCase>(keys, generator, now);
  std::shared_ptr<uc::CreateAPIKeyUseCase> createKey =
      std::make_shared<uc::CreateAPIKeyUseCase>(keys, recorder, generator, now);
  std::shared_ptr<uc::ListAPIKeysUseCase> listKeys = std::make_shared<uc::ListAPIKeysUseCase>(keys, users, now);
  // Article schedules made through keys come with the articles; here the
  // cancellations asked for are only remembered.
  std::shared_ptr<std::vector<std::vector<uint32_t>>> cancelledSchedules =
      std::make_shared<std::vector<std::vector<uint32_t>>>();
  // The callback holds its own shared pointer to the list, so the list lives as long as the use
  // case. Each call adds one vector, which lets a test check how often it was called and with
  // which ids.
  std::shared_ptr<uc::RevokeAPIKeyUseCase> revokeKey = std::make_shared<uc::RevokeAPIKeyUseCase>(
      keys,
      [list = cancelledSchedules](const platform::context::Context&, const std::vector<uint32_t>& ids) {
        list->push_back(ids);
      },
      recorder, now);

  // The relying party is "cms.example.com" at testsupport::kPasskeyOrigin.
  uc::testsupport::PasskeyCases passkeys{*this, mail};

  // Null until the constructor body fills it. As the last member it is destroyed first, before the
  // use cases its handlers call.
  std::unique_ptr<http::testing::TestServer> server;

  // Allows 120 requests in 60 seconds per API key, counted by a limiter that belongs to this
  // server alone, so tests with separate servers do not use up each other's allowance.
  explicit AccountsServer(ServerOptions o = {}) {
    http::Middleware apiKeyAuth = middleware::APIKeyAuth(
        keyAuth, middleware::NewKeyedRateLimiter(120, std::chrono::seconds(60), middleware::APIKeyRateLimitKey));
    auth::AuthRoutes authRoutes{
        .Token = token,
        .GetUserUseCase = getUser,
        .CreateUserUseCase = createUser,
        .AuthenticateUserUseCase = authenticate,
        .VerifyUserUseCase = verify,
        .CancelRegistrationUseCase = cancel,
        .GetMyAccessUseCase = myAccess,
        .GetMyAuthorUseCase = myAuthor,
        .APIKeyAuth = apiKeyAuth,
        .BeginPasskeyRegistrationUseCase = passkeys.beginRegistration,
        .FinishPasskeyRegistrationUseCase = passkeys.finishRegistration,
        .BeginPasskeyLoginUseCase = passkeys.beginLogin,
        .FinishPasskeyLoginUseCase = passkeys.finishLogin,
        .ListPasskeysUseCase = passkeys.list,
        .RenamePasskeyUseCase = passkeys.rename,
        .DeletePasskeyUseCase = passkeys.remove,
    };
    // Filled by position, so the order must follow the declaration of APIKeyRoutes; two members of
    // compatible types could be swapped unnoticed.
    apikey::APIKeyRoutes keyRoutes{token, getUser, permissions, createKey, listKeys, revokeKey};

    // As the API router serves them.
    http::Router v1;
    // Both middlewares sit on v1 and so cover the two mounted routers alike.
    v1.Use(http::GetHead());
    v1.Use(middleware::JsonContentTypeMiddleware);
    v1.Mount("/api-key", apikey::NewAPIKeyRouter(keyRoutes, o.trustedProxies));
    v1.Mount("/auth",
             auth::NewAuthRouter(authRoutes, o.production, o.maxAttempts, std::chrono::seconds(60), o.trustedProxies));
    http::Router root;
    root.Mount("/v1", v1);
    server = std::make_unique<http::testing::TestServer>(root.Handler());
  }

  // headers is raw text in which each line must end with \r\n, as the lines from SessionFor and
  // Bearer do; such strings can simply be joined. Without that ending, the content type added
  // below would run into the last header. A non-empty body always gets the JSON type, so a caller
  // should not add one of its own.
  httptest::Response Do(std::string_view method, std::string_view target, std::string_view headers = {},
                        std::string_view body = {}) {
    std::string h(headers);
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    return httptest::Do(server->Port(), method, target, h, body);
  }

  // A session cookie header for the user with its stored token version.
  std::string SessionFor(uint32_t id) {
    // Read at the moment of the call, so the cookie carries the token version stored now. A cookie
    // made before a test raises the version keeps the old one.
    auto u = users->Get(ctx, id);
    return CookieHeader(token->Encode(authtoken::Claims{{"user_id", static_cast<double>(u.ID)},
                                                        {"token_version", static_cast<double>(u.TokenVersion)}}));
  }
  static std::string CookieHeader(std::string_view value) { return "Cookie: jwt=" + std::string(value) + "\r\n"; }
  static std::string Bearer(std::string_view value) { return "Authorization: Bearer " + std::string(value) + "\r\n"; }

  // The events stored since the mark (Events().size() at that moment).
  std::vector<domain::audit::Event> EventsSince(size_t mark) {
    // With a mark of 3 and five events it returns the last two. The mark must not exceed the
    // present count, or the range would begin past the end.
    auto all = Events();
    return std::vector<domain::audit::Event>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
};

// The attributes of the one Set-Cookie header of the "jwt" cookie.
struct SetCookie {
  std::string Value;
  std::vector<std::string> Attributes;  // as sent, without the name and value
  // Compares the whole attribute, case included: "HttpOnly" is found by its name, but "Path=/" is
  // not found by "Path"; use Get for those.
  bool Has(std::string_view attr) const {
    for (const auto& a : Attributes) {
      if (a == attr) return true;
    }
    return false;
  }
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& a : Attributes) {
      // The size check comes first so that the index after the name is valid. The "=" must follow
      // directly: "Pat" does not match "Path=/", and "Path=" gives an empty string rather than
      // nothing.
      if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        return a.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  }
};

// Returns nothing when no line sets the cookie, which differs from a cookie with an empty value.
// For example, "jwt=abc; Path=/; HttpOnly" gives the value "abc" and the attributes "Path=/" and
// "HttpOnly".
inline std::optional<SetCookie> JwtCookie(const httptest::Response& resp) {
  std::optional<SetCookie> found;
  for (const auto& line : resp.Header.Values("Set-Cookie")) {
    auto parts = platform::text::Split(line, "; ");
    if (parts.empty() || !parts[0].starts_with("jwt=")) continue;
    // A second jwt cookie fails the test but does not stop it; the loop goes on and the last one
    // is returned.
    EXPECT_FALSE(found) << "two jwt cookies";
    SetCookie c;
    // 4 is the length of "jwt=".
    c.Value = parts[0].substr(4);
    c.Attributes.assign(parts.begin() + 1, parts.end());
    found = c;
  }
  return found;
}

inline json::Value Body(const httptest::Response& resp) { return json::Parse(resp.Body); }

}  // namespace kestrune::api::handlers::testsupport
