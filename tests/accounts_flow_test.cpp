// The accounts of a fresh installation, through the server process: the
// first person registers the owner account, gets the verification mail over
// STARTTLS from the test mail server, verifies, signs in, makes an API key,
// calls the API with it and revokes it; registration closes; a burst of
// failed sign-ins from one address is cut off. Every refused step leaves its
// failed event in the activity log.
#include <gtest/gtest.h>

#include "platform/random/random.h"
#include "tests/accounts_server.h"

namespace kestrune {
namespace {

using namespace accountstest;

// One server process and one database carry the state through the whole test, so each step relies
// on those before it. A step that adds or drops a logged action must also change the lists
// compared at the end.
TEST(AccountsFlow, FirstRunToAPIKeyAndBack) {
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  Server s(*mail);
  ASSERT_TRUE(s.proc->WaitForStderr("listening on")) << s.proc->Stderr();

  EXPECT_EQ(s.Do("GET", "/v1/auth/registration").Body, R"({"open":true})");
  // The mail server comes from the environment and may hold older messages. Mail is looked up by
  // recipient, so the random part keeps one of those from being taken for this one.
  std::string address = "owner-" + platform::random::Hex(6) + "@example.com";

  // bcrypt cannot take a NUL byte, nor can the databases store one: the body
  // is refused where it is read, before anything is tried.
  auto nul = s.Do("POST", "/v1/auth/register", "",
                  R"({"username":"ada","password":"pass\u0000word","email":")" + address + R"("})");
  EXPECT_EQ(nul.Status, 400);
  EXPECT_EQ(nul.Body, "The request cannot be processed due to a mismatch in the format of the body.\n");

  auto reg = s.Do("POST", "/v1/auth/register", "",
                  jsonOf({{"username", "ada"}, {"password", "correct horse battery"}, {"email", address}}));
  ASSERT_EQ(reg.Status, 200) << reg.Body << s.proc->Stderr();
  auto cookie = JwtCookie(reg);
  ASSERT_TRUE(cookie);
  for (const char* a : {"Path=/", "HttpOnly", "Secure", "SameSite=Lax"}) EXPECT_TRUE(cookie->Has(a)) << a;
  // Kept as a complete header line, CRLF included, because Do takes raw header lines and may
  // append another.
  std::string session = "Cookie: jwt=" + cookie->value + "\r\n";

  // The mail went out over STARTTLS with authentication, and links to the code.
  auto got = mail->For(address);
  ASSERT_TRUE(got) << "no mail for " << address;
  EXPECT_EQ(got->record.Find("listener")->AsString(), "starttls");
  EXPECT_TRUE(got->record.Find("tls")->AsBool());
  EXPECT_EQ(got->record.Find("auth_user")->AsString(), mail->user);
  std::string body = infrastructure::mailer::testsupport::MessageBody(got->message);
  std::string link = "http://localhost:" + std::to_string(s.port) + "/register/validate?c=";
  size_t at = body.find(link);
  ASSERT_NE(at, std::string::npos) << body;
  // The code runs from the end of the link to the next double quote. With the link at 100, 50
  // characters long, and the quote at 186, the length is 186 - 100 - 50 = 36.
  std::string code = body.substr(at + link.size(), body.find('"', at) - at - link.size());
  EXPECT_EQ(code.size(), 36u) << code;

  auto me = s.Do("GET", "/v1/auth/me", session);
  ASSERT_EQ(me.Status, 200) << me.Body;
  json::Value m = json::Parse(me.Body);
  // Registering already signs the account in, before the address is verified.
  EXPECT_FALSE(m.Find("is_verified")->AsBool());
  EXPECT_EQ(m.Find("access")->Find("role")->Find("name")->AsString(), "Owner");

  // Only the first character is replaced, so the code keeps its length and fails on its value. The
  // true code must still work after this miss.
  EXPECT_EQ(s.Do("POST", "/v1/auth/verify", session, jsonOf({{"code", "x" + code.substr(1)}})).Status, 403);
  auto verified = s.Do("POST", "/v1/auth/verify", session, jsonOf({{"code", code}}));
  ASSERT_EQ(verified.Status, 200) << verified.Body;
  EXPECT_TRUE(json::Parse(verified.Body).Find("is_verified")->AsBool());

  // Neither the name nor the address is taken, so the 403 comes from registration being closed, as
  // the body says.
  auto second = s.Do("POST", "/v1/auth/register", "",
                     jsonOf({{"username", "bob"}, {"password", "password1"}, {"email", "bob@example.com"}}));
  EXPECT_EQ(second.Status, 403);
  EXPECT_EQ(second.Body, "You are not allowed to create a user. Log in or reset database.\n");
  EXPECT_EQ(s.Do("GET", "/v1/auth/registration").Body, R"({"open":false})");

  EXPECT_EQ(s.Do("POST", "/v1/auth/logout", session).Status, 200);
  // The old cookie is sent again by hand: the server itself must have ended the session, since a
  // cleared cookie alone would not stop this request.
  EXPECT_EQ(s.Do("GET", "/v1/auth/me", session).Status, 401);
  auto in =
      s.Do("POST", "/v1/auth/login", "", jsonOf({{"identifier", address}, {"password", "correct horse battery"}}));
  ASSERT_EQ(in.Status, 200) << in.Body;
  auto fresh = JwtCookie(in);
  ASSERT_TRUE(fresh);
  for (const char* a : {"Path=/", "HttpOnly", "Secure", "SameSite=Lax"}) EXPECT_TRUE(fresh->Has(a)) << a;
  session = "Cookie: jwt=" + fresh->value + "\r\n";
  auto again = s.Do("GET", "/v1/auth/me", session);
  ASSERT_EQ(again.Status, 200);
  EXPECT_TRUE(json::Parse(again.Body).Find("is_verified")->AsBool());

  // An API key acts for its owner until it is revoked.
  auto created = s.Do("POST", "/v1/api-key/", session, jsonOf({{"name", "deploy"}}));
  ASSERT_EQ(created.Status, 201) << created.Body;
  json::Value key = json::Parse(created.Body);
  std::string bearer = "Authorization: Bearer " + key.Find("key")->AsString() + "\r\n";
  // Only the bearer header goes along, without the cookie, so the answer depends on the key alone.
  auto byKey = s.Do("GET", "/v1/auth/me", bearer);
  ASSERT_EQ(byKey.Status, 200) << byKey.Body;
  EXPECT_EQ(json::Parse(byKey.Body).Find("username")->AsString(), "ada");
  EXPECT_EQ(s.Do("GET", "/v1/api-key/", bearer).Status, 403) << "keys cannot manage keys";
  // Made an integer before printing, so the path ends in plain digits, such as 7, without
  // decimals.
  std::string id = std::to_string(static_cast<uint32_t>(key.Find("id")->AsNumber()));
  EXPECT_EQ(s.Do("DELETE", "/v1/api-key/" + id, session).Status, 204);
  auto refused = s.Do("GET", "/v1/auth/me", bearer);
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Body, "You must be logged in to access this resource.\n");

  auto events = s.StopAndReadEvents();
  EXPECT_EQ(failures(events), (std::vector<std::string>{"user.verify: The verification code is not valid.",
                                                        "user.register: Registration is closed on this site."}));
  std::vector<std::string> actions;
  for (const auto& e : events) actions.push_back(e.Action + " " + e.Outcome);
  // The match is exact in order and number. Reads, the NUL body, the key's 403 and the 401 answers
  // left nothing here.
  EXPECT_EQ(actions, (std::vector<std::string>{"user.register success", "user.verify failed", "user.verify success",
                                               "user.register failed", "auth.logout success", "auth.login success",
                                               "api_key.create success", "api_key.revoke success"}));
}

// A new server starts with an empty count, and its default settings allow 5 attempts in 60
// seconds. Nobody named mallory is registered, so the guesses fail on an unknown name.
TEST(AccountsFlow, TheSixthFailedSignInWithinAMinuteIsRefused) {
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  Server s(*mail);
  ASSERT_TRUE(s.proc->WaitForStderr("listening on")) << s.proc->Stderr();
  std::string wrong = jsonOf({{"username", "mallory"}, {"password", "guess-1234"}});
  for (int i = 0; i < 5; i++) {
    auto resp = s.Do("POST", "/v1/auth/login", "", wrong);
    EXPECT_EQ(resp.Status, 403) << i;
    EXPECT_EQ(resp.Body, "Access to the requested resource is forbidden due to incorrect password and/or username.\n");
  }
  // The same body as before: only the count has changed, from i = 0 to 4 answered with 403 to a
  // 429 here.
  auto sixth = s.Do("POST", "/v1/auth/login", "", wrong);
  ExpectRefusedWithin(sixth, 60);

  auto events = s.StopAndReadEvents();
  // Five and not six: the refused attempt adds no failed event.
  EXPECT_EQ(failures(events), std::vector<std::string>(5, "auth.login_failed: Wrong username or password."));
  for (const auto& e : events) {
    EXPECT_TRUE(e.Security);
    EXPECT_EQ(e.IP, "127.0.0.1");
  }
}

}  // namespace
}  // namespace kestrune
