// Accounts after the first run, through the server process and the test
// mail server: a password reset by mail, a custom role created, given by an
// invitation and changed, the owner's role kept locked, an e-mail change
// confirmed from the new address, the ownership moved to the invited user,
// the personal data export opened as a ZIP archive and an account deleted.
// A burst of failed reset confirmations from one address is cut off. A
// deleted account's avatar goes only when nothing but its author shows it.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "platform/fsutil/fsutil.h"
#include "platform/random/random.h"
#include "platform/timeutil/timeutil.h"
#include "platform/zip/zip.h"
#include "tests/accounts_server.h"

namespace kestrune {
namespace {

using namespace accountstest;

// What the tests keep of a user. session is request header text and not a bare token: the avatar
// test appends a Content-Type line to it, and an Authorization line takes its place when an API
// key is used. An id of 0 means it is not known yet.
struct Account {
  uint32_t id = 0;
  std::string email;
  std::string session;
};

// Registers and verifies the owner account.
Account registerOwner(Server& s, const Mailbox& mailbox, const std::string& email, const std::string& password) {
  auto reg =
      s.Do("POST", "/v1/auth/register", "", jsonOf({{"username", "ada"}, {"password", password}, {"email", email}}));
  EXPECT_EQ(reg.Status, 200) << reg.Body;
  // The id is filled in from the answer to the verification at the end.
  Account a{0, email, SessionOf(reg)};
  auto bodies = mailbox.BodiesFor(email);
  // Exactly one mail is expected, so the caller has to pass an address that has had none before.
  // These are EXPECT checks because ASSERT macros work only in functions returning void; without a
  // mail the code becomes empty and the verification reports the failure, instead of bodies[0]
  // being read from an empty vector.
  EXPECT_EQ(bodies.size(), 1u);
  std::string code = bodies.empty() ? "" : ValueAfter(bodies[0], s.Link("/register/validate?c="));
  auto verified = s.Do("POST", "/v1/auth/verify", a.session, jsonOf({{"code", code}}));
  EXPECT_EQ(verified.Status, 200) << verified.Body;
  a.id = static_cast<uint32_t>(json::Parse(verified.Body).Find("id")->AsNumber());
  return a;
}

// Role ids by name, as the given session sees them. Callers look names up with operator[], so a
// role that is not listed yields 0 and not an error.
std::map<std::string, uint32_t> roleIDs(Server& s, const std::string& session) {
  auto list = s.Do("GET", "/v1/role/", session);
  EXPECT_EQ(list.Status, 200) << list.Body;
  std::map<std::string, uint32_t> out;
  json::Value all = json::Parse(list.Body);
  for (const auto& r : all.AsArray()) {
    out[r.Find("name")->AsString()] = static_cast<uint32_t>(r.Find("id")->AsNumber());
  }
  return out;
}

// The top-level "id" of a JSON answer. Find's result is used unchecked, so callers assert the
// status first.
uint32_t idOf(const httptest::Response& resp) {
  return static_cast<uint32_t>(json::Parse(resp.Body).Find("id")->AsNumber());
}

TEST(AccountsAdminFlow, ResetRolesInvitesEmailOwnershipExportAndDeletion) {
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  Mailbox mailbox(*mail);
  // One client makes all the auth calls of this flow, some of them refused on purpose. The limit
  // is raised well above their number so that none is answered with a rate limit; the last test
  // runs without this setting.
  Server s(*mail, {{"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "100"}});
  ASSERT_TRUE(s.proc->WaitForStderr("listening on")) << s.proc->Stderr();
  // A random tag gives each run addresses of its own, so the exact mail counts below are not
  // disturbed by mail left from earlier runs.
  std::string tag = platform::random::Hex(6);
  // The "+" must survive the round trip through the reset link.
  Account ada = registerOwner(s, mailbox, "ada-" + tag + "+cms@example.com", "correct horse battery");

  // Password reset: an unknown address is answered exactly like a known one.
  std::string unknown = "nobody-" + tag + "@example.com";
  auto forUnknown = s.Do("POST", "/v1/auth/password-reset", "", jsonOf({{"email", unknown}}));
  auto forKnown = s.Do("POST", "/v1/auth/password-reset", "", jsonOf({{"email", ada.email}}));
  EXPECT_EQ(forUnknown.Status, 200);
  EXPECT_EQ(forUnknown.Status, forKnown.Status);
  EXPECT_EQ(forUnknown.Body, forKnown.Body);
  EXPECT_EQ(forKnown.Body,
            R"({"message":"If an account exists for that email, a password reset link has been sent."})");
  EXPECT_TRUE(mailbox.BodiesFor(unknown).empty());
  auto adaMails = mailbox.BodiesFor(ada.email);
  // The first mail is the one from the registration, so the reset mail is at index 1.
  ASSERT_EQ(adaMails.size(), 2u);
  std::string resetLink = s.Link("/register/reset/validate?c=");
  std::string resetCode = ValueAfter(adaMails[1], resetLink);
  // Checking the length here stops the test before a missing or cut-off code goes into later
  // requests, where the failure would be harder to read.
  ASSERT_EQ(resetCode.size(), 36u) << adaMails[1];
  // The link is searched for as it stands in the HTML: the ampersand is written as &amp; and the
  // address is percent-encoded, "+" as %2B and "@" as %40. A bare "+" in a query is commonly
  // decoded as a space, which would name another address. The closing quote shows that nothing
  // follows the address.
  EXPECT_NE(adaMails[1].find(resetCode + "&amp;email=ada-" + tag + "%2Bcms%40example.com\""), std::string::npos)
      << adaMails[1];
  auto reset = s.Do("POST", "/v1/auth/password-reset/confirm", "",
                    jsonOf({{"email", ada.email}, {"code", resetCode}, {"password", "a new horse battery"}}));
  ASSERT_EQ(reset.Status, 200) << reset.Body;
  EXPECT_EQ(reset.Body, R"({"message":"Your password has been reset. You can now log in."})");
  EXPECT_EQ(s.Do("GET", "/v1/auth/me", ada.session).Status, 401) << "the reset ends older sessions";
  // The code works once. The second attempt carries a different password, so the login below with
  // "a new horse battery" also shows that the refused attempt changed nothing.
  auto reused = s.Do("POST", "/v1/auth/password-reset/confirm", "",
                     jsonOf({{"email", ada.email}, {"code", resetCode}, {"password", "yet another one"}}));
  EXPECT_EQ(reused.Status, 403);
  EXPECT_EQ(reused.Body, "The password reset code is invalid or has expired.\n");
  auto login =
      s.Do("POST", "/v1/auth/login", "", jsonOf({{"identifier", ada.email}, {"password", "a new horse battery"}}));
  ASSERT_EQ(login.Status, 200) << login.Body;
  ada.session = SessionOf(login);

  // A custom role with a grant set; the owner's role stays locked.
  auto groups = s.Do("GET", "/v1/permission/", ada.session);
  ASSERT_EQ(groups.Status, 200);
  // Pins the number of permission groups; adding or removing a group means changing this line.
  EXPECT_EQ(json::Parse(groups.Body).Find("groups")->AsArray().size(), 9u);
  // The name is sent with spaces around it and comes back trimmed. The grants are sent with update
  // before read and come back with read first, so the comparison below depends on the server's
  // order, not the order of the request.
  auto created = s.Do("POST", "/v1/role/", ada.session,
                      R"({"name":"  Editors ","description":"Edit everything",)"
                      R"("grants":[{"key":"content.update","scope":"all"},{"key":"content.read","scope":"all"}]})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  json::Value editors = json::Parse(created.Body);
  EXPECT_EQ(editors.Find("name")->AsString(), "Editors");
  EXPECT_EQ(editors.Find("version")->AsNumber(), 1);
  EXPECT_EQ(json::Marshal(*editors.Find("grants")),
            R"([{"key":"content.read","scope":"all"},{"key":"content.update","scope":"all"}])");
  auto roles = roleIDs(s, ada.session);
  uint32_t editorsID = idOf(created);
  // Editing and resetting the owner's role both have to answer role_locked, not the role_conflict
  // that an outdated version gets further down.
  auto lockedEdit = s.Do("PUT", "/v1/role/" + std::to_string(roles["Owner"]), ada.session,
                         R"({"name":"Owner","grants":[],"version":1})");
  EXPECT_EQ(lockedEdit.Status, 403);
  EXPECT_EQ(lockedEdit.Body, "role_locked\n");
  EXPECT_EQ(s.Do("POST", "/v1/role/" + std::to_string(roles["Owner"]) + "/reset", ada.session, R"({"version":1})").Body,
            "role_locked\n");

  // An invitation to the role leads to an account holding it.
  std::string bobEmail = "bob-" + tag + "@example.com";
  // The address is sent in mixed case and has to come back in lower case, which is also the form
  // the mailbox is asked for.
  auto invited = s.Do("POST", "/v1/user/invite", ada.session,
                      jsonOf({{"email", "Bob-" + tag + "@Example.com"}, {"role_id", static_cast<int>(editorsID)}}));
  ASSERT_EQ(invited.Status, 201) << invited.Body;
  json::Value inv = json::Parse(invited.Body);
  EXPECT_EQ(inv.Find("email")->AsString(), bobEmail);
  EXPECT_EQ(inv.Find("status")->AsString(), "pending");
  EXPECT_EQ(inv.Find("role")->Find("name")->AsString(), "Editors");
  EXPECT_EQ(invited.Header.Get("Cache-Control"), "no-store");
  auto bobMails = mailbox.BodiesFor(bobEmail);
  ASSERT_EQ(bobMails.size(), 1u);
  std::string inviteCode = ValueAfter(bobMails[0], s.Link("/invite/accept?c="));
  ASSERT_EQ(inviteCode.size(), 36u) << bobMails[0];
  // Asked without a session: the code alone is enough to learn which address was invited.
  EXPECT_EQ(s.Do("GET", "/v1/auth/invite?c=" + inviteCode).Body, R"({"email":")" + bobEmail + R"("})");
  std::string acceptBody = jsonOf({{"code", inviteCode}, {"username", "bob"}, {"password", "bobs password"}});
  auto accepted = s.Do("POST", "/v1/auth/invite/accept", "", acceptBody);
  ASSERT_EQ(accepted.Status, 200) << accepted.Body;
  EXPECT_EQ(accepted.Body, R"({"message":"Invite accepted! HTTPonly jwt cookie created"})");
  Account bob{0, bobEmail, SessionOf(accepted)};
  auto bobMe = s.Do("GET", "/v1/auth/me", bob.session);
  ASSERT_EQ(bobMe.Status, 200) << bobMe.Body;
  json::Value me = json::Parse(bobMe.Body);
  bob.id = static_cast<uint32_t>(me.Find("id")->AsNumber());
  // Bob is verified without a call to /v1/auth/verify, unlike ada, who registered herself.
  EXPECT_TRUE(me.Find("is_verified")->AsBool());
  EXPECT_EQ(me.Find("access")->Find("role")->Find("name")->AsString(), "Editors");
  // A different username is sent, so the refusal can only come from the used code and not from
  // "bob" being taken.
  auto usedAgain = s.Do("POST", "/v1/auth/invite/accept", "",
                        jsonOf({{"code", inviteCode}, {"username", "bob2"}, {"password", "bobs password"}}));
  EXPECT_EQ(usedAgain.Status, 404);
  EXPECT_EQ(usedAgain.Body, "This invite link doesn't work.\n");

  auto directory = s.Do("GET", "/v1/user/", ada.session);
  ASSERT_EQ(directory.Status, 200) << directory.Body;
  json::Value rows = json::Parse(directory.Body);
  ASSERT_EQ(rows.AsArray().size(), 2u) << "the accepted invitation is no longer listed";
  // The row is taken by position, so this relies on bob being listed before ada.
  const json::Value& bobRow = rows.AsArray()[0];
  EXPECT_EQ(bobRow.Find("username")->AsString(), "bob");
  EXPECT_EQ(bobRow.Find("role")->Find("name")->AsString(), "Editors");
  EXPECT_EQ(bobRow.Find("role_assigned_by")->Find("id")->AsNumber(), ada.id);

  // What bob may do with an article follows his role's grants: asked
  // twice, the second answer being the one kept, and again once this
  // server changed the grants.
  auto article = s.Do("POST", "/v1/article/", ada.session, jsonOf({{"title", "Piece"}, {"body", "<p>text</p>"}}));
  ASSERT_EQ(article.Status, 201) << article.Body;
  const std::string piece = "/v1/article/" + std::to_string(idOf(article));
  // Asks for the article twice and returns the capabilities of each answer, joined by spaces, such
  // as "read edit". If a request fails, the result is a single element holding the response body,
  // so a size other than 2 means failure and the body can be printed.
  auto bobMay = [&] {
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto one = s.Do("GET", piece, bob.session);
      if (one.Status != 200) return std::vector<std::string>{one.Body};
      const json::Value answer = json::Parse(one.Body);
      std::string may;
      for (const auto& c : answer.Find("capabilities")->AsArray()) may += (may.empty() ? "" : " ") + c.AsString();
      seen.push_back(may);
    }
    return seen;
  };
  const std::vector<std::string> before = bobMay();
  // Must come before before[1] is read, which does not exist after a failed request.
  ASSERT_EQ(before.size(), 2u) << before.front();
  EXPECT_NE(before[0].find("edit"), std::string::npos) << before[0];
  EXPECT_EQ(before[1], before[0]);

  // The role is changed, and so is bob's role; nobody gets the owner's role.
  auto edited = s.Do("PUT", "/v1/role/" + std::to_string(editorsID), ada.session,
                     R"({"name":"Editors","grants":[{"key":"content.read","scope":"all"}],"version":1})");
  ASSERT_EQ(edited.Status, 200) << edited.Body;
  // Both answers must show the reduced grants, so the first request after the change may not be
  // served from what was kept before it.
  EXPECT_EQ(bobMay(), (std::vector<std::string>(2, "read")));
  EXPECT_EQ(json::Parse(edited.Body).Find("version")->AsNumber(), 2);
  EXPECT_EQ(json::Parse(edited.Body).Find("members")->AsNumber(), 1);
  // Version 1 was current for the edit above, which raised it to 2. Sending 1 again therefore
  // gives a conflict, and the empty grant list is not applied.
  auto stale = s.Do("PUT", "/v1/role/" + std::to_string(editorsID), ada.session,
                    R"({"name":"Editors","grants":[],"version":1})");
  EXPECT_EQ(stale.Body, "role_conflict\n");
  std::string bobRole = "/v1/user/" + std::to_string(bob.id) + "/role";
  // From here on bob is a Writer and no longer an Editor; the removal checks further down depend
  // on it.
  auto toWriter = s.Do("PUT", bobRole, ada.session, jsonOf({{"role_id", static_cast<int>(roles["Writer"])}}));
  ASSERT_EQ(toWriter.Status, 200) << toWriter.Body;
  EXPECT_EQ(json::Parse(toWriter.Body).Find("role")->Find("name")->AsString(), "Writer");
  // The owner's role cannot be handed out this way, nor can ada give hers up in the next request.
  // It moves only through the ownership transfer later in this test.
  auto toOwner = s.Do("PUT", bobRole, ada.session, jsonOf({{"role_id", static_cast<int>(roles["Owner"])}}));
  EXPECT_EQ(toOwner.Status, 403);
  EXPECT_EQ(toOwner.Body, "role_locked\n");
  EXPECT_EQ(s.Do("PUT", "/v1/user/" + std::to_string(ada.id) + "/role", ada.session,
                 jsonOf({{"role_id", static_cast<int>(roles["Writer"])}}))
                .Body,
            "role_locked\n");

  // Bob names himself; others find the name by id.
  auto named = s.Do("PATCH", "/v1/user/me", bob.session, jsonOf({{"display_name", "  Bob B. "}}));
  ASSERT_EQ(named.Status, 200) << named.Body;
  EXPECT_EQ(json::Parse(named.Body).Find("display_name")->AsString(), "Bob B.");
  // Bob is asked for twice with an unknown id in between, and the answer holds him once: repeated
  // ids are merged and unknown ones left out. An empty item, as in "1,,2", refuses the whole
  // request instead.
  EXPECT_EQ(
      s.Do("GET", "/v1/user/lookup?ids=" + std::to_string(bob.id) + ",99999," + std::to_string(bob.id), ada.session)
          .Body,
      R"([{"id":)" + std::to_string(bob.id) + R"(,"display_name":"Bob B."}])");
  EXPECT_EQ(s.Do("GET", "/v1/user/lookup?ids=1,,2", ada.session).Status, 400);
  auto key = s.Do("POST", "/v1/api-key/", ada.session, jsonOf({{"name", "reader"}}));
  ASSERT_EQ(key.Status, 201) << key.Body;
  // Passed where a session goes, so it has to be a complete header line with its line break.
  std::string bearer = "Authorization: Bearer " + json::Parse(key.Body).Find("key")->AsString() + "\r\n";
  EXPECT_EQ(s.Do("GET", "/v1/user/", bearer).Status, 200) << "a key lists users for its owner";
  EXPECT_EQ(s.Do("GET", "/v1/role/", bearer).Status, 200);
  // The key reads lists for ada but gets neither the personal export nor the creation of a role.
  auto keyExport = s.Do("GET", "/v1/user/me/export", bearer);
  EXPECT_EQ(keyExport.Status, 403);
  EXPECT_EQ(keyExport.Body, "This action needs a real session.\n");
  EXPECT_EQ(s.Do("POST", "/v1/role/", bearer, R"({"name":"Nope"})").Status, 403);

  // Ids are checked before anything is looked up; a removal names the role seen.
  EXPECT_EQ(s.Do("PUT", "/v1/user/me/role", ada.session, jsonOf({{"role_id", 1}})).Body,
            "The server expects the ID to be in the format of an unsigned 32-bit integer (uint32).\n");
  EXPECT_EQ(s.Do("DELETE", "/v1/user/" + std::to_string(bob.id), ada.session).Body, "invalid_role\n");
  // Bob was an Editor when invited but is a Writer by now, so naming the old role counts as
  // outdated. Both removals have to fail, since the rest of the test needs his account.
  EXPECT_EQ(s.Do("DELETE", "/v1/user/" + std::to_string(bob.id) + "?expected_role_id=" + std::to_string(editorsID),
                 ada.session)
                .Body,
            "user_role_changed\n");
  EXPECT_EQ(s.Do("GET", "/v1/role/").Status, 401);

  // An e-mail change, confirmed through the mail to the new address.
  std::string bobNew = "robert-" + tag + "@example.com";
  auto change = s.Do("POST", "/v1/auth/email/change", bob.session,
                     jsonOf({{"new_email", bobNew}, {"current_password", "bobs password"}}));
  ASSERT_EQ(change.Status, 200) << change.Body;
  EXPECT_EQ(change.Body, R"({"pending_email":")" + bobNew + R"("})");
  auto verifyMails = mailbox.Await(bobNew, 1);
  ASSERT_EQ(verifyMails.size(), 1u);
  // The first of these two mails is the invitation. Await is used because the mails need not have
  // arrived when the response does.
  EXPECT_EQ(mailbox.Await(bobEmail, 2).size(), 2u) << "the notice goes to the current address";
  std::string changeCode = ValueAfter(verifyMails[0], s.Link("/account/email/confirm?c="));
  // The wrong code is tried first, and the right one still works after it, so a failed attempt
  // does not use up the pending change. This attempt is recorded as a failure and turns up again
  // in bob's export and in the event lists.
  EXPECT_EQ(s.Do("POST", "/v1/auth/email/confirm", bob.session, jsonOf({{"code", "x" + changeCode}})).Body,
            "invalid_email_change_code\n");
  auto confirmed = s.Do("POST", "/v1/auth/email/confirm", bob.session, jsonOf({{"code", changeCode}}));
  ASSERT_EQ(confirmed.Status, 200) << confirmed.Body;
  EXPECT_EQ(confirmed.Body, R"({"email":")" + bobNew + R"("})");

  // The ownership moves to bob, confirmed with his address as it now is.
  auto mismatch = s.Do("POST", "/v1/site/transfer-ownership", ada.session,
                       jsonOf({{"user_id", static_cast<int>(bob.id)}, {"confirm_email", bobEmail}}));
  EXPECT_EQ(mismatch.Body, "confirmation_mismatch\n");
  auto moved = s.Do("POST", "/v1/site/transfer-ownership", ada.session,
                    jsonOf({{"user_id", static_cast<int>(bob.id)}, {"confirm_email", bobNew}}));
  ASSERT_EQ(moved.Status, 200) << moved.Body;
  json::Value transfer = json::Parse(moved.Body);
  EXPECT_EQ(transfer.Find("owner")->Find("name")->AsString(), "Bob B.");
  EXPECT_EQ(transfer.Find("former_owner")->Find("role")->Find("name")->AsString(), "Admin");
  // Ada's existing session shows the new role at once, without another login.
  EXPECT_EQ(
      json::Parse(s.Do("GET", "/v1/auth/me", ada.session).Body).Find("access")->Find("role")->Find("name")->AsString(),
      "Admin");
  // The same request that just succeeded is now refused because ada is an Admin, and the header
  // names the permission she lacks.
  auto again = s.Do("POST", "/v1/site/transfer-ownership", ada.session,
                    jsonOf({{"user_id", static_cast<int>(bob.id)}, {"confirm_email", bobNew}}));
  EXPECT_EQ(again.Status, 403);
  EXPECT_EQ(again.Header.Get("X-Missing-Permission"), "system.transfer_ownership");

  // Bob's personal data, as a ZIP archive.
  auto exported = s.Do("GET", "/v1/user/me/export", bob.session);
  ASSERT_EQ(exported.Status, 200) << exported.Body;
  EXPECT_EQ(exported.Header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(exported.Header.Get("Cache-Control"), "no-store");
  // The file name carries the UTC date, with month and day padded to two digits, so March is
  // written 03.
  auto today = platform::timeutil::Now().UTC();
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", today.year, today.month, today.day);
  EXPECT_EQ(exported.Header.Get("Content-Disposition"),
            std::string("attachment; filename=\"kestrune-export-bob-") + date + ".zip\"");
  EXPECT_EQ(exported.Header.Get("Content-Length"), std::to_string(exported.Body.size()));
  auto entries = platform::zip::ReadAll(exported.Body);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Name);
  // Compares the order as well as the names. The entries are read by index below, which is why
  // their number is asserted before that.
  EXPECT_EQ(names, (std::vector<std::string>{"profile.json", "authored-content.json", "uploaded-media.json",
                                             "account-activity.json"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].Data.starts_with("{\n  \"id\": ")) << entries[0].Data;
  json::Value profile = json::Parse(entries[0].Data);
  EXPECT_EQ(profile.Find("username")->AsString(), "bob");
  EXPECT_EQ(profile.Find("email")->AsString(), bobNew);
  EXPECT_EQ(profile.Find("role")->Find("name")->AsString(), "Owner");
  // Bob has neither an author profile nor keys: the API key and the article made earlier belong to
  // ada, so his lists are empty.
  EXPECT_TRUE(profile.Find("author")->IsNull());
  EXPECT_TRUE(profile.Find("api_keys")->AsArray().empty());
  EXPECT_EQ(entries[1].Data, "{\n  \"articles\": [],\n  \"entries\": []\n}\n");
  EXPECT_EQ(entries[2].Data, "{\n  \"images\": []\n}\n");
  std::vector<std::string> bobActions;
  json::Value activity = json::Parse(entries[3].Data);
  for (const auto& e : activity.Find("events")->AsArray()) {
    bobActions.push_back(e.Find("action")->AsString());
  }
  // Newest first; the acceptance concerns an invitation, so it stays out.
  EXPECT_EQ(bobActions, (std::vector<std::string>{"user.confirm_email_change", "user.confirm_email_change",
                                                  "user.request_email_change", "user.update_profile"}));
  EXPECT_EQ(s.Do("GET", "/v1/user/me/export", bob.session).Status, 429) << "one export per 15 minutes";

  // Ada leaves; bob, the only owner now, cannot.
  auto wrong = s.Do("DELETE", "/v1/user/me", ada.session,
                    jsonOf({{"current_password", "not it at all"}, {"confirmation", "DELETE"}}));
  EXPECT_EQ(wrong.Body, "wrong_password\n");
  auto deleted = s.Do("DELETE", "/v1/user/me", ada.session,
                      jsonOf({{"current_password", "a new horse battery"}, {"confirmation", "DELETE"}}));
  ASSERT_EQ(deleted.Status, 204) << deleted.Body;
  auto cleared = JwtCookie(deleted);
  ASSERT_TRUE(cleared);
  // The response clears the cookie by setting it to an empty value.
  EXPECT_EQ(cleared->value, "");
  EXPECT_EQ(s.Do("GET", "/v1/auth/me", ada.session).Status, 401);
  auto goodbye = mailbox.Await(ada.email, 3);
  // Registration, password reset and the deletion itself make three mails.
  ASSERT_EQ(goodbye.size(), 3u);
  auto last = s.Do("DELETE", "/v1/user/me", bob.session,
                   jsonOf({{"current_password", "bobs password"}, {"confirmation", "DELETE"}}));
  EXPECT_EQ(last.Status, 409);
  EXPECT_EQ(last.Body, "last_admin\n");
  EXPECT_EQ(last.Header.Get("X-Last-Role"), "Owner");

  // Stops the server, so no request can follow this line.
  auto events = s.StopAndReadEvents();
  // Only these refusals are recorded as failures. Others provoked above, such as the locked role,
  // the outdated version and the mismatched confirmation, leave no event in this list.
  EXPECT_EQ(failures(events),
            (std::vector<std::string>{"invite.accept: That invitation is not valid.",
                                      "user.confirm_email_change: The email change link is not valid.",
                                      "user.delete_account: Wrong password.", "user.delete_account: Last Owner."}));
  std::vector<std::string> actions;
  for (const auto& e : events) {
    if (e.Outcome == "success") actions.push_back(e.Action);
  }
  // The successes in the order of the steps above, so a new step that records an event needs its
  // action added here. Two resets were requested but one is listed: the request for the unknown
  // address leaves no success event, although its response looks the same.
  EXPECT_EQ(actions,
            (std::vector<std::string>{
                "user.register", "user.verify", "auth.password_reset_requested", "auth.password_reset_completed",
                "auth.login", "role.create", "invite.create", "invite.accept", "article.create", "role.edit",
                "user.change_role", "user.update_profile", "api_key.create", "user.request_email_change",
                "user.confirm_email_change", "user.transfer_ownership", "user.export_data", "user.delete_account"}));
  for (const auto& e : events) {
    // The deletion's own event is checked by action and only for its name. Every other event with
    // ada as the actor must have lost the name and the IP address.
    if (e.Action == "user.delete_account" && e.Outcome == "success") {
      EXPECT_EQ(e.Actor.Name, "Deleted user");
    } else if (e.Actor.ID && *e.Actor.ID == ada.id) {
      EXPECT_EQ(e.Actor.Name, "Deleted user") << e.Action << ": the deleted account's history is anonymised";
      EXPECT_FALSE(e.IP) << e.Action;
    }
  }
}

// Two writers with avatars leave. One avatar is shown by nothing but its
// author, so its file goes with the account; the other is also the site's
// default social image and stays, file and record.
TEST(AccountsAdminFlow, DeletedAccountTakesItsAvatarOnlyWhenNothingElseShowsIt) {
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  Mailbox mailbox(*mail);
  Server s(*mail);
  ASSERT_TRUE(s.proc->WaitForStderr("listening on")) << s.proc->Stderr();
  const std::string tag = platform::random::Hex(6);
  Account ada = registerOwner(s, mailbox, "ada-" + tag + "@example.com", "correct horse battery");

  // Opens the database of the running server directly, so the writers can be set up without going
  // through invitations and mails.
  auto conn = infrastructure::persistence::database::Connect("sqlite", s.dir.File("kestrune.db"), std::nullopt);
  const auto ctx = platform::context::Background();
  namespace repos = infrastructure::persistence::repositories;
  const uint32_t writer = repos::RoleRepository(conn.DB).GetByName(ctx, "Writer").ID;
  const std::string png = platform::fsutil::ReadFile(kestrune::testsupport::SourceDir() +
                                                     "/internal/infrastructure/imaging/testdata/photo.png");
  // sharedAvatar serves twice: it decides whether the image also becomes the site's default, and
  // it is the expected answer to whether the file survives. stored is the file's name in the
  // upload directory.
  struct Leaver {
    std::string name;
    bool sharedAvatar;
    uint32_t image = 0;
    std::string stored;
    std::string session;
  };
  std::vector<Leaver> leavers = {{"bob", false, 0, "", ""}, {"cleo", true, 0, "", ""}};
  for (Leaver& l : leavers) {
    domain::user::User u;
    u.Username = l.name;
    u.Email = l.name + "-" + tag + "@example.com";
    // The hash is stored the way a login checks it, and IsVerified stands in for the mail step;
    // the login below needs both.
    u.Password = infrastructure::hashing::BcryptHasher().Hash(ctx, l.name + " password");
    u.IsVerified = true;
    u.RoleID = writer;
    u = repos::UserRepository(conn.DB).Create(ctx, u);
    // The header names the boundary kestrune-form; in the body it appears with two leading
    // hyphens, and with two more at the end to close the form. A blank line separates the part's
    // headers from the image bytes. Both rounds upload the same picture but need separate files,
    // since bob's must be gone while cleo's remains.
    auto upload =
        s.Do("POST", "/v1/media/", ada.session + "Content-Type: multipart/form-data; boundary=kestrune-form\r\n",
             "--kestrune-form\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + l.name +
                 ".png\"\r\nContent-Type: image/png\r\n\r\n" + png + "\r\n--kestrune-form--\r\n");
    ASSERT_EQ(upload.Status, 201) << upload.Body;
    l.image = idOf(upload);
    const std::string url = json::Parse(upload.Body).Find("url")->AsString();
    // Keeps what follows the last slash: in "/x/y.png" it is at 2, and substr(3) gives "y.png".
    l.stored = url.substr(url.rfind('/') + 1);
    auto author = s.Do("POST", "/v1/author/", ada.session,
                       R"({"name":")" + l.name + R"(","user_id":)" + std::to_string(u.ID) + R"(,"avatar_id":)" +
                           std::to_string(l.image) + "}");
    ASSERT_EQ(author.Status, 201) << author.Body;
    // Only cleo's image gets this second use, which makes the difference between the two
    // deletions.
    if (l.sharedAvatar) conn.DB.Exec("UPDATE sites SET default_social_image_id = ?", {l.image});
    auto login =
        s.Do("POST", "/v1/auth/login", "", jsonOf({{"identifier", u.Email}, {"password", l.name + " password"}}));
    ASSERT_EQ(login.Status, 200) << login.Body;
    l.session = SessionOf(login);
  }

  const std::filesystem::path uploads = s.dir.File("uploads");
  for (const Leaver& l : leavers) {
    SCOPED_TRACE(l.name);
    // Without this, bob's file could pass as deleted although it had never been stored.
    ASSERT_TRUE(std::filesystem::exists(uploads / l.stored));
    auto gone = s.Do("DELETE", "/v1/user/me", l.session,
                     jsonOf({{"current_password", l.name + " password"}, {"confirmation", "DELETE"}}));
    ASSERT_EQ(gone.Status, 204) << gone.Body;
    // Expected to be false for bob and true for cleo; the media record has to agree with the file,
    // with 404 and 200.
    EXPECT_EQ(std::filesystem::exists(uploads / l.stored), l.sharedAvatar);
    EXPECT_EQ(s.Do("GET", "/v1/media/" + std::to_string(l.image), ada.session).Status, l.sharedAvatar ? 200 : 404);
  }
  // The site still points to cleo's image after her account is gone.
  EXPECT_EQ(conn.DB.QueryRow("SELECT default_social_image_id FROM sites WHERE id = 1").value()[0].As<uint32_t>(),
            leavers[1].image);
  conn.DB.Close();
}

TEST(AccountsAdminFlow, TheSixthFailedResetConfirmationWithinAMinuteIsRefused) {
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  Server s(*mail);
  ASSERT_TRUE(s.proc->WaitForStderr("listening on")) << s.proc->Stderr();
  // The code has the shape of a real one but was never issued, so each attempt fails with 403
  // until the limit answers instead.
  std::string guess = jsonOf(
      {{"email", "mallory@example.com"}, {"code", "00000000-0000-4000-8000-000000000000"}, {"password", "guess-1234"}});
  // Five failures, with i from 0 to 4, use up the budget, so the next attempt is the sixth.
  for (int i = 0; i < 5; i++) {
    auto resp = s.Do("POST", "/v1/auth/password-reset/confirm", "", guess);
    EXPECT_EQ(resp.Status, 403) << i;
  }
  auto sixth = s.Do("POST", "/v1/auth/password-reset/confirm", "", guess);
  ExpectRefusedWithin(sixth, 60);
  // The request for a reset link has a budget of its own.
  EXPECT_EQ(s.Do("POST", "/v1/auth/password-reset", "", jsonOf({{"email", "mallory@example.com"}})).Status, 200);
  // JSON bodies stop at 1 MiB.
  auto huge = s.Do("POST", "/v1/auth/password-reset", "", jsonOf({{"email", std::string(1 << 20, 'a')}}));
  EXPECT_EQ(huge.Status, 413);
  s.StopAndReadEvents();
}

}  // namespace
}  // namespace kestrune
