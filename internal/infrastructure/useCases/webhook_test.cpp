// Webhook deliveries end to end below the HTTP routes: events recorded
// through the real recorder, queued in the real stores of a SQLite
// database, sent by the real sender to a receiver on loopback, on a clock the
// test moves.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/infrastructure/persistence/repositories/webhook_repository.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "internal/infrastructure/useCases/webhookUseCases.h"
#include "internal/infrastructure/webhooks/sender.h"
#include "internal/infrastructure/webhooks/testsupport/receiver.h"
#include "platform/json/json.h"
#include "platform/random/random.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace json = platform::json;
namespace context = platform::context;
namespace timeutil = platform::timeutil;
namespace contenttype = domain::contenttype;
namespace audit = domain::audit;
using webhooks::testsupport::Receiver;

// Computed with OpenSSL directly, apart from the code under test.
std::string hmacHex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key is the whole secret text, prefix included, not a decoded form of it.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    // Each byte gives two lower-case digits, high half first: 0xa7 becomes "a7". A SHA-256 digest
    // of 32 bytes thus gives 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Wires the use cases to real stores, a real sender and a loopback receiver. Members are
// initialised in the order they are declared, so the stores must stay above deps, and deps above
// the use cases that copy it.
struct Hooks : testsupport::Accounts {
  std::shared_ptr<persistence::repositories::WebhookRepository> webhooks =
      std::make_shared<persistence::repositories::WebhookRepository>(database.db());
  std::shared_ptr<persistence::repositories::WebhookDeliveryRepository> deliveries =
      std::make_shared<persistence::repositories::WebhookDeliveryRepository>(database.db());
  std::vector<std::string> logged;
  Receiver receiver;
  // Private addresses are allowed here and in the sender below because the receiver listens on
  // loopback; with either one off, Hook or Run would fail.
  WebhookDependencies deps{
      webhooks,
      deliveries,
      contentTypes,
      recorder,
      now,
      [] { return platform::random::UUIDv4(); },
      [] { return webhook::NewSecret(); },
      /*AllowPrivate=*/true,
  };
  ManageWebhooksUseCase manage{deps};
  WebhookDeliveriesUseCase byHand{deps};
  DeliverWebhooksUseCase deliver{deps, webhooks::NewHTTPSender(/*allowPrivate=*/true)};

  Hooks() {
    // Starts from empty tables so that the counts in a test cover its own rows only.
    database.Clear({"webhooks", "webhook_deliveries", "audit_events", "content_types"});
    // The listener's logger captures this fixture, so the fixture must stay where it was built.
    // Tests read logged to see whether queueing failed.
    recorder->Subscribe({std::make_shared<EnqueueWebhookDeliveriesUseCase>(
        deps, [this](std::string_view line) { logged.emplace_back(line); })});
  }

  // Goes through Create, so the webhook is validated and gets a secret; the returned copy keeps
  // that secret for checking signatures.
  webhook::Webhook Hook(std::string path, std::vector<std::string> events, std::vector<std::string> types = {},
                        bool enabled = true) {
    return manage.Create(ctx, "hook " + path, receiver.URL(path), std::move(events), std::move(types), enabled, 1);
  }

  // Records through the real recorder, so Notice runs just as it does for a real action. Tests
  // call Run straight afterwards and so count on the deliveries being queued by the time Record
  // returns.
  void RecordContent(std::string action, std::string type, std::string id, json::Object params = {},
                     std::string outcome = "success") {
    audit::Event e = audit::NewEvent(std::move(action), audit::CategoryContent);
    e.Target = audit::NewTarget(std::move(type), std::move(id), "A thing");
    e.Outcome = std::move(outcome);
    if (e.Outcome == audit::OutcomeFailed) e.FailureReason = "it broke";
    e.Params = std::move(params);
    recorder->Record(ctx, std::move(e));
  }

  // Uses a context that is not cancelled, and the test clock as the time of the run; the test of a
  // stop calls Tick itself instead.
  webhook::RunResult Run() { return deliver.Tick(context::Background(), clock->Now()); }

  std::vector<webhook::Delivery> DeliveriesOf(uint32_t id) { return deliveries->List(ctx, id, 1, 100).Items; }
};

// Follows one event from recording to receipt, then through redelivery and pruning. Only two of
// the five webhooks should be called.
TEST(WebhookDeliveries, EachSubscribedEventReachesItsReceiversOnceSigned) {
  Hooks h;
  contenttype::ContentType post;
  post.Key = "post";
  post.Name = "Posts";
  // The type must exist before the "/posts" webhook is created, since Create looks up each content
  // type except "article".
  h.contentTypes->Create(h.ctx, post);
  // An empty list of types means all types, so this one receives the post too. Of the others,
  // "/articles" fails on the type, "/off" on being disabled and "/created" on the event.
  webhook::Webhook all = h.Hook("/all", {"entry.updated"});
  webhook::Webhook posts = h.Hook("/posts", {"entry.updated"}, {"post"});
  h.Hook("/articles", {"entry.updated"}, {"article"});
  h.Hook("/off", {"entry.updated"}, {}, /*enabled=*/false);
  h.Hook("/created", {"article.created"});

  // The 0.7 seconds are there to show that occurred_at is sent in whole seconds.
  h.clock->Set(timeutil::Time::FromCivil(2024, 5, 1, 9, 0, 0, 700000000));
  // Only this event should lead to requests. The restore matches no subscription here, and the
  // publish is dropped by Notice because its outcome is not success.
  h.RecordContent("entry.edit", "entry", "7", {{"content_type", json::Value("post")}});
  h.RecordContent("article.restore", "article", "3");
  h.RecordContent("article.publish", "article", "3", {}, "failed");

  EXPECT_EQ(h.Run().Succeeded, 2);
  auto got = h.receiver.Requests();
  ASSERT_EQ(got.size(), 2u);
  // Each webhook has its own secret, so the expected signature depends on the path that was
  // called.
  std::map<std::string, std::string> secretOf = {{"/all", all.Secret}, {"/posts", posts.Secret}};
  std::set<std::string> paths, deliveryIDs;
  for (const auto& r : got) {
    paths.insert(r.Path);
    deliveryIDs.insert(r.Header.Get("X-Kestrune-Delivery"));
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.Header.Get("User-Agent"), "Kestrune-Webhooks/1");
    EXPECT_EQ(r.Header.Get("X-Kestrune-Event"), "entry.updated");
    const std::string ts = r.Header.Get("X-Kestrune-Timestamp");
    EXPECT_EQ(ts, std::to_string(h.clock->Now().Unix()));
    // The signed text is the timestamp, a dot and the raw body, which ties the body to the time it
    // was sent.
    EXPECT_EQ(r.Header.Get("X-Kestrune-Signature"), "sha256=" + hmacHex(secretOf[r.Path], ts + "." + r.Body));
    EXPECT_EQ(r.Body.find(' '), std::string::npos) << "compact JSON";
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/all", "/posts"}));
  EXPECT_EQ(deliveryIDs.size(), 2u);
  EXPECT_EQ(got[0].Body, got[1].Body) << "one payload per event";
  json::Value payload = json::Parse(got[0].Body);
  EXPECT_EQ(payload.Find("version")->AsNumber(), 1);
  EXPECT_EQ(payload.Find("event")->AsString(), "entry.updated");
  EXPECT_EQ(payload.Find("occurred_at")->AsString(), "2024-05-01T09:00:00Z");
  // The id was recorded as the text "7" but is sent as a number.
  EXPECT_EQ(json::Marshal(*payload.Find("object")), R"({"content_type":"post","id":7,"type":"entry"})");
  EXPECT_TRUE(h.logged.empty());

  // Nothing goes twice; the webhook notes the success.
  EXPECT_EQ(h.Run().Total(), 0);
  EXPECT_EQ(h.receiver.Requests().size(), 2u);
  webhook::Webhook stored = h.webhooks->Get(h.ctx, all.ID);
  EXPECT_EQ(stored.LastStatus, "succeeded");
  EXPECT_EQ(stored.ConsecutiveFailures, 0);

  // Redelivered: the same delivery and body go again.
  webhook::Delivery first = h.DeliveriesOf(all.ID).at(0);
  EXPECT_EQ(first.Status, "succeeded");
  // Redeliver keeps the id and payload, so the third request must equal the first one to this
  // webhook in both.
  h.byHand.Redeliver(h.ctx, all.ID, first.ID);
  webhook::Delivery reset = h.DeliveriesOf(all.ID).at(0);
  EXPECT_EQ(reset.Status, "pending");
  EXPECT_EQ(reset.Attempts, 0);
  EXPECT_FALSE(reset.DeliveredAt);
  EXPECT_EQ(h.Run().Succeeded, 1);
  got = h.receiver.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Header.Get("X-Kestrune-Delivery"), first.ID);
  EXPECT_EQ(got[2].Body, first.Payload);

  // Finished deliveries go 7 days after queueing, at the hourly prune.
  h.clock->Advance(std::chrono::hours(24 * 7 + 1));
  h.Run();
  EXPECT_TRUE(h.DeliveriesOf(all.ID).empty());
  EXPECT_TRUE(h.DeliveriesOf(posts.ID).empty());
}

// Six attempts in all: one at once and five after waits of 1, 5, 30, 120 and 360 minutes, each
// counted from the attempt before.
TEST(WebhookDeliveries, FailuresAreRetriedOnTheScheduleThenGivenUp) {
  Hooks h;
  h.receiver.Answer({500, 500, 500, 500, 500, 500});
  webhook::Webhook w = h.Hook("/flaky", {"article.created"});
  h.RecordContent("article.create", "article", "5", {{"lang", json::Value("fi")}});
  EXPECT_EQ(h.Run().Failed, 1);

  for (auto wait : {std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(30),
                    std::chrono::minutes(120), std::chrono::minutes(360)}) {
    // Stops one second short of the due time and then steps onto it, which pins both sides of the
    // limit for each wait.
    h.clock->Advance(wait - std::chrono::seconds(1));
    EXPECT_EQ(h.Run().Total(), 0) << "not due a second early";
    h.clock->Advance(std::chrono::seconds(1));
    EXPECT_EQ(h.Run().Failed, 1);
  }
  EXPECT_EQ(h.receiver.Requests().size(), 6u);
  webhook::Delivery d = h.DeliveriesOf(w.ID).at(0);
  EXPECT_EQ(d.Status, "failed");
  EXPECT_EQ(d.Attempts, 6);
  EXPECT_EQ(d.LastError, "HTTP 500");
  EXPECT_EQ(d.ResponseStatus, 500);
  webhook::Webhook stored = h.webhooks->Get(h.ctx, w.ID);
  // Six failed attempts count as one failure, since the webhook's counter moves only when a
  // delivery is given up.
  EXPECT_EQ(stored.ConsecutiveFailures, 1);
  EXPECT_EQ(stored.LastStatus, "failed");
  EXPECT_TRUE(stored.Enabled);
  EXPECT_EQ(json::Marshal(*json::Parse(d.Payload).Find("object")),
            R"({"content_type":"article","id":5,"lang":"fi","type":"article"})");

  // Twice the longest wait, so a seventh attempt would have shown up by now.
  h.clock->Advance(std::chrono::hours(12));
  EXPECT_EQ(h.Run().Total(), 0) << "given up";
}

// Five deliveries go through the schedule side by side and are all given up in the last run; the
// fifth loss switches the webhook off.
TEST(WebhookDeliveries, FiveDeliveriesFailedForGoodSwitchTheWebhookOff) {
  Hooks h;
  // Exactly enough failures for 5 deliveries of 6 attempts each. The ping sent later finds the
  // list used up and succeeds.
  h.receiver.Answer(std::vector<int>(30, 503));
  webhook::Webhook w = h.Hook("/down", {"article.created"});
  for (int i = 1; i <= 5; i++) h.RecordContent("article.create", "article", std::to_string(i));
  EXPECT_EQ(h.Run().Failed, 5);
  for (auto wait : {std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(30),
                    std::chrono::minutes(120), std::chrono::minutes(360)}) {
    h.clock->Advance(wait);
    EXPECT_EQ(h.Run().Failed, 5);
  }
  webhook::Webhook off = h.webhooks->Get(h.ctx, w.ID);
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.DisabledReason, "failures");
  EXPECT_EQ(off.ConsecutiveFailures, 5);

  auto events = h.Events();
  auto disabled =
      std::find_if(events.begin(), events.end(), [](const audit::Event& e) { return e.Action == "webhook.disable"; });
  ASSERT_NE(disabled, events.end());
  // One event for the whole run: the first four losses only raise the count.
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(), [](const audit::Event& e) { return e.Action == "webhook.disable"; }),
      1);
  EXPECT_EQ(disabled->Category, "webhooks");
  // The job acts without a user or a request, hence the system actor and no IP address.
  EXPECT_EQ(disabled->Actor, (audit::Actor{"system", std::nullopt, "System"}));
  EXPECT_EQ(disabled->Source, "system");
  EXPECT_FALSE(disabled->IP);
  EXPECT_EQ(disabled->Target, audit::NewTarget("webhook", std::to_string(w.ID), w.Name));
  EXPECT_EQ(json::Marshal(json::Value(disabled->Params)), R"({"consecutive_failures":5})");

  // Off: nothing new is queued, a ping waits until it is on again.
  h.RecordContent("article.create", "article", "9");
  std::string ping = h.byHand.Ping(h.ctx, w.ID);
  EXPECT_EQ(h.Run().Total(), 0);
  h.manage.Update(h.ctx, w.ID, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(h.webhooks->Get(h.ctx, w.ID).ConsecutiveFailures, 0);
  // Exactly one success: the ping, and nothing for article 9.
  EXPECT_EQ(h.Run().Succeeded, 1);
  auto got = h.receiver.Requests();
  EXPECT_EQ(got.back().Header.Get("X-Kestrune-Delivery"), ping);
  EXPECT_EQ(got.back().Header.Get("X-Kestrune-Event"), "ping");
  EXPECT_EQ(json::Marshal(*json::Parse(got.back().Body).Find("object")),
            R"({"id":)" + std::to_string(w.ID) + R"(,"type":"webhook"})");
}

// Uses a second job on the same stores whose sender refuses private addresses, while the fixture's
// own settings still allow them.
TEST(WebhookDeliveries, APrivateTargetIsRefusedWhenPrivateNetworksAreNot) {
  Hooks h;
  DeliverWebhooksUseCase guarded{h.deps, webhooks::NewHTTPSender(/*allowPrivate=*/false)};
  // Stored as a host name that resolves to loopback, which creation lets
  // through: only the dialled address tells.
  webhook::Webhook w = h.Hook("/private", {"article.created"});
  w.URL = "http://localhost:" + std::to_string(h.receiver.Port()) + "/private";
  // Written straight to the store, past the checks in Update.
  h.webhooks->Update(h.ctx, w);
  h.RecordContent("article.create", "article", "1");
  EXPECT_EQ(guarded.Tick(context::Background(), h.clock->Now()).Failed, 1);
  EXPECT_TRUE(h.receiver.Requests().empty());
  webhook::Delivery d = h.DeliveriesOf(w.ID).at(0);
  EXPECT_EQ(d.LastError, "blocked address");
  // The sender threw before there was any response, so the status stays 0. The refusal is treated
  // like other failures, and the delivery remains pending for a retry.
  EXPECT_EQ(d.ResponseStatus, 0);
  EXPECT_EQ(d.Status, "pending");
}

// A 301 lies outside 200 to 299, so it counts as a failed attempt. The second receiver is there to
// prove that the sender did not go on to the new address.
TEST(WebhookDeliveries, ARedirectIsAFailureAndIsNotFollowed) {
  Hooks h;
  Receiver elsewhere;
  h.receiver.Answer({301});
  h.receiver.RedirectTo(elsewhere.URL());
  webhook::Webhook w = h.Hook("/moved", {"article.created"});
  h.RecordContent("article.create", "article", "1");
  EXPECT_EQ(h.Run().Failed, 1);
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(h.DeliveriesOf(w.ID).at(0).LastError, "HTTP 301");
}

// The server stops while the receiver is answering: whatever it answered,
// the delivery is left as it was, to go again after the next start.
TEST(WebhookDeliveries, AStopDuringTheSendLeavesTheDeliveryAsItWas) {
  Hooks h;
  webhook::Webhook w = h.Hook("/slow", {"article.created"});
  h.RecordContent("article.create", "article", "1");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancels while the request is being answered, so the context is done when Send returns. The
  // copy under a new name is needed because C++17 does not let a lambda capture a structured
  // binding directly.
  h.receiver.OnRequest([stop = cancel] { stop(); });
  h.deliver.Tick(ctx, h.clock->Now());
  // The request did go out, yet no attempt is counted: the check after Send comes before any
  // bookkeeping, so neither the delivery nor the webhook changes.
  EXPECT_EQ(h.receiver.Requests().size(), 1u);
  webhook::Delivery d = h.DeliveriesOf(w.ID).at(0);
  EXPECT_EQ(d.Status, "pending");
  EXPECT_EQ(d.Attempts, 0);
  EXPECT_EQ(d.LastError, "");
  EXPECT_FALSE(h.webhooks->Get(h.ctx, w.ID).LastDeliveryAt);
}

// Only the first answer is a failure, which leaves a pending delivery that was first signed with
// the old secret. The retry a minute later must be signed with the new one, as the headers are
// built anew at each attempt.
TEST(WebhookDeliveries, ARotatedSecretSignsTheNextAttemptOfAnOldDelivery) {
  Hooks h;
  h.receiver.Answer({500});
  webhook::Webhook w = h.Hook("/rotate", {"article.created"});
  h.RecordContent("article.create", "article", "1");
  h.Run();
  webhook::Webhook rotated = h.manage.RotateSecret(h.ctx, w.ID);
  EXPECT_NE(rotated.Secret, w.Secret);
  h.clock->Advance(std::chrono::minutes(1));
  EXPECT_EQ(h.Run().Succeeded, 1);
  auto r = h.receiver.Requests().back();
  EXPECT_EQ(r.Header.Get("X-Kestrune-Signature"),
            "sha256=" + hmacHex(rotated.Secret, r.Header.Get("X-Kestrune-Timestamp") + "." + r.Body));
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
