/*
 * Drives the passkey routes through a test server, with a simulated authenticator answering the
 * challenges. Registration and sign-in have the same shape: a begin returns a challenge_id and
 * options, the authenticator answers those options for kOrigin, and the finish sends that answer
 * back under the same challenge_id. The helpers of Server wrap these steps, which leaves the tests
 * to look at the refusals, the budgets and the failure answers around them. Each test builds its
 * own Server and has to mind how many requests it makes, because begins and sign-in finishes are
 * rate limited.
 */
#include "api/handlers/auth/passkey.h"

#include <gtest/gtest.h>

#include "api/handlers/testsupport/accounts.h"
#include "api/pkg/response/response.h"
#include "platform/webauthn/testsupport/authenticator.h"

namespace kestrune::api::handlers::auth {
namespace {

namespace json = platform::json;
namespace response = pkg::response;
namespace user = domain::user;
using platform::webauthn::testsupport::Answer;
using platform::webauthn::testsupport::Authenticator;
using testsupport::AccountsServer;
using testsupport::JwtCookie;
using Response = platform::http::testing::Response;
constexpr std::string_view kOrigin = infrastructure::useCases::testsupport::kPasskeyOrigin;

// Takes the object by value, so a braced list of members can be written at the call and moved into
// the JSON value.
std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

// A refusal by code carries the code twice: as the body, followed by a newline, and bare in the
// X-Error-Code header. Both are compared, so a refusal that sets just one of them fails here.
void expectCode(const Response& resp, int status, const std::string& code) {
  EXPECT_EQ(resp.Status, status) << resp.Body;
  EXPECT_EQ(resp.Body, code + "\n");
  EXPECT_EQ(resp.Header.Get("X-Error-Code"), code);
}

// The order of the two fields matters: members are initialised as declared, and the session is
// made from ada.ID.
struct Server : AccountsServer {
  user::User ada = User("ada");
  std::string session = SessionFor(ada.ID);

  // {challenge_id, options} of a begun registration.
  json::Value BeginRegistration(const std::string& as, std::string_view password = "password1") {
    // The default password in the signature is the one that belongs to the test accounts; a test
    // of the wrong password has to post by itself, since this helper expects 200.
    Response resp = Do("POST", "/v1/auth/passkeys/register/begin", as, jsonOf({{"current_password", password}}));
    EXPECT_EQ(resp.Status, 200) << resp.Body;
    return json::Parse(resp.Body);
  }
  Response FinishRegistration(const std::string& as, const json::Value& begun, const std::string& credential,
                              std::optional<json::Value> name = std::nullopt) {
    // The credential arrives as JSON text and is parsed first, so that it is nested in the body as
    // an object and not as a quoted string.
    json::Object body{{"challenge_id", begun.Find("challenge_id")->AsString()},
                      {"credential", json::Parse(credential)}};
    // Without a name the key is left out altogether, which is how the tests reach the server's
    // default name.
    if (name) body.emplace("name", *name);
    return Do("POST", "/v1/auth/passkeys/register/finish", as, jsonOf(body));
  }
  std::string Options(const json::Value& begun) { return json::Marshal(*begun.Find("options")); }
  // Registers a's credential for the signed-in ada; gives the passkey JSON.
  json::Value Register(Authenticator& a, std::optional<json::Value> name = std::nullopt) {
    // This spends one registration begin of ada's per-user budget, which tests that count begins
    // must include.
    json::Value begun = BeginRegistration(session);
    Response resp = FinishRegistration(session, begun, a.Register(Options(begun), kOrigin), name);
    EXPECT_EQ(resp.Status, 201) << resp.Body;
    return json::Parse(resp.Body);
  }
  // Runs a whole sign-in without a session and returns the answer of the finish; the begin's
  // status is not checked. Each call makes two requests against the per-address budget, so two
  // calls use four of the five.
  Response SignIn(Authenticator& a, const platform::webauthn::testsupport::Tweak& tweak = {}) {
    json::Value begun = json::Parse(Do("POST", "/v1/auth/passkey/login/begin").Body);
    return Do("POST", "/v1/auth/passkey/login/finish", "",
              jsonOf({{"challenge_id", begun.Find("challenge_id")->AsString()},
                      {"credential", json::Parse(a.Assert(Options(begun), kOrigin, tweak))}}));
  }
};

// Follows one passkey through its life. The steps build on each other: the same authenticator is
// used throughout, and the id taken from the registration addresses the later rename and deletion.
TEST(PasskeyRoutes, RegisterSignInRenameAndDelete) {
  Server s;
  // A wrong current password is refused at the begin, so no challenge is handed out. It is also
  // the first of the three registration begins in this test, which stay within the budget of five.
  expectCode(s.Do("POST", "/v1/auth/passkeys/register/begin", s.session, jsonOf({{"current_password", "nope-nope"}})),
             403, "wrong_password");

  Authenticator a;
  json::Value begun = s.BeginRegistration(s.session);
  EXPECT_EQ(begun.Find("challenge_id")->AsString().size(), 52u);
  ASSERT_TRUE(begun.Find("options")->IsObject());
  // One answer is kept and sent three times: with a blank name, then for the real registration,
  // then once more after its challenge is used up.
  std::string answer = a.Register(s.Options(begun), kOrigin);
  // A name of blanks is refused before the challenge is touched.
  expectCode(s.FinishRegistration(s.session, begun, answer, json::Value("   ")), 400, "invalid_passkey_name");
  // That this succeeds with the same challenge proves that the refusal above did not consume it.
  Response created = s.FinishRegistration(s.session, begun, answer);
  ASSERT_EQ(created.Status, 201) << created.Body;
  json::Value p = json::Parse(created.Body);
  // Pins the exact set of keys, the four read below: name, last_used_at, created_at and id. A key
  // added to the answer by accident fails here.
  EXPECT_EQ(p.AsObject().size(), 4u);
  EXPECT_EQ(p.Find("name")->AsString(), "Passkey");
  EXPECT_TRUE(p.Find("last_used_at")->IsNull());
  EXPECT_TRUE(p.Find("created_at")->IsString());
  // Marshalled back to text, because the id is needed as a path segment below.
  std::string id = json::Marshal(*p.Find("id"));
  // The same credential again, for anyone, is a conflict.
  json::Value again = s.BeginRegistration(s.session);
  // A fresh challenge is used, so the conflict can come only from the credential and not from a
  // spent challenge.
  expectCode(s.FinishRegistration(s.session, again, a.Register(s.Options(again), kOrigin)), 409,
             "passkey_already_registered");
  // The used challenge is gone.
  expectCode(s.FinishRegistration(s.session, begun, answer), 400, "invalid_passkey_registration");

  Response signedIn = s.SignIn(a);
  EXPECT_EQ(signedIn.Status, 200) << signedIn.Body;
  EXPECT_EQ(signedIn.Body, R"({"message":"User logged in! HTTPonly jwt cookie created"})");
  auto cookie = JwtCookie(signedIn);
  ASSERT_TRUE(cookie);
  // The cookie set by the passkey sign-in is now used as a session of its own, to show that it
  // belongs to ada and opens the same routes as s.session.
  std::string viaPasskey = AccountsServer::CookieHeader(cookie->Value);
  EXPECT_EQ(json::Parse(s.Do("GET", "/v1/auth/me", viaPasskey).Body).Find("username")->AsString(), "ada");

  Response listed = s.Do("GET", "/v1/auth/passkeys", viaPasskey);
  json::Value list = json::Parse(listed.Body);
  ASSERT_EQ(list.AsArray().size(), 1u);
  // This was null right after registration; the sign-in in between has filled it in.
  EXPECT_TRUE(list.AsArray()[0].Find("last_used_at")->IsString());

  // The blanks around the name are expected to be trimmed, so \" Phone \" comes back as Phone.
  Response renamed = s.Do("PATCH", "/v1/auth/passkeys/" + id, s.session, jsonOf({{"name", " Phone "}}));
  EXPECT_EQ(renamed.Status, 200) << renamed.Body;
  EXPECT_EQ(json::Parse(renamed.Body).Find("name")->AsString(), "Phone");

  // Deletion asks for the password again. The 204 that follows shows that this refused attempt
  // left the passkey in place.
  expectCode(s.Do("DELETE", "/v1/auth/passkeys/" + id, s.session, jsonOf({{"current_password", "password2"}})), 403,
             "wrong_password");
  Response deleted = s.Do("DELETE", "/v1/auth/passkeys/" + id, s.session, jsonOf({{"current_password", "password1"}}));
  EXPECT_EQ(deleted.Status, 204);
  EXPECT_EQ(deleted.Body, "");
  EXPECT_EQ(s.Do("GET", "/v1/auth/passkeys", s.session).Body, "[]");
  // The authenticator still holds its key and answers the challenge, but the server no longer
  // knows the credential. This is the fourth request to the sign-in group, so the answer is 401
  // and not yet 429.
  expectCode(s.SignIn(a), 401, "invalid_passkey");
}

// Sends one request per refusal and compares status and whole body. The passkey belongs to ada, so
// bob's session can show that another user's passkey is answered as not found instead of
// forbidden.
TEST(PasskeyRoutes, RefusalsAndTheirAnswers) {
  Server s;
  user::User bob = s.User("bob");
  Authenticator a;
  std::string id = json::Marshal(*s.Register(a).Find("id"));
  // The second body is the expected answer, including the newline that ends each error text.
  struct Case {
    std::string name;
    std::string method, target, headers, body;
    int status;
    std::string body_;
  };
  std::string bobSession = s.SessionFor(bob.ID);
  // Several rows prove an order of checks: the bad id is sent with a body that is not JSON, and
  // must still be answered as a bad id. In the last row the text alone is 1 << 20 = 1048576 bytes,
  // so the JSON around it takes the body past 1 MiB.
  std::vector<Case> cases = {
      {"another user's passkey renamed", "PATCH", "/v1/auth/passkeys/" + id, bobSession, jsonOf({{"name", "x"}}), 404,
       "passkey_not_found\n"},
      {"another user's passkey deleted", "DELETE", "/v1/auth/passkeys/" + id, bobSession,
       jsonOf({{"current_password", "password1"}}), 404, "passkey_not_found\n"},
      {"an id that is not a number, before the body", "PATCH", "/v1/auth/passkeys/abc", s.session, "not json", 400,
       std::string(response::BadID) + "\n"},
      {"a negative id", "DELETE", "/v1/auth/passkeys/-1", s.session, "", 400, std::string(response::BadID) + "\n"},
      {"a rename without a name", "PATCH", "/v1/auth/passkeys/" + id, s.session, "{}", 400, "invalid_passkey_name\n"},
      {"a finish without a credential", "POST", "/v1/auth/passkeys/register/finish", s.session,
       jsonOf({{"challenge_id", "x"}}), 400,
       "Key: 'FinishPasskeyRegistrationRequest.Credential' Error:Field validation for 'Credential' failed on the "
       "'required' tag\n"},
      {"a begin of a sign-in with a body that is not JSON", "POST", "/v1/auth/passkey/login/begin", "", "nope", 400,
       std::string(response::BadBody) + "\n"},
      {"no session", "GET", "/v1/auth/passkeys", "", "", 401, std::string(response::LoginRequired) + "\n"},
      {"an API key", "GET", "/v1/auth/passkeys", AccountsServer::Bearer("ktrn_whatever"), "", 403,
       std::string(response::SessionRequired) + "\n"},
      {"a body past 1 MiB", "POST", "/v1/auth/passkey/login/finish", "",
       jsonOf({{"challenge_id", std::string(1 << 20, 'a')}}), 413, "http: request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = s.Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Body, c.body_);
  }
  // A sign-in begin needs no body, and accepts an object with keys it does not know. With the two
  // sign-in rows of the table, these make four requests, within the budget of five.
  EXPECT_EQ(s.Do("POST", "/v1/auth/passkey/login/begin").Status, 200);
  EXPECT_EQ(s.Do("POST", "/v1/auth/passkey/login/begin", "", R"({"ignored":true})").Status, 200);

  // An unverified account passes the session checks but not this group.
  user::User fresh = s.User("fresh", false);
  EXPECT_EQ(s.Do("GET", "/v1/auth/passkeys", s.SessionFor(fresh.ID)).Body,
            std::string(response::VerificationRequired) + "\n");
}

TEST(PasskeyRoutes, SignInBeginAndFinishShareOnePerAddressBudget) {
  Server s;
  Authenticator a;
  s.Register(a);
  // Three begins and three finishes: the sixth request is over the budget of 5.
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    Response begun = s.Do("POST", "/v1/auth/passkey/login/begin");
    statuses.push_back(begun.Status);
    // A refused begin has no challenge to finish, so the round ends with one status; the
    // comparison below would then fail on the shorter list.
    if (begun.Status != 200) continue;
    json::Value b = json::Parse(begun.Body);
    statuses.push_back(s.Do("POST", "/v1/auth/passkey/login/finish", "",
                            jsonOf({{"challenge_id", b.Find("challenge_id")->AsString()},
                                    {"credential", json::Parse(a.Assert(s.Options(b), kOrigin))}}))
                           .Status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429}));
  // Registration begins are limited per user: 5 per 15 minutes.
  for (int i = 0; i < 4; ++i) s.BeginRegistration(s.session);  // one was spent by Register
  // The sixth begin, after one by Register and four in the loop. The password is right, so the
  // limiter is what refuses it.
  EXPECT_EQ(
      s.Do("POST", "/v1/auth/passkeys/register/begin", s.session, jsonOf({{"current_password", "password1"}})).Status,
      429);
}

}  // namespace
}  // namespace kestrune::api::handlers::auth

namespace kestrune::api::handlers::auth {
namespace {

// The table is dropped after the registration, so that sign-in meets a failing store. The client
// must see the plain internal error without a code, and not a refusal such as invalid_passkey.
TEST(PasskeyRoutes, AStoreFailureDuringSignInIsAnInternalError) {
  Server s;
  Authenticator a;
  s.Register(a);
  // Taken after the registration, so that the comparison at the end covers the sign-in alone: a
  // store failure must leave no event behind.
  size_t mark = s.Events().size();
  s.database.db().Exec("DROP TABLE passkeys");
  Response resp = s.SignIn(a);
  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(resp.Body, std::string(response::InternalError) + "\n");
  EXPECT_EQ(resp.Header.Get("X-Error-Code"), "");
  EXPECT_EQ(s.Events().size(), mark);
}

}  // namespace
}  // namespace kestrune::api::handlers::auth
