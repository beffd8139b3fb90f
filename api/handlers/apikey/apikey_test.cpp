/*
 * Tests the API key routes end to end through an in-memory style of request and answer on
 * AccountsServer. One test follows keys from creation through use and listing to revocation, one
 * sends a table of refused requests and checks that they leave no trace, and one spends a key's
 * request budget. Each test builds its own server, so users, keys, events and request counts do
 * not carry over. Audit events are compared from a mark taken after the setup.
 */
#include "api/handlers/apikey/apikey.h"

#include <gtest/gtest.h>

#include "api/handlers/testsupport/accounts.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::apikey {
namespace {

namespace audit = domain::audit;
namespace user = domain::user;
namespace role = domain::role;
namespace json = platform::json;
namespace response = pkg::response;
using testsupport::AccountsServer;
using testsupport::Body;

// The expected texts are the response constants plus the newline that ends every plain error body.
std::string line(std::string_view text) { return std::string(text) + "\n"; }

void expectPlainError(const platform::http::testing::Response& resp, int status, const std::string& body) {
  EXPECT_EQ(resp.Status, status);
  EXPECT_EQ(resp.Body, body);
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// Keeps the order of the events, so a comparison checks both which actions were recorded and their
// sequence.
std::vector<std::string> actions(const std::vector<audit::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Action);
  return out;
}

TEST(APIKeyRoutes, CreateUseListAndRevoke) {
  AccountsServer s;
  user::User ada = s.User("ada", true, "Owner");
  std::string session = s.SessionFor(ada.ID);
  // Taken after the user and session exist, so that events from the setup stay out of the final
  // comparison.
  size_t mark = s.Events().size();

  auto created = s.Do("POST", "/v1/api-key/", session, R"({"name":"deploy"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  EXPECT_EQ(created.Header.Get("Cache-Control"), "no-store");
  json::Value c = Body(created);
  std::vector<std::string> keys;
  for (const auto& [k, _] : c.AsObject()) keys.push_back(k);
  // The names come out in alphabetical order, not in the order they were written. Comparing the
  // full list also catches a field added by mistake.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "expires_at", "id", "key", "name", "prefix"}));
  std::string plain = c.Find("key")->AsString();
  EXPECT_TRUE(plain.starts_with("ktrn_")) << plain;
  // The 48 characters are the 5 of "ktrn_" and 43 more, so the 12-character prefix shows 7 of
  // those 43.
  EXPECT_EQ(plain.size(), 48u);
  EXPECT_EQ(c.Find("prefix")->AsString(), plain.substr(0, 12));
  EXPECT_TRUE(c.Find("expires_at")->IsNull());
  EXPECT_EQ(c.Find("created_at")->AsString(), "2024-05-01T09:00:00Z");
  uint32_t id = static_cast<uint32_t>(c.Find("id")->AsNumber());

  // Sent without the trailing slash, which must reach the same route. Midnight at +02:00 is 22:00
  // UTC on the day before, hence 2029-12-31 in the answer.
  auto later = s.Do("POST", "/v1/api-key", session, R"({"name":"nightly","expires_at":"2030-01-01T00:00:00+02:00"})");
  ASSERT_EQ(later.Status, 201) << later.Body;
  EXPECT_EQ(Body(later).Find("expires_at")->AsString(), "2029-12-31T22:00:00Z");

  // The key calls the API as its owner.
  auto me = s.Do("GET", "/v1/auth/me", AccountsServer::Bearer(plain));
  ASSERT_EQ(me.Status, 200) << me.Body;
  EXPECT_EQ(Body(me).Find("username")->AsString(), "ada");

  auto list = s.Do("GET", "/v1/api-key/", session);
  ASSERT_EQ(list.Status, 200) << list.Body;
  EXPECT_EQ(list.Header.Get("Cache-Control"), "no-store");
  json::Value listed = Body(list);
  const auto& items = listed.AsArray();
  ASSERT_EQ(items.size(), 2u);
  // Both keys have the same creation time, so the id decides: "nightly" comes at index 0 and
  // "deploy" at index 1.
  const json::Value& first = items[1];  // newest first; equal times list the higher id first
  EXPECT_EQ(first.Find("id")->AsNumber(), id);
  EXPECT_EQ(first.Find("user_id")->AsNumber(), ada.ID);
  EXPECT_EQ(first.Find("status")->AsString(), "active");
  // Set by the /v1/auth/me call above; it equals the creation time because the test's clock has
  // not moved.
  EXPECT_EQ(first.Find("last_used_at")->AsString(), "2024-05-01T09:00:00Z");
  EXPECT_TRUE(first.Find("revoked_at")->IsNull());
  EXPECT_EQ(first.Find("created_by_name")->AsString(), "ada") << "scope all lists creators";

  auto revoked = s.Do("DELETE", "/v1/api-key/" + std::to_string(id), session);
  EXPECT_EQ(revoked.Status, 204);
  EXPECT_EQ(revoked.Body, "");
  expectPlainError(s.Do("GET", "/v1/auth/me", AccountsServer::Bearer(plain)), 401, line(response::LoginRequired));
  // A revoked key stays in the list at its old place, with only its status changed.
  EXPECT_EQ(Body(s.Do("GET", "/v1/api-key/", session)).AsArray()[1].Find("status")->AsString(), "revoked");

  // Revoking again changes nothing and records nothing, but still cancels
  // what was scheduled through the key.
  EXPECT_EQ(s.Do("DELETE", "/v1/api-key/" + std::to_string(id), session).Status, 204);
  EXPECT_EQ(*s.cancelledSchedules, (std::vector<std::vector<uint32_t>>{{id}, {id}}));
  EXPECT_EQ(actions(s.EventsSince(mark)),
            (std::vector<std::string>{"api_key.create", "api_key.create", "api_key.revoke"}));
}

TEST(APIKeyRoutes, Refusals) {
  AccountsServer s;
  user::User ada = s.User("ada", true, "Owner");
  user::User wes = s.User("wes", true, "Writer");
  // Una has the Owner role, so her refusal can come only from the unverified account and not from
  // a missing permission.
  user::User una = s.User("una", false, "Owner");
  role::Role keeper;
  keeper.Name = "Keeper";
  // Kim holds the revoke permission, but for her own keys only. Her attempt on ada's key therefore
  // passes the route's check and fails on scope, giving 404 instead of 403.
  keeper.Grants = {{"apikeys.view", "own"}, {"apikeys.create", "all"}, {"apikeys.revoke", "own"}};
  keeper = s.roles->Create(s.ctx, keeper);
  user::User kim = s.User("kim", true, "Keeper");
  // Made through the use case directly, so the plain keys are at hand without an HTTP request.
  auto adaKey = s.createKey->CreateAPIKey(s.ctx, ada.ID, "ada's", std::nullopt);
  auto kimKey = s.createKey->CreateAPIKey(s.ctx, kim.ID, "kim's", std::nullopt);
  std::string adaKeyPath = "/v1/api-key/" + std::to_string(adaKey.Key.ID);
  std::string owner = s.SessionFor(ada.ID);

  // The message names the C++ field "Name" and the request's ValidationName, not the JSON field
  // "name", so renaming either changes what clients read.
  auto field = [](const std::string& tag) {
    return "Key: 'CreateAPIKeyRequest.Name' Error:Field validation for 'Name' failed on the '" + tag + "' tag\n";
  };
  struct Case {
    std::string name;
    std::string method, path, headers, body;
    int status;
    std::string answer;
    std::string missing;  // X-Missing-Permission
  };
  const std::string session = line(response::SessionRequired);
  const std::string login = line(response::LoginRequired);
  const std::string badBody = line(response::BadBody);
  const std::string badID = line(response::BadID);
  const std::string future = "The expiry must be a date in the future.\n";
  // Ada is an Owner, so the three bearer cases are refused for being made with a key, not for lack
  // of permission. 4294967296 is 2^32, one more than a 32-bit id can hold, and must give 400
  // instead of wrapping to 0. The expiry equal to the clock's time shows that the bound is strict:
  // now is already too late.
  std::vector<Case> cases = {
      {"a key cannot list keys", "GET", "/v1/api-key/", AccountsServer::Bearer(adaKey.Plain), "", 403, session, ""},
      {"a key cannot make keys", "POST", "/v1/api-key/", AccountsServer::Bearer(adaKey.Plain), R"({"name":"x"})", 403,
       session, ""},
      {"a key cannot revoke keys", "DELETE", adaKeyPath, AccountsServer::Bearer(adaKey.Plain), "", 403, session, ""},
      {"anonymous", "GET", "/v1/api-key/", "", "", 401, login, ""},
      {"anonymous on an unknown path", "GET", "/v1/api-key/no/such/route", "", "", 401, login, ""},
      {"unverified", "GET", "/v1/api-key/", s.SessionFor(una.ID), "", 403, line(response::VerificationRequired), ""},
      {"no permission to create", "POST", "/v1/api-key/", s.SessionFor(wes.ID), R"({"name":"x"})", 403,
       line(response::MissingPermission), "apikeys.create"},
      {"no permission to list", "GET", "/v1/api-key/", s.SessionFor(wes.ID), "", 403, line(response::MissingPermission),
       "apikeys.view"},
      {"no permission to revoke", "DELETE", adaKeyPath, s.SessionFor(wes.ID), "", 403,
       line(response::MissingPermission), "apikeys.revoke"},
      {"an id that is no number", "DELETE", "/v1/api-key/abc", owner, "", 400, badID, ""},
      {"an id beyond 32 bits", "DELETE", "/v1/api-key/4294967296", owner, "", 400, badID, ""},
      {"an unknown key", "DELETE", "/v1/api-key/4000", owner, "", 404, "API key not found\n", ""},
      {"another person's key with scope own", "DELETE", adaKeyPath, s.SessionFor(kim.ID), "", 404,
       "API key not found\n", ""},
      {"no name", "POST", "/v1/api-key/", owner, R"({"expires_at":null})", 400, field("required"), ""},
      {"a name of 61", "POST", "/v1/api-key/", owner, R"({"name":")" + std::string(61, 'n') + R"("})", 400,
       field("max"), ""},
      {"an expiry now", "POST", "/v1/api-key/", owner, R"({"name":"x","expires_at":"2024-05-01T09:00:00Z"})", 400,
       future, ""},
      {"an expiry past", "POST", "/v1/api-key/", owner, R"({"name":"x","expires_at":"2020-01-01T00:00:00Z"})", 400,
       future, ""},
      {"an expiry that is no time", "POST", "/v1/api-key/", owner, R"({"name":"x","expires_at":"tomorrow"})", 400,
       badBody, ""},
      {"an expiry that is a number", "POST", "/v1/api-key/", owner, R"({"name":"x","expires_at":1})", 400, badBody, ""},
      {"not JSON", "POST", "/v1/api-key/", owner, "name=x", 400, badBody, ""},
  };
  // Taken after the table is built, because building it opens sessions, and before the first
  // refused request.
  size_t mark = s.Events().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = s.Do(c.method, c.path, c.headers, c.body);
    expectPlainError(resp, c.status, c.answer);
    // An empty expected value checks that refusals for other reasons do not send the header.
    EXPECT_EQ(resp.Header.Get("X-Missing-Permission"), c.missing);
  }
  EXPECT_TRUE(s.EventsSince(mark).empty());
  // Several cases tried to revoke this key; its status shows that none of them got through.
  EXPECT_EQ(s.keys->Get(s.ctx, adaKey.Key.ID).StatusAt(s.clock->Now()), "active");

  // Scope own: only one's own keys, without creator names; a name of 60 is fine.
  auto mine = s.Do("GET", "/v1/api-key/", s.SessionFor(kim.ID));
  ASSERT_EQ(mine.Status, 200);
  json::Value own = Body(mine);
  const auto& items = own.AsArray();
  // Ada's key exists too, so a single item proves that the list is filtered by owner.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Find("id")->AsNumber(), kimKey.Key.ID);
  EXPECT_EQ(items[0].Find("created_by_name"), nullptr);
  // Sixty is the longest name allowed, the counterpart of the refused 61 above. It also shows that
  // Kim's create grant works.
  EXPECT_EQ(s.Do("POST", "/v1/api-key/", s.SessionFor(kim.ID), R"({"name":")" + std::string(60, 'n') + R"("})").Status,
            201);
}

// A key may make 120 requests a minute.
TEST(APIKeyRoutes, RequestLimitPerKey) {
  AccountsServer s;
  user::User ada = s.User("ada", true, "Owner");
  auto key = s.createKey->CreateAPIKey(s.ctx, ada.ID, "busy", std::nullopt);
  auto other = s.createKey->CreateAPIKey(s.ctx, ada.ID, "quiet", std::nullopt);
  // All 120 requests must pass, so the next one, the 121st, is the first to be refused. The
  // assertion stops at the first failure and prints its index.
  for (int i = 0; i < 120; i++) {
    ASSERT_EQ(s.Do("GET", "/v1/auth/me", AccountsServer::Bearer(key.Plain)).Status, 200) << i;
  }
  auto refused = s.Do("GET", "/v1/auth/me", AccountsServer::Bearer(key.Plain));
  expectPlainError(refused, 429, line(response::TooManyRequests));
  int wait = std::stoi(refused.Header.Get("Retry-After"));
  // The wait is in seconds: at least 1, so a client is never told to retry at once, and at most
  // the minute that the limit covers.
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  // The budget belongs to the key and not to its owner: ada's other key and her session still work
  // after the first key is spent.
  EXPECT_EQ(s.Do("GET", "/v1/auth/me", AccountsServer::Bearer(other.Plain)).Status, 200);
  EXPECT_EQ(s.Do("GET", "/v1/auth/me", s.SessionFor(ada.ID)).Status, 200);
}

}  // namespace
}  // namespace kestrune::api::handlers::apikey
