/*
 * Drives the account routes end to end through AccountsServer, checking each answer's status, body
 * and cookies together with the audit events and stored users it leaves. Each test builds its own
 * server, but the steps inside a test share it and depend on their order: accounts, spent sign-in
 * attempts and revoked tokens carry over to later requests. To isolate one request, a test notes
 * the event count as a mark, sends the request and looks only at EventsSince(mark). The helpers at
 * the top build JSON bodies and check the two recurring outcomes, a plain-text refusal and a
 * single failed event.
 */
#include "api/handlers/auth/auth.h"

#include <gtest/gtest.h>

#include "api/handlers/testsupport/accounts.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::auth {
namespace {

namespace audit = domain::audit;
namespace user = domain::user;
namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
using testsupport::AccountsServer;
using testsupport::Body;
using testsupport::JwtCookie;

// One text answers both a wrong password and an unknown name, so the reply does not tell which
// accounts exist. The final newline is part of the body and is compared too.
const std::string kWrongCredentials =
    "Access to the requested resource is forbidden due to incorrect password and/or username.\n";
const std::string kLoginRequired = std::string(response::LoginRequired) + "\n";

std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

std::string registration(const std::string& username, const std::string& password, const std::string& email) {
  return jsonOf({{"username", username}, {"password", password}, {"email", email}});
}

// Compares the whole body, newline included, and the content type, so a refusal that turned into
// JSON would fail even with the right status.
void expectPlainError(const platform::http::testing::Response& resp, int status, const std::string& body) {
  EXPECT_EQ(resp.Status, status);
  EXPECT_EQ(resp.Body, body);
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// Wants exactly one event: a refusal recorded twice fails as surely as one not recorded. Callers
// pass the events since their mark, or earlier requests would be counted as well.
void expectFailedEvent(const std::vector<audit::Event>& events, const std::string& action, const std::string& reason) {
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, action);
  EXPECT_EQ(events[0].Outcome, "failed");
  EXPECT_EQ(events[0].FailureReason, reason);
}

// The whole first run: the registration signs the owner in unverified, the
// mailed code verifies the account and closes registration, sign-out revokes
// the token and a password sign-in opens a new session.
TEST(AuthRoutes, FirstRunRegistrationVerificationAndSignIn) {
  AccountsServer s;
  auto status = s.Do("GET", "/v1/auth/registration");
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(status.Body, R"({"open":true})");
  EXPECT_EQ(status.Header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(status.Header.Get("Content-Type"), "application/json");

  auto reg = s.Do("POST", "/v1/auth/register", "", registration("ada", "correct horse", "ada@example.com"));
  ASSERT_EQ(reg.Status, 200) << reg.Body;
  EXPECT_EQ(reg.Body, R"({"message":"User registered! HTTPonly jwt cookie created"})");
  auto cookie = JwtCookie(reg);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->Get("Path"), "/");
  EXPECT_TRUE(cookie->Get("Expires"));
  EXPECT_TRUE(cookie->Has("HttpOnly"));
  EXPECT_TRUE(cookie->Has("SameSite=Lax"));
  EXPECT_FALSE(cookie->Has("Secure"));
  // The session cookie carries its lifetime in Expires alone; Max-Age appears only on the cookie
  // that clears it. Without a Domain the browser returns it to this host only, not to subdomains.
  EXPECT_FALSE(cookie->Get("Max-Age"));
  EXPECT_FALSE(cookie->Get("Domain"));
  auto claims = s.token->Decode(s.ctx, cookie->Value);
  user::User ada = s.users->GetByUsername(s.ctx, "ada");
  EXPECT_EQ(claims.at("user_id").AsNumber(), ada.ID);
  // A newly registered account's token carries version 0. VerificationAndCancellation relies on
  // the same claim when it signs a token with version 7 and expects it to be refused as stale.
  EXPECT_EQ(claims.at("token_version").AsNumber(), 0);
  // Both claims are in seconds, so the difference is 86400 whatever the server's clock says.
  EXPECT_EQ(claims.at("exp").AsNumber() - claims.at("iat").AsNumber(), 24 * 3600);
  // This one header serves every signed-in step until the sign-out: verification does not replace
  // the token, and the logout below revokes it.
  std::string session = AccountsServer::CookieHeader(cookie->Value);

  // Unverified, yet signed in: /me answers, with the Owner role.
  auto me = s.Do("GET", "/v1/auth/me", session);
  ASSERT_EQ(me.Status, 200) << me.Body;
  EXPECT_EQ(me.Header.Get("Cache-Control"), "no-store");
  json::Value m = Body(me);
  EXPECT_EQ(m.Find("username")->AsString(), "ada");
  EXPECT_FALSE(m.Find("is_verified")->AsBool());
  EXPECT_TRUE(m.Find("pending_email")->IsNull());
  EXPECT_TRUE(m.Find("author")->IsNull());
  const json::Value& access = *m.Find("access");
  EXPECT_EQ(json::Marshal(*access.Find("role")),
            R"({"built_in":true,"id":)" + std::to_string(ada.RoleID) + R"(,"locked":true,"name":"Owner"})");
  // Only the first permission is compared, so the check depends on content.read being listed first
  // but not on the rest of the Owner's permissions.
  EXPECT_EQ(json::Marshal(access.Find("permissions")->AsArray().front()), R"({"key":"content.read","scope":"all"})");
  EXPECT_TRUE(access.Find("role_assigned_by")->IsNull());

  // The registration answer does not contain the code, so the test takes it from the data of the
  // one captured mail.
  ASSERT_EQ(s.mail->sent.size(), 1u);
  std::string code = s.mail->sent[0].Data.at("VerificationCode").AsString();
  size_t mark = s.Events().size();
  // A wrong code does not use up the real one: the mailed code is still accepted in the next
  // request.
  auto wrong = s.Do("POST", "/v1/auth/verify", session, jsonOf({{"code", "not-the-code"}}));
  expectPlainError(wrong, 403, "The verification code is invalid or has expired.\n");
  expectFailedEvent(s.EventsSince(mark), "user.verify", "The verification code is not valid.");

  auto verified = s.Do("POST", "/v1/auth/verify", session, jsonOf({{"code", code}}));
  ASSERT_EQ(verified.Status, 200) << verified.Body;
  json::Value v = Body(verified);
  EXPECT_TRUE(v.Find("is_verified")->AsBool());
  // The complete key list is compared, in the order the answer gives it, so a field added to the
  // account's answer, wanted or not, fails here until the list is updated.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.AsObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "display_name", "email", "id", "is_verified", "updated_at",
                                            "username"}));
  EXPECT_FALSE(JwtCookie(verified)) << "the session is not renewed";
  EXPECT_EQ(s.Do("GET", "/v1/auth/registration").Body, R"({"open":false})");

  // The second registration is refused once an account is verified.
  mark = s.Events().size();
  auto second = s.Do("POST", "/v1/auth/register", "", registration("bob", "password1", "bob@example.com"));
  expectPlainError(second, 403, "You are not allowed to create a user. Log in or reset database.\n");
  EXPECT_FALSE(JwtCookie(second));
  auto events = s.EventsSince(mark);
  expectFailedEvent(events, "user.register", "Registration is closed on this site.");
  // A refused registration has no account to name, so the actor is anonymous without an ID and
  // carries the username that was asked for.
  EXPECT_EQ(events[0].Actor, (audit::Actor{"anonymous", std::nullopt, "bob"}));

  // Sign-out clears the cookie and revokes the token.
  mark = s.Events().size();
  auto out = s.Do("POST", "/v1/auth/logout", session);
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(out.Body, R"({"message":"User logged out! HTTPonly jwt cookie deleted"})");
  auto removal = JwtCookie(out);
  ASSERT_TRUE(removal);
  // An empty value with Max-Age=0 makes the browser drop the cookie at once; Expires is sent
  // beside it for clients that ignore Max-Age.
  EXPECT_EQ(removal->Value, "");
  EXPECT_EQ(removal->Get("Max-Age"), "0");
  EXPECT_TRUE(removal->Get("Expires"));
  EXPECT_TRUE(removal->Has("HttpOnly"));
  EXPECT_TRUE(removal->Has("SameSite=Lax"));
  events = s.EventsSince(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "auth.logout");
  EXPECT_EQ(events[0].Outcome, "success");
  EXPECT_EQ(events[0].Actor, (audit::Actor{"user", ada.ID, "ada"}));
  // Clearing the cookie only affects the browser. Sending the old header again shows that the
  // server itself now refuses the token, well before its 24 hours are over.
  EXPECT_EQ(s.Do("GET", "/v1/auth/me", session).Status, 401);
  // A client that kept the token signs out again: nothing left to revoke or record.
  mark = s.Events().size();
  EXPECT_EQ(s.Do("POST", "/v1/auth/logout", session).Status, 200);
  EXPECT_TRUE(s.EventsSince(mark).empty());

  auto in = s.Do("POST", "/v1/auth/login", "", jsonOf({{"username", "ada"}, {"password", "correct horse"}}));
  ASSERT_EQ(in.Status, 200) << in.Body;
  EXPECT_EQ(in.Body, R"({"message":"User logged in! HTTPonly jwt cookie created"})");
  auto fresh = JwtCookie(in);
  ASSERT_TRUE(fresh);
  // The new token works for the same account, so the sign-out revoked one token and did not lock
  // out the user. The answer also shows that the verification was stored.
  auto again = s.Do("GET", "/v1/auth/me", AccountsServer::CookieHeader(fresh->Value));
  ASSERT_EQ(again.Status, 200);
  EXPECT_TRUE(Body(again).Find("is_verified")->AsBool());
}

// Production must add Secure both to the cookie set at sign-in and to the one that clears it,
// since the two are written by separate functions.
TEST(AuthRoutes, CookiesAreSecureInProduction) {
  AccountsServer s({.production = true, .maxAttempts = 5, .trustedProxies = {}});
  s.User("ada", true, "Owner");
  // s.User takes no password; the accounts it makes sign in with password1, here and in SignIn.
  auto in = s.Do("POST", "/v1/auth/login", "", jsonOf({{"identifier", "ada"}, {"password", "password1"}}));
  ASSERT_EQ(in.Status, 200);
  auto c = JwtCookie(in);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Has("Secure"));
  EXPECT_TRUE(c->Has("HttpOnly"));
  auto out = s.Do("POST", "/v1/auth/logout", AccountsServer::CookieHeader(c->Value));
  auto removal = JwtCookie(out);
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->Has("Secure"));
  EXPECT_EQ(removal->Get("Max-Age"), "0");
}

// Every refusal of a registration: the request checks record nothing, the
// use case's refusals leave one failed event with their reason, and none of
// them leaves an account or a cookie behind.
TEST(AuthRoutes, RegistrationRefusals) {
  AccountsServer s;
  // This account stays unverified, which keeps registration open: with a verified one the cases
  // below would get the 403 for a closed site instead of their own answers. It is also the one
  // account counted after each case, and its address is the one the last case repeats.
  ASSERT_EQ(s.Do("POST", "/v1/auth/register", "", registration("first", "password1", "first@example.com")).Status, 200);
  // Spells out the validator's message, so field("Password", "min") ends in "Field validation for
  // 'Password' failed on the 'min' tag". The struct's name is part of the text, and renaming it
  // changes what clients receive.
  auto field = [](const std::string& name, const std::string& tag) {
    return "Key: 'RegisterCredentials." + name + "' Error:Field validation for '" + name + "' failed on the '" + tag +
           "' tag\n";
  };
  const std::string usernameInvalid = "Username can only contain letters, numbers, dots, dashes and underscores.\n";
  const std::string badBody = std::string(response::BadBody) + "\n";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    std::string errorCode;
    std::string reason;  // empty: nothing is recorded
  };
  // The lengths sit just outside the limits: usernames of 2 and 21, passwords of 7 characters and
  // 73 bytes. An empty username fails as 'required' and gets no error code, while the other bad
  // usernames answer username_invalid. The two ends of the password range are refused in different
  // places: 7 fails the request check and records nothing, 73 reaches the use case and leaves an
  // event.
  std::vector<Case> cases = {
      {"malformed JSON", "{\"username\":", 400, badBody, "", ""},
      {"empty body", "", 400, badBody, "", ""},
      {"a list", "[]", 400, badBody, "", ""},
      {"a number for a text", R"({"username":7,"password":"password1","email":"x@example.com"})", 400, badBody, "", ""},
      {"username of 2", registration("ab", "password1", "ab@example.com"), 400, usernameInvalid, "username_invalid",
       ""},
      {"username of 21", registration(std::string(21, 'a'), "password1", "a@example.com"), 400, usernameInvalid,
       "username_invalid", ""},
      {"username with a blank", registration("ada l", "password1", "al@example.com"), 400, usernameInvalid,
       "username_invalid", ""},
      {"empty username", registration("", "password1", "e@example.com"), 400, field("Username", "required"), "", ""},
      {"password of 7", registration("short", "1234567", "s@example.com"), 400, field("Password", "min"), "", ""},
      {"password with a NUL byte", R"({"username":"nul","password":"pass\u0000word","email":"n@example.com"})", 400,
       badBody, "", ""},
      {"address without a domain", registration("nodomain", "password1", "nd@example"), 400,
       field("Email", "inviteemail"), "", ""},
      {"password of 73 bytes", registration("long", std::string(73, 'p'), "l@example.com"), 400,
       "The password must be 72 bytes or fewer.\n", "", "The password is longer than 72 bytes."},
      {"address of an unverified registration in another case",
       registration("second", "password1", "FIRST@Example.com"), 409, "This address already has an account.\n", "",
       "The new address can't be used for this account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = s.Events().size();
    // Hashing a password is costly by design, so a body refused by the request checks must not get
    // that far. The counter is compared only for the cases that record nothing.
    int hashes = s.hasher->hashes;
    auto resp = s.Do("POST", "/v1/auth/register", "", c.body);
    expectPlainError(resp, c.status, c.answer);
    // An empty errorCode means the answer must carry no code, so this line also catches a code
    // added to a plain refusal.
    EXPECT_EQ(resp.Header.Get("X-Error-Code"), c.errorCode);
    EXPECT_FALSE(JwtCookie(resp));
    // Still the one account registered before the loop, so no refused case has stored a user.
    EXPECT_EQ(s.users->GetAll(s.ctx).size(), 1u);
    auto events = s.EventsSince(mark);
    if (c.reason.empty()) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(s.hasher->hashes, hashes);
    } else {
      expectFailedEvent(events, "user.register", c.reason);
    }
  }

  // A mail that cannot be sent undoes the registration.
  s.mail->failure = errors::New("dial tcp 127.0.0.1:25: connect: connection refused");
  size_t mark = s.Events().size();
  // The mailer's own error, with its address and port, appears neither in the answer nor in the
  // event. The user count below is still 1, so the account does not outlive the failed mail.
  auto failed = s.Do("POST", "/v1/auth/register", "", registration("late", "password1", "late@example.com"));
  expectPlainError(failed, 500, "Registration failed. Please try again later.\n");
  EXPECT_FALSE(JwtCookie(failed));
  EXPECT_EQ(s.users->GetAll(s.ctx).size(), 1u);
  expectFailedEvent(s.EventsSince(mark), "user.register", "The verification email could not be sent.");

  // Member names match without regard to case; unknown members are ignored.
  s.mail->failure = {};
  // Success here also shows that the refusals and the undone registration have not closed
  // registration; only a verified account does that.
  auto loose = s.Do("POST", "/v1/auth/register", "",
                    R"({"USERNAME":"loose","Password":"password1","email":"loose@example.com","extra":[1]})");
  EXPECT_EQ(loose.Status, 200) << loose.Body;
}

TEST(AuthRoutes, SignIn) {
  // The cases all come from one client address. With a limit of 5, as in
  // SignInLimitPerClientAddress, the later ones could be answered 429 instead of reaching the
  // check they are meant for.
  AccountsServer s({.production = false, .maxAttempts = 1000, .trustedProxies = {}});
  user::User ada = s.User("ada", true, "Owner");
  std::string longName(256, 'a');
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;   // for refusals
    std::string failure;  // the recorded refusal's actor name; empty: nothing recorded
  };
  auto field = [](const std::string& name, const std::string& tag) {
    return "Key: 'LoginCredentials." + name + "' Error:Field validation for '" + name + "' failed on the '" + tag +
           "' tag\n";
  };
  // The identifier is trimmed and goes before the username: " ada " beside "nobody" signs in ada.
  // If both are blank the body counts as bad, not as a failed field. A password of 7 characters is
  // refused by its length alone, before any account is checked, so unlike a wrong password it
  // leaves no failed sign-in.
  std::vector<Case> cases = {
      {"username only", jsonOf({{"username", "ada"}, {"password", "password1"}}), 200, "", ""},
      {"address in another case", jsonOf({{"identifier", "ADA@Example.com"}, {"password", "password1"}}), 200, "", ""},
      {"the identifier wins", jsonOf({{"identifier", " ada "}, {"username", "nobody"}, {"password", "password1"}}), 200,
       "", ""},
      {"blanks only", jsonOf({{"identifier", "  "}, {"username", "\t"}, {"password", "password1"}}), 400,
       std::string(response::BadBody) + "\n", ""},
      {"not JSON", "ada:password1", 400, std::string(response::BadBody) + "\n", ""},
      {"password of 7", jsonOf({{"username", "ada"}, {"password", "passwor"}}), 400, field("Password", "min"), ""},
      {"identifier of 256", jsonOf({{"identifier", longName}, {"password", "password1"}}), 400,
       field("Identifier", "max"), ""},
      {"wrong password", jsonOf({{"identifier", " ada "}, {"password", "password2"}}), 403, kWrongCredentials, "ada"},
      {"unknown name", jsonOf({{"username", "nobody"}, {"password", "password1"}}), 403, kWrongCredentials, "nobody"},
      {"a NUL byte is refused where the body is read", R"({"username":"ada","password":"password1\u0000"})", 400,
       std::string(response::BadBody) + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = s.Events().size();
    auto resp = s.Do("POST", "/v1/auth/login", "", c.body);
    auto events = s.EventsSince(mark);
    if (c.status == 200) {
      ASSERT_EQ(resp.Status, 200) << resp.Body;
      ASSERT_TRUE(JwtCookie(resp));
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Action, "auth.login");
      EXPECT_EQ(events[0].Actor, (audit::Actor{"user", ada.ID, "ada"}));
      continue;
    }
    expectPlainError(resp, c.status, c.answer);
    EXPECT_FALSE(JwtCookie(resp));
    if (c.failure.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    expectFailedEvent(events, "auth.login_failed", "Wrong username or password.");
    EXPECT_TRUE(events[0].Security);
    // A failed sign-in is recorded with the trimmed name that was typed and no ID, even where the
    // account exists: " ada " with a wrong password gives an anonymous "ada".
    EXPECT_EQ(events[0].Actor, (audit::Actor{"anonymous", std::nullopt, c.failure}));
    EXPECT_EQ(events[0].IP, "127.0.0.1");
  }
}

// Five attempts per minute and client address; other routes keep their own
// budgets (or none).
TEST(AuthRoutes, SignInLimitPerClientAddress) {
  AccountsServer s;
  std::string wrong = jsonOf({{"username", "nobody"}, {"password", "password1"}});
  // Wrong credentials make the two outcomes easy to tell apart: 403 means the attempt reached the
  // password check, 429 that the limit stopped it first.
  for (int i = 0; i < 5; i++) EXPECT_EQ(s.Do("POST", "/v1/auth/login", "", wrong).Status, 403) << i;
  size_t mark = s.Events().size();
  auto sixth = s.Do("POST", "/v1/auth/login", "", wrong);
  expectPlainError(sixth, 429, std::string(response::TooManyRequests) + "\n");
  // The budget covers one minute, so the wait lies between 1 and 60 seconds. A 0 would tell the
  // client to retry at once, into the same refusal.
  int wait = std::stoi(sixth.Header.Get("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_TRUE(s.EventsSince(mark).empty()) << "a refused attempt never reaches the check";
  // An address claimed by a peer that is no proxy does not count.
  EXPECT_EQ(s.Do("POST", "/v1/auth/login", "X-Real-IP: 203.0.113.9\r\n", wrong).Status, 429);
  // The address has used up its sign-in budget, yet these three routes still give their own
  // answers; the 400 comes from the broken body.
  EXPECT_EQ(s.Do("POST", "/v1/auth/register", "", "{").Status, 400);
  EXPECT_EQ(s.Do("POST", "/v1/auth/logout").Status, 200);
  EXPECT_EQ(s.Do("GET", "/v1/auth/registration").Status, 200);

  // Behind a trusted proxy, each client address has its budget.
  AccountsServer proxied({.production = false, .maxAttempts = 5, .trustedProxies = {"127.0.0.1"}});
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(proxied.Do("POST", "/v1/auth/login", "X-Real-IP: 203.0.113.9\r\n", wrong).Status, 403);
  }
  EXPECT_EQ(proxied.Do("POST", "/v1/auth/login", "X-Real-IP: 203.0.113.9\r\n", wrong).Status, 429);
  mark = proxied.Events().size();
  EXPECT_EQ(proxied.Do("POST", "/v1/auth/login", "X-Real-IP: 198.51.100.4\r\n", wrong).Status, 403);
  auto events = proxied.EventsSince(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].IP, "198.51.100.4");
}

// Verifying and cancelling need a real session with a current token, not a
// verified account.
TEST(AuthRoutes, VerificationAndCancellation) {
  AccountsServer s;
  user::User owner = s.User("owner", true, "Owner");
  user::User bob = s.User("bob", false, "Owner");
  std::string code = jsonOf({{"code", "whatever"}});
  // Both tokens are signed by the server's own codec, so their signature is good and the account
  // decides: stale names bob with a version that is not his current one, gone names user 4000,
  // which this test never creates.
  auto stale = AccountsServer::CookieHeader(
      s.token->Encode(authtoken::Claims{{"user_id", static_cast<double>(bob.ID)}, {"token_version", 7.0}}));
  auto gone =
      AccountsServer::CookieHeader(s.token->Encode(authtoken::Claims{{"user_id", 4000.0}, {"token_version", 0.0}}));
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    std::string body;
    int status;
    std::string answer;
  };
  // ktrn_whatever is no existing key, yet the answer is 403 and not the 401 that /me gives an
  // unknown key: these routes turn away the kind of credential, whether or not the key is real.
  const std::string session = std::string(response::SessionRequired) + "\n";
  std::vector<Case> cases = {
      {"an API key on verify", "POST", AccountsServer::Bearer("ktrn_whatever"), code, 403, session},
      {"an API key on cancel", "DELETE", AccountsServer::Bearer("ktrn_whatever"), "", 403, session},
      {"no token", "POST", "", code, 401, kLoginRequired},
      {"a stale token", "POST", stale, code, 401, kLoginRequired},
      {"a deleted account", "DELETE", gone, "", 401, kLoginRequired},
      {"no code", "POST", s.SessionFor(bob.ID), jsonOf({{"code", ""}}), 400,
       "Key: 'VerifyCredentials.Code' Error:Field validation for 'Code' failed on the 'required' tag\n"},
      {"a verified account cannot cancel", "DELETE", s.SessionFor(owner.ID), "", 403,
       "This account is already verified and cannot be cancelled this way.\n"},
      {"a verified account has no code left", "POST", s.SessionFor(owner.ID), code, 403,
       "The verification code is invalid or has expired.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The method alone picks the route, so a new case with any method other than POST is sent to
    // the registration path.
    std::string path = c.method == "POST" ? "/v1/auth/verify" : "/v1/auth/register";
    expectPlainError(s.Do(c.method, path, c.headers, c.body), c.status, c.answer);
  }

  // Has to come after the table, whose "no code" case still needs bob's account and session.
  auto cancelled = s.Do("DELETE", "/v1/auth/register", s.SessionFor(bob.ID));
  EXPECT_EQ(cancelled.Status, 200);
  EXPECT_EQ(cancelled.Body, R"({"message":"Registration cancelled! Account deleted and HTTPonly jwt cookie cleared"})");
  auto removal = JwtCookie(cancelled);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->Get("Max-Age"), "0");
  // Get throws for an ID it cannot find, so this proves the account is gone from the store and not
  // merely signed out.
  EXPECT_THROW(s.users->Get(s.ctx, bob.ID), errors::Error);
}

TEST(AuthRoutes, MeForSessionsAndAPIKeys) {
  AccountsServer s;
  user::User boss = s.User("boss", true, "Owner");
  user::User cy = s.User("cy", true, "Writer");
  // Takes the current role, the new one and the user who assigns it, which is what
  // role_assigned_by shows below. The result is kept in cy because the grants for the key's
  // revocation are later worked out from it.
  cy = s.users->UpdateRole(s.ctx, cy.ID, cy.RoleID, s.Role("Admin").ID, boss.ID);
  // Written straight to the store, so no request or mail is needed for /me to show a pending
  // address.
  s.users->SetPendingEmailChange(s.ctx, cy.ID, "cy@new.example.com", "digest", s.clock->Now());
  // The empty role name makes an account without a role, for which /me answers a null access.
  user::User loner = s.User("loner", true, "");

  auto me = s.Do("GET", "/v1/auth/me", s.SessionFor(cy.ID));
  ASSERT_EQ(me.Status, 200) << me.Body;
  json::Value m = Body(me);
  EXPECT_EQ(m.Find("pending_email")->AsString(), "cy@new.example.com");
  EXPECT_EQ(json::Marshal(*m.Find("access")->Find("role_assigned_by")),
            R"({"id":)" + std::to_string(boss.ID) + R"(,"name":"boss"})");
  EXPECT_EQ(m.Find("access")->Find("role")->Find("name")->AsString(), "Admin");

  s.users->Delete(s.ctx, boss.ID);
  // Deleting the user who assigned the role clears only that reference: cy's session still
  // answers, with an access that no longer names anyone as its source.
  EXPECT_TRUE(Body(s.Do("GET", "/v1/auth/me", s.SessionFor(cy.ID))).Find("access")->Find("role_assigned_by")->IsNull());
  auto lone = s.Do("GET", "/v1/auth/me", s.SessionFor(loner.ID));
  ASSERT_EQ(lone.Status, 200);
  EXPECT_TRUE(Body(lone).Find("access")->IsNull());

  // A key acts for its owner; once revoked it is refused, never anonymous.
  auto key = s.createKey->CreateAPIKey(s.ctx, cy.ID, "deploy", std::nullopt);
  auto byKey = s.Do("GET", "/v1/auth/me", AccountsServer::Bearer(key.Plain));
  ASSERT_EQ(byKey.Status, 200) << byKey.Body;
  EXPECT_EQ(Body(byKey).Find("username")->AsString(), "cy");
  s.revokeKey->RevokeAPIKey(s.ctx, cy.ID, key.Key.ID, s.permissions->Grants(s.ctx, cy));
  // A revoked key, an unknown key and no credential at all get the same 401 and text, so the
  // answer does not reveal whether a key ever existed.
  expectPlainError(s.Do("GET", "/v1/auth/me", AccountsServer::Bearer(key.Plain)), 401, kLoginRequired);
  expectPlainError(s.Do("GET", "/v1/auth/me", AccountsServer::Bearer("ktrn_unknown")), 401, kLoginRequired);
  expectPlainError(s.Do("GET", "/v1/auth/me"), 401, kLoginRequired);
}

}  // namespace
}  // namespace kestrune::api::handlers::auth
