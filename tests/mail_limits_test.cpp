// Mail sent on a signed-in caller's demand, through the server process and
// the test mail server: each route that mails counts against a budget of the
// caller's account (5 in 15 minutes), whatever address the requests come
// from, and the refusal is the limiters' one answer.
#include <gtest/gtest.h>

#include "platform/random/random.h"
#include "tests/accounts_server.h"

namespace kestrune {
namespace {

using namespace accountstest;

// 15 minutes.
constexpr int kAccountWindowSeconds = 900;

TEST(MailLimits, RoutesThatMailOnACallersDemandCountAgainstTheAccount) {
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  Mailbox mailbox(*mail);
  // A per-address budget far above the account's, so that only the latter
  // can refuse here.
  Server s(*mail, {{"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "100"}});
  ASSERT_TRUE(s.proc->WaitForStderr("listening on")) << s.proc->Stderr();
  const std::string tag = platform::random::Hex(6);
  const std::string email = "ada-" + tag + "@example.com";
  auto reg = s.Do("POST", "/v1/auth/register", "",
                  jsonOf({{"username", "ada"}, {"password", "correct horse battery"}, {"email", email}}));
  ASSERT_EQ(reg.Status, 200) << reg.Body;
  const std::string session = SessionOf(reg);
  auto bodies = mailbox.BodiesFor(email);
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(s.Do("POST", "/v1/auth/verify", session,
                 jsonOf({{"code", ValueAfter(bodies[0], s.Link("/register/validate?c="))}}))
                .Status,
            200);

  // The e-mail change and its resend share one budget.
  for (int i = 0; i < 4; ++i) {
    auto change = s.Do("POST", "/v1/auth/email/change", session,
                       jsonOf({{"new_email", "ada-" + tag + "-" + std::to_string(i) + "@example.com"},
                               {"current_password", "correct horse battery"}}));
    EXPECT_EQ(change.Status, 200) << change.Body;
  }
  EXPECT_EQ(s.Do("POST", "/v1/auth/email/resend", session).Status, 200);
  ExpectRefusedWithin(s.Do("POST", "/v1/auth/email/resend", session), kAccountWindowSeconds);
  ExpectRefusedWithin(
      s.Do("POST", "/v1/auth/email/change", session,
           jsonOf({{"new_email", "ada-" + tag + "-x@example.com"}, {"current_password", "correct horse battery"}})),
      kAccountWindowSeconds);
  // Withdrawing a change sends nothing and is never limited.
  EXPECT_EQ(s.Do("DELETE", "/v1/auth/email/change", session).Status, 204);

  // Invites and their renewals share the account's budget, from whichever
  // address they come.
  std::vector<std::string> invited;
  std::string firstInvite;
  for (int i = 0; i < 3; ++i) {
    invited.push_back("guest-" + tag + "-" + std::to_string(i) + "@example.com");
    auto created = s.Do("POST", "/v1/user/invite", session, jsonOf({{"email", invited.back()}}));
    ASSERT_EQ(created.Status, 201) << created.Body;
    if (firstInvite.empty())
      firstInvite = std::to_string(static_cast<int>(json::Parse(created.Body).Find("id")->AsNumber()));
  }
  for (int i = 0; i < 2; ++i) {
    auto renewed = s.Do("POST", "/v1/user/invite/" + firstInvite + "/renew", session);
    EXPECT_EQ(renewed.Status, 200) << renewed.Body;
  }
  ExpectRefusedWithin(s.Do("POST", "/v1/user/invite", session, jsonOf({{"email", "guest-" + tag + "-x@example.com"}})),
                      kAccountWindowSeconds);
  ExpectRefusedWithin(s.Do("POST", "/v1/user/invite/" + firstInvite + "/renew", session), kAccountWindowSeconds);
  EXPECT_TRUE(mailbox.BodiesFor("guest-" + tag + "-x@example.com").empty());
  EXPECT_EQ(mailbox.BodiesFor(invited[0]).size(), 3u) << "the invite and its two renewals";
  // A cancellation sends nothing and stays within the per-address budget.
  EXPECT_EQ(s.Do("DELETE", "/v1/user/invite/" + firstInvite, session).Status, 204);
}

}  // namespace
}  // namespace kestrune
