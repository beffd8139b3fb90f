/*
 * Runs the permission middleware behind real token and API key authentication on a test server.
 * Every route ends in a handler that prints the caller it was given, so a 200 body shows both that
 * the check passed and which identity and grants were attached. A table of requests covers passes,
 * refusals and missing users; afterwards one role is changed and an earlier request is repeated.
 */
#include "api/middleware/permission.h"

#include <gtest/gtest.h>

#include "api/middleware/auth.h"
#include "api/middleware/testsupport/accounts.h"
#include "platform/http/router.h"
#include "testsupport/http_client.h"

namespace kestrune::api::middleware {
namespace {

namespace httptest = platform::http::testing;
namespace authtoken = pkg::authtoken;
using testsupport::Accounts;

// Prints user id, API key id and two untyped scopes, as in "3/0 publish=all activity=own". An API
// key id of 0 means the request came without a key.
void echo(http::ResponseWriter& w, http::Request& r) {
  auto c = access::CallerOf(r);
  (void)w.Write(std::to_string(c.UserID) + "/" + std::to_string(c.APIKeyID) +
                " publish=" + c.Grants.ScopeFor("content.publish") + " activity=" + c.Grants.ScopeFor("activity.view"));
}

TEST(PermissionMiddleware, Answers) {
  Accounts a;
  http::Router router;
  // Authentication has to run before the guards, which take the user id and the API key id from
  // what it leaves on the request.
  router.Use({authtoken::Verifier(a.auth), APIKeyAuth(a.keys, nullptr)});
  auto guard = [&](GrantCheck check) { return Enforce(a.users, std::move(check)); };
  router.With({guard(RequirePermission(a.permissions, "activity.view"))}).Get("/activity", echo);
  router.With({guard(RequireFullScope(a.permissions, "activity.view"))}).Get("/activity/summary", echo);
  // The {key} segment of the path is the content type that PathTypeKey hands to the check, so one
  // route can give different answers for "page" and "faq".
  router.With({guard(RequireTypedPermission(a.permissions, "content.publish", PathTypeKey))})
      .Post("/content-type/{key}/entries/{id}/publish", echo);
  router.With({guard(RequireTypedPermission(a.permissions, "content.publish", ArticleTypeKey))})
      .Patch("/article/{id}/publish", echo);
  router.With({guard(RequirePermission(a.permissions, "users.remove"))}).Delete("/user/{id}", echo);
  httptest::TestServer server(router.Handler());

  std::string ada = a.Cookie(1), cy = a.Cookie(3), dee = a.Cookie(4);
  // The token is properly encoded but names user 77, for whom there is no account, so the request
  // fails at the user lookup and not for want of credentials.
  std::string unknown = "Cookie: jwt=" + a.auth->Encode(authtoken::Claims{{"user_id", 77}}) + "\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;
    int status;
    std::string body;
    // Empty for every case that is not a 403, which also checks that the header is not sent there.
    std::string missing;  // X-Missing-Permission
  };
  // The typed cases share one user: "page" is refused while "faq" passes, although the body prints
  // publish=all for that user. The printed scope is the untyped one, and a denial for a single
  // type does not show in it.
  std::vector<Case> cases = {
      {"own scope passes the plain check", "GET", "/activity", cy, 200, "3/0 publish=all activity=own", ""},
      {"own scope fails the full-scope check", "GET", "/activity/summary", cy, 403, "missing_permission\n",
       "activity.view"},
      {"owner holds all", "GET", "/activity/summary", ada, 200, "1/0 publish=all activity=all", ""},
      {"typed grant denies one type", "POST", "/content-type/page/entries/4/publish", cy, 403, "missing_permission\n",
       "content.publish"},
      {"typed grant allows another", "POST", "/content-type/faq/entries/4/publish", cy, 200,
       "3/0 publish=all activity=own", ""},
      {"articles are checked as the type article", "PATCH", "/article/9/publish", cy, 200,
       "3/0 publish=all activity=own", ""},
      {"toggle not held", "DELETE", "/user/2", cy, 403, "missing_permission\n", "users.remove"},
      {"deleted role holds nothing", "GET", "/activity", dee, 403, "missing_permission\n", "activity.view"},
      {"key carries its id", "DELETE", "/user/2", Accounts::Bearer("ktrn_ada"), 200, "1/21 publish=all activity=all",
       ""},
      {"no credentials", "GET", "/activity", "", 401, "You must be logged in to access this resource.\n", ""},
      {"unknown user", "GET", "/activity", unknown, 401, "You must be logged in to access this resource.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = httptest::Do(server.Port(), c.method, c.path, c.headers);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Body, c.body);
    EXPECT_EQ(resp.Header.Get("X-Missing-Permission"), c.missing);
  }

  // A role whose permission changes to a denial per type for articles.
  role::Role editor;
  // The entry for the type article overrides the plain "all", so the PATCH that gave 200 in the
  // table is now refused.
  editor.ID = 10;
  editor.Grants = {{"content.publish", "all"}, {"content.publish:article", "none"}};
  // The server is already running; the change must take effect on the next request without a new
  // cookie.
  a.permissions->Put(editor);
  auto resp = httptest::Do(server.Port(), "PATCH", "/article/9/publish", cy);
  EXPECT_EQ(resp.Status, 403);
  // The header names the plain permission key, without the ":article" suffix that caused the
  // refusal.
  EXPECT_EQ(resp.Header.Get("X-Missing-Permission"), "content.publish");
}

}  // namespace
}  // namespace kestrune::api::middleware
