/*
 * Sends HTTP requests to the webhook routes through one fixture and checks the status, the body
 * and the audit events they leave behind. The first test follows a single webhook from creation to
 * deletion, so its requests build on each other and the recorded actions are compared as one
 * ordered list. The others cover the refusals and the order in which they are decided, the limit
 * of fifty, and the delivery routes with their permissions. Each test builds its own fixture and
 * uses the ids the answers give it.
 */
#include "api/handlers/webhook/webhook.h"

#include <gtest/gtest.h>

#include "api/handlers/testsupport/admin.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::webhook {
namespace {

namespace audit = domain::audit;
namespace user = domain::user;
namespace json = platform::json;
namespace response = pkg::response;
using testsupport::AdminServer;
using testsupport::Body;
namespace httptest = platform::http::testing;

// Member order matters: initializers run from top to bottom after the base is built, and session
// reads owner.ID, so owner must stay above it. The writer is the account that lacks both webhook
// permissions.
struct Hooks : AdminServer {
  user::User owner = User("olive", true, "Owner");
  user::User writer = User("wes", true, "Writer");
  std::string session = SessionFor(owner.ID);

  httptest::Response Create(std::string body) { return Do("POST", "/v1/webhook/", session, body); }
  // Filters on the category and keeps the order Events gives, so records of other categories
  // cannot upset the exact list and index checks in the tests.
  std::vector<audit::Event> WebhookEvents() {
    std::vector<audit::Event> out;
    for (auto& e : Events()) {
      if (e.Category == "webhooks") out.push_back(std::move(e));
    }
    return out;
  }
};

// Refusal bodies end in a newline that the response constants do not carry, so it is added before
// comparing whole bodies.
std::string line(std::string_view s) { return std::string(s) + "\n"; }

TEST(WebhookRoutes, ManagesAWebhookShowingTheSecretOnce) {
  Hooks s;
  auto created = s.Create(
      R"({"name":"  Deploy  ","url":"https://hooks.example.com/in","events":["article.published","article.created"],)"
      R"("content_types":["article","article"]})");
  // Stops the test on a refusal, because the lines below dereference fields that an error body
  // would not hold.
  ASSERT_EQ(created.Status, 201) << created.Body;
  json::Value c = Body(created);
  std::string secret = c.Find("secret")->AsString();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_TRUE(secret.starts_with(domain::webhook::SecretPrefix)) << secret;
  EXPECT_EQ(c.Find("name")->AsString(), "Deploy");
  // The events come back in the order they were sent; sorted by name, article.created would be
  // first.
  EXPECT_EQ(json::Marshal(*c.Find("events")), R"(["article.published","article.created"])");
  // A repeated content type is folded into one, while a repeated event is refused with 422 in the
  // next test.
  EXPECT_EQ(json::Marshal(*c.Find("content_types")), R"(["article"])");
  EXPECT_TRUE(c.Find("enabled")->AsBool());
  EXPECT_TRUE(c.Find("disabled_reason")->IsNull());
  EXPECT_TRUE(c.Find("last_status")->IsNull());
  EXPECT_EQ(c.Find("created_by")->AsNumber(), s.owner.ID);
  // The hint is the prefix, an ellipsis and the last four characters: the secret is 32 long, so
  // substr(28) leaves characters 28 to 31.
  const std::string hint = std::string(domain::webhook::SecretPrefix) + "\u2026" + secret.substr(28);
  EXPECT_EQ(c.Find("secret_hint")->AsString(), hint);
  // The cast makes to_string print plain integer digits, which the paths below need.
  const std::string id = std::to_string(static_cast<uint32_t>(c.Find("id")->AsNumber()));

  auto got = s.Do("GET", "/v1/webhook/" + id, s.session);
  ASSERT_EQ(got.Status, 200);
  EXPECT_EQ(got.Body.find(secret), std::string::npos) << "the secret is shown once";
  EXPECT_EQ(Body(got).Find("secret_hint")->AsString(), hint);
  // The list is asked for without the trailing slash that Create uses; both forms reach the
  // router.
  EXPECT_EQ(Body(s.Do("GET", "/v1/webhook", s.session)).AsArray().size(), 1u);

  // Only the events change: one change, the lists joined.
  ASSERT_EQ(s.Do("PATCH", "/v1/webhook/" + id, s.session, R"({"events":["article.deleted"],"name":null})").Status, 200);
  // An empty object changes nothing and records nothing.
  ASSERT_EQ(s.Do("PATCH", "/v1/webhook/" + id, s.session, "{}").Status, 200);
  // Switching off by hand sets the reason to "manual"; switching on again clears it to null. The
  // upper-case key in the second request shows that field names match whatever their case.
  auto off = s.Do("PATCH", "/v1/webhook/" + id, s.session, R"({"enabled":false})");
  EXPECT_EQ(Body(off).Find("disabled_reason")->AsString(), "manual");
  auto on = s.Do("PATCH", "/v1/webhook/" + id, s.session, R"({"ENABLED":true})");
  EXPECT_TRUE(Body(on).Find("disabled_reason")->IsNull());
  EXPECT_EQ(Body(on).Find("consecutive_failures")->AsNumber(), 0);

  auto rotated = s.Do("POST", "/v1/webhook/" + id + "/secret", s.session);
  ASSERT_EQ(rotated.Status, 200);
  std::string next = Body(rotated).Find("secret")->AsString();
  EXPECT_NE(next, secret);
  // One field means the rotation answers with the new secret alone, not with the whole webhook.
  EXPECT_EQ(Body(rotated).AsObject().size(), 1u);

  EXPECT_EQ(s.Do("DELETE", "/v1/webhook/" + id, s.session).Status, 204);
  auto again = s.Do("DELETE", "/v1/webhook/" + id, s.session);
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(again.Body, "webhook_not_found\n");
  // An id that is not a number is refused as malformed, with a different body from the one for a
  // well-formed id that no longer exists.
  EXPECT_EQ(s.Do("DELETE", "/v1/webhook/abc", s.session).Body, line(response::BadID));

  auto events = s.WebhookEvents();
  std::vector<std::string> actions;
  for (const auto& e : events) actions.push_back(e.Action);
  // Six events come from ten requests that could have changed something or failed: the empty
  // PATCH, the second DELETE and the malformed id leave no entry, and neither does reading. The
  // three edits are the events list, enabled off and enabled on.
  EXPECT_EQ(actions, (std::vector<std::string>{"webhook.create", "webhook.edit", "webhook.edit", "webhook.edit",
                                               "webhook.secret_rotate", "webhook.delete"}));
  // The same PATCH also sent "name":null, so a single change proves that null counts as a field
  // left out, not as an empty name.
  ASSERT_EQ(events[1].Changes.size(), 1u);
  EXPECT_EQ(events[1].Changes[0], audit::TextChange("events", "article.published, article.created", "article.deleted"));
  EXPECT_EQ(events[2].Changes, (std::vector<audit::Change>{audit::TextChange("enabled", "true", "false")}));
  // The target carries the trimmed name, "Deploy", not the padded text of the request.
  EXPECT_EQ(events[0].Target, audit::NewTarget("webhook", id, "Deploy"));
  EXPECT_EQ(events[0].Actor.ID, s.owner.ID);
}

// A body that cannot be decoded answers 400: broken JSON, an unknown field, a wrong type or too
// many bytes. A body that decodes but holds unacceptable values answers 422, with separate codes
// for bad fields, a malformed URL and a blocked host.
TEST(WebhookRoutes, RefusesBadWebhooks) {
  Hooks s;
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A fragment without braces, so a row can put a name before it and an extra field after it and
  // remain valid JSON apart from the fault it tests.
  const std::string ok = R"("url":"https://hooks.example.com","events":["entry.created"])";
  // The 70000-character name exceeds the 65536 bytes of kMaxBodyBytes, so it answers 400 before
  // its length as a name is judged; the one of 101 fits and reaches the field check. The long URL
  // has 22 characters before its 2048 letters, 2070 in all.
  for (const Case& c : std::vector<Case>{
           {"not json", 400, line(response::BadBody)},
           {R"({"name":"a",)" + ok + R"(,"colour":"red"})", 400, line(response::BadBody)},
           {R"({"name":1,)" + ok + "}", 400, line(response::BadBody)},
           {R"({"name":"a",)" + ok + R"(,"enabled":"yes"})", 400, line(response::BadBody)},
           {R"({"name":")" + std::string(70000, 'a') + R"(",)" + ok + "}", 400, line(response::BadBody)},
           {R"({"name":"   ",)" + ok + "}", 422, "invalid_webhook\n"},
           {R"({"name":")" + std::string(101, 'n') + R"(",)" + ok + "}", 422, "invalid_webhook\n"},
           {R"({"name":"a","url":"https://h.example.com","events":[]})", 422, "invalid_webhook\n"},
           {R"({"name":"a","url":"https://h.example.com","events":["entry.made"]})", 422, "invalid_webhook\n"},
           {R"({"name":"a","url":"https://h.example.com","events":["entry.created","entry.created"]})", 422,
            "invalid_webhook\n"},
           {R"({"name":"a",)" + ok + R"(,"content_types":["no-such-type"]})", 422, "invalid_webhook\n"},
           {R"({"name":"a","url":"ftp://h.example.com","events":["entry.created"]})", 422, "invalid_webhook_url\n"},
           {R"({"name":"a","url":"https://user@h.example.com","events":["entry.created"]})", 422,
            "invalid_webhook_url\n"},
           {R"({"name":"a","url":"https://h.example.com/)" + std::string(2048, 'p') +
                R"(","events":["entry.created"]})",
            422, "invalid_webhook_url\n"},
       }) {
    auto resp = s.Create(c.body);
    EXPECT_EQ(resp.Status, c.status) << c.body.substr(0, 120);
    EXPECT_EQ(resp.Body, c.answer) << c.body.substr(0, 120);
  }
  // These are loopback names and addresses, private, link-local and shared address space, and an
  // IPv4 address wrapped in IPv6. The URLs are well formed, hence webhook_url_blocked and not
  // invalid_webhook_url.
  for (std::string host : {"localhost", "api.localhost", "127.0.0.1", "10.1.2.3", "169.254.1.1", "100.64.0.1",
                                  "[::1]", "[::ffff:192.168.1.1]"}) {
    auto resp = s.Create(R"({"name":"a","url":"http://)" + host + R"(:8080/x","events":["entry.created"]})");
    EXPECT_EQ(resp.Status, 422) << host;
    EXPECT_EQ(resp.Body, "webhook_url_blocked\n") << host;
  }
  EXPECT_TRUE(s.WebhookEvents().empty()) << "refusals record nothing";
}

TEST(WebhookRoutes, AtMostFiftyWebhooks) {
  Hooks s;
  for (int i = 0; i < 50; i++) {
    // All fifty share one name and URL, so neither has to be unique.
    ASSERT_EQ(s.Create(R"({"name":"h","url":"https://h.example.com","events":["entry.created"]})").Status, 201);
  }
  // This body would earn a 422 for its empty name and events, so the 409 shows that the limit is
  // checked first. The unfinished body below still gets 400: decoding, then the limit, then the
  // fields.
  auto over = s.Create(R"({"name":"","events":[]})");
  EXPECT_EQ(over.Status, 409) << "the limit comes before the fields";
  EXPECT_EQ(over.Body, "webhook_limit_reached\n");
  EXPECT_EQ(s.Create("{").Status, 400) << "an unreadable body still comes first";
}

TEST(WebhookRoutes, PingDeliveriesAndRedeliver) {
  Hooks s;
  auto created = s.Create(R"({"name":"h","url":"https://h.example.com","events":["entry.created"]})");
  const std::string id = std::to_string(static_cast<uint32_t>(Body(created).Find("id")->AsNumber()));

  auto ping = s.Do("POST", "/v1/webhook/" + id + "/ping", s.session);
  // 202 means the ping is queued, not sent; the list below shows it as pending with no response
  // status.
  ASSERT_EQ(ping.Status, 202) << ping.Body;
  std::string deliveryID = Body(ping).Find("delivery_id")->AsString();

  auto list = s.Do("GET", "/v1/webhook/" + id + "/deliveries", s.session);
  ASSERT_EQ(list.Status, 200) << list.Body;
  json::Value page = Body(list);
  EXPECT_EQ(page.Find("total")->AsNumber(), 1);
  EXPECT_EQ(page.Find("page")->AsNumber(), 1);
  EXPECT_EQ(page.Find("size")->AsNumber(), 25);
  // d refers into page, so page has to stay a named value for as long as d is read.
  const json::Value& d = page.Find("items")->AsArray().at(0);
  EXPECT_EQ(d.Find("id")->AsString(), deliveryID);
  EXPECT_EQ(d.Find("event")->AsString(), "ping");
  EXPECT_EQ(d.Find("status")->AsString(), "pending");
  // An exact time can be expected here only while the fixture's clock stands still.
  EXPECT_EQ(d.Find("next_attempt_at")->AsString(), "2024-05-01T09:00:00Z");
  EXPECT_TRUE(d.Find("response_status")->IsNull());
  EXPECT_TRUE(d.Find("last_error")->IsNull());
  // Find gives a null pointer for an absent key, unlike the two checks above, where the key is
  // present and holds null. The list leaves the payload out.
  EXPECT_EQ(d.Find("payload"), nullptr);

  auto redone = s.Do("POST", "/v1/webhook/" + id + "/deliveries/" + deliveryID + "/redeliver", s.session);
  EXPECT_EQ(redone.Status, 202);
  // Sending again reuses the delivery and its id; no second delivery id is handed out.
  EXPECT_EQ(Body(redone).Find("delivery_id")->AsString(), deliveryID);
  EXPECT_EQ(s.Do("POST", "/v1/webhook/" + id + "/deliveries/nope/redeliver", s.session).Body, "delivery_not_found\n");
  EXPECT_EQ(s.Do("GET", "/v1/webhook/777/deliveries", s.session).Body, "webhook_not_found\n");
  // An empty page value is refused, not read as the default, and so is a size of 10 although it is
  // a positive number.
  for (std::string q : {"?page=0", "?size=10", "?page=x", "?page="}) {
    EXPECT_EQ(s.Do("GET", "/v1/webhook/" + id + "/deliveries" + q, s.session).Status, 400) << q;
  }

  // A writer may neither see nor manage webhooks; a key never may.
  std::string writer = s.SessionFor(s.writer.ID);
  auto view = s.Do("GET", "/v1/webhook/" + id + "/deliveries", writer);
  EXPECT_EQ(view.Header.Get("X-Missing-Permission"), "webhooks.view");
  auto manage = s.Do("POST", "/v1/webhook/" + id + "/ping", writer);
  EXPECT_EQ(manage.Header.Get("X-Missing-Permission"), "webhooks.manage");
  // The key belongs to the owner, who holds both permissions, yet it gets 403: the route asks for
  // a session whatever the key's owner may do.
  auto keyed = s.Do("GET", "/v1/webhook/", s.KeyOf(s.owner.ID));
  EXPECT_EQ(keyed.Status, 403);
  EXPECT_EQ(keyed.Body, line(response::SessionRequired));
  // With no credentials, a path that matches no route answers 401 and not 404, since the session
  // check runs ahead of route matching.
  EXPECT_EQ(s.Do("GET", "/v1/webhook/nothing/here").Status, 401);
}

}  // namespace
}  // namespace kestrune::api::handlers::webhook
