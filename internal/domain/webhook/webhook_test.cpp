#include "internal/domain/webhook/webhook.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrune::domain::webhook {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

errors::Error Caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

TEST(ValidateURLTest, Table) {
  struct Case {
    std::string url;
    errors::Error strict;   // private networks not allowed
    errors::Error lenient;  // private networks allowed
  };
  const errors::Error ok;
  std::string longURL = "https://example.com/" + std::string(2049 - 20, 'a');
  ASSERT_EQ(longURL.size(), 2049u);
  std::string atLimit = "https://example.com/" + std::string(2048 - 20, 'a');
  std::vector<Case> cases = {
      {"https://hooks.example.com:8443/in/path?x=1", ok, ok},
      {"http://example.com", ok, ok},
      {"HTTPS://Example.com/", ok, ok},  // the scheme is compared lower-cased
      {atLimit, ok, ok},
      {longURL, ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"ftp://example.com/file", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https://user:pass@example.com/", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https://@example.com/", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https:///path", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https:example.com", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"/relative/path", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"://example.com", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https://exa mple.com/", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https://example.com:80a/", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https://example.com/%zz", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https://example.com/\n", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"https://[::1/", ErrInvalidWebhookURL, ErrInvalidWebhookURL},
      {"http://localhost/hook", ErrPrivateWebhookURL, ok},
      {"http://localhost:8080/hook", ErrPrivateWebhookURL, ok},
      {"http://LocalHost/hook", ErrPrivateWebhookURL, ok},
      {"http://api.dev.localhost/hook", ErrPrivateWebhookURL, ok},
      {"http://127.0.0.1/", ErrPrivateWebhookURL, ok},
      {"http://10.1.2.3:9000/", ErrPrivateWebhookURL, ok},
      {"http://[::1]/", ErrPrivateWebhookURL, ok},
      {"http://[::1]:8080/", ErrPrivateWebhookURL, ok},
      {"http://[::ffff:192.168.1.1]/", ErrPrivateWebhookURL, ok},
      {"http://[fe80::1%25eth0]/", ErrPrivateWebhookURL, ok},
      {"http://100.64.0.1/", ErrPrivateWebhookURL, ok},
      {"http://169.254.169.254/latest", ErrPrivateWebhookURL, ok},
      {"http://100.128.0.1/", ok, ok},
      {"http://0.1.2.3/", ErrPrivateWebhookURL, ok},
      {"http://192.0.0.8/", ErrPrivateWebhookURL, ok},
      {"http://198.18.5.5/", ErrPrivateWebhookURL, ok},
      {"http://240.1.1.1/", ErrPrivateWebhookURL, ok},
      {"http://[64:ff9b::a00:5]/", ErrPrivateWebhookURL, ok},
      {"http://[64:ff9b:1::808:808]/", ErrPrivateWebhookURL, ok},
      {"http://[2002:c0a8:101::1]:8080/", ErrPrivateWebhookURL, ok},
      {"http://[::10.0.0.5]/", ErrPrivateWebhookURL, ok},
      {"http://[fec0::1]/", ErrPrivateWebhookURL, ok},
      {"http://[::ffff:0:127.0.0.1]/", ErrPrivateWebhookURL, ok},
      {"http://[2001:0:4136:e378:8000:63bf:80ff:fffe]/", ErrPrivateWebhookURL, ok},
      {"http://[2001:db8::1]:8443/", ErrPrivateWebhookURL, ok},
      {"http://[100::1]/", ErrPrivateWebhookURL, ok},
      {"http://[::ffff:0:8.8.8.8]/", ok, ok},
      {"http://[2001:0:4136:e378:8000:63bf:f7f7:f7f7]/", ok, ok},
      {"http://[64:ff9b::808:808]/", ok, ok},
      {"http://8.8.8.8/", ok, ok},
      {"https://notlocalhost.example/", ok, ok},
      {"https://localhost.example.com/", ok, ok},
  };
  for (const auto& c : cases) {
    auto strict = Caught([&] { ValidateURL(c.url, false); });
    EXPECT_TRUE(strict == c.strict) << c.url << ": got \"" << strict.Text() << "\"";
    auto lenient = Caught([&] { ValidateURL(c.url, true); });
    EXPECT_TRUE(lenient == c.lenient) << c.url << " (private allowed): got \"" << lenient.Text() << "\"";
  }
}

TEST(IsBlockedAddressTest, Table) {
  struct Case {
    std::string ip;
    bool blocked;
  };
  std::vector<Case> cases = {
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"0.0.0.0", true},
      {"ff02::1", true},
      {"ff01::1", true},
      {"ff0e::1", true},
      {"8.8.8.8", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      // Site-local (fec0::/10), the documentation prefix and discard-only.
      {"fec0::1", true},
      {"feff:ffff::1", true},
      {"2001:db8::1", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"100::1", true},
      {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::1", false},  // outside /64
      {"1::1", false},
      {"2001:4860:4860::8888", false},
      // IPv4-mapped IPv6 addresses are judged by their IPv4 form.
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:7f00:1", true},
      // The rest of 0.0.0.0/8 and the special-purpose IPv4 ranges.
      {"0.1.2.3", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"192.0.0.1", true},
      {"192.0.0.170", true},
      {"192.0.1.1", false},
      {"191.255.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.1", false},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"239.255.255.255", true},
      {"223.255.255.255", false},
      // Forms that carry an IPv4 address are judged by it: NAT64 with the
      // well-known prefix, 6to4 and IPv4-compatible.
      {"64:ff9b::a00:5", true},
      {"64:ff9b::10.0.0.5", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::c0a8:101", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:0:0:0:1:808:808", false},  // outside /96: an ordinary global address
      {"2002:a00:5::1", true},
      {"2002:7f00:1::", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:808:808::1", false},
      {"::10.0.0.5", true},
      {"::127.0.0.1", true},
      {"::a9fe:a9fe", true},
      {"::8.8.8.8", false},
      {"::ffff:198.18.0.1", true},
      {"::ffff:240.0.0.1", true},
      // IPv4-translated (::ffff:0:0:0/96) and Teredo (2001::/32, the
      // client's address inverted in the last 32 bits); the Teredo server's
      // address in bits 32 to 63 plays no part.
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:7f00:1", true},
      {"::ffff:0:10.0.0.5", true},
      {"::ffff:0:0.0.0.0", true},
      {"::ffff:0:8.8.8.8", false},
      {"::ffff:1:8.8.8.8", false},                      // not a translated form
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},   // 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},   // 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:3f57:fefe", true},   // 192.168.1.1
      {"2001:0:4136:e378:8000:63bf:5601:5601", true},   // 169.254.169.254
      {"2001:0:4136:e378::", true},                     // 255.255.255.255
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // 8.8.8.8
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", false},      // a private server, a public client
      {"2001:1::80ff:fffe", false},                     // outside 2001::/32
      // Local-use NAT64 leaves the place of the IPv4 address to the site,
      // so the whole prefix is refused.
      {"64:ff9b:1::808:808", true},
      {"64:ff9b:1:ffff::1", true},
      {"64:ff9b:2::1", false},
      // Not addresses at all.
      {"", false},
      {"localhost", false},
      {"127.1", false},
      {"1.2.3.4.5", false},
      {"::ffff:1.2.3.4%", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlockedAddress(c.ip), c.blocked) << c.ip;
}

Webhook Sample() {
  Webhook w;
  w.Name = "Site rebuild";
  w.URL = "https://example.com/hook";
  w.Events = {"article.created", "entry.created"};
  w.Enabled = true;
  w.Secret = std::string(SecretPrefix) + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return w;
}

TEST(WebhookTest, Validate) {
  struct Case {
    std::string name;
    std::function<void(Webhook&)> change;
    bool ok;
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";
  std::vector<Case> cases = {
      {"valid", [](Webhook&) {}, true},
      {"100 characters, blanks around", [&](Webhook& w) { w.Name = "  " + hundred + " "; }, true},
      {"101 characters", [&](Webhook& w) { w.Name = hundred + "x"; }, false},
      {"blank name", [](Webhook& w) { w.Name = " \t"; }, false},
      {"no events", [](Webhook& w) { w.Events.clear(); }, false},
      {"event twice",
       [](Webhook& w) {
         w.Events = {"article.created", "article.created"};
       },
       false},
      {"unknown event",
       [](Webhook& w) {
         w.Events = {"article.created", "article.renamed"};
       },
       false},
      {"ping is not subscribable", [](Webhook& w) { w.Events = {"ping"}; }, false},
      {"every event", [](Webhook& w) { w.Events = KnownEvents(); }, true},
  };
  for (const auto& c : cases) {
    Webhook w = Sample();
    c.change(w);
    auto err = Caught([&] { w.Validate(); });
    if (c.ok) {
      EXPECT_FALSE(err) << c.name;
    } else {
      EXPECT_TRUE(err == ErrInvalidWebhook) << c.name;
    }
  }
}

TEST(WebhookTest, Receives) {
  Webhook w = Sample();
  w.ContentTypes = {"page"};
  EXPECT_FALSE(w.Receives("article.created", "article"));
  EXPECT_TRUE(w.Receives("entry.created", "page"));
  EXPECT_FALSE(w.Receives("entry.updated", "page"));
  w.ContentTypes.clear();
  EXPECT_TRUE(w.Receives("article.created", "article"));
  EXPECT_TRUE(w.Receives("entry.created", ""));
  w.Enabled = false;
  EXPECT_FALSE(w.Receives("article.created", "article"));
}

TEST(WebhookTest, SecretHint) {
  Webhook w = Sample();
  ASSERT_EQ(w.Secret.size(), 32u);
  EXPECT_EQ(w.SecretHint(), std::string(SecretPrefix) + "\xE2\x80\xA6" + "WXYZ");
  w.Secret = "abcd";
  EXPECT_EQ(w.SecretHint(), std::string(SecretPrefix) + "\xE2\x80\xA6");
  w.Secret = "";
  EXPECT_EQ(w.SecretHint(), std::string(SecretPrefix) + "\xE2\x80\xA6");
  EXPECT_EQ(SecretPrefix.size(), 6u);
  EXPECT_EQ(SecretPrefix.back(), '_');
}

TEST(WebhookTest, NewSecret) {
  std::string a = NewSecret(), b = NewSecret();
  EXPECT_EQ(a.size(), 26u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << a;
}

TEST(WebhookTest, EnableAndFailureCount) {
  Time now = Time::FromCivil(2024, 5, 20, 12);
  Webhook w = Sample();
  // Five finally failed deliveries in a row switch it off; a success resets.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.RecordFailure(now));
  w.RecordSuccess(now);
  EXPECT_EQ(w.ConsecutiveFailures, 0);
  EXPECT_EQ(w.LastStatus, "succeeded");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.RecordFailure(now));
  EXPECT_TRUE(w.Enabled);
  EXPECT_TRUE(w.RecordFailure(now.Add(1s)));
  EXPECT_FALSE(w.Enabled);
  EXPECT_EQ(w.DisabledReason, "failures");
  EXPECT_EQ(w.LastStatus, "failed");
  EXPECT_EQ(w.LastDeliveryAt, now.Add(1s));
  // A success does not switch it back on.
  w.RecordSuccess(now);
  EXPECT_FALSE(w.Enabled);

  w.SetEnabled(true);
  EXPECT_TRUE(w.Enabled);
  EXPECT_EQ(w.DisabledReason, "");
  EXPECT_EQ(w.ConsecutiveFailures, 0);
  w.ConsecutiveFailures = 3;
  w.SetEnabled(true);  // no change when equal
  EXPECT_EQ(w.ConsecutiveFailures, 3);
  w.SetEnabled(false);
  EXPECT_EQ(w.DisabledReason, "manual");
  EXPECT_EQ(w.ConsecutiveFailures, 3);
}

TEST(DeliveryTest, RetrySchedule) {
  Time t0 = Time::FromCivil(2024, 5, 20, 12);
  Delivery d = NewDelivery("id-1", 3, "event-1", "article.created", "{}", t0);
  EXPECT_EQ(d.Status, "pending");
  EXPECT_EQ(d.Attempts, 0);
  EXPECT_EQ(d.NextAttemptAt, t0);
  EXPECT_EQ(d.CreatedAt, t0);
  std::vector<timeutil::Duration> waits = {1min, 5min, 30min, 2h, 6h};
  Time now = t0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_FALSE(d.Fail(now, 500, "HTTP 500")) << attempt;
    EXPECT_EQ(d.Attempts, attempt);
    EXPECT_EQ(d.Status, "pending");
    EXPECT_EQ(d.NextAttemptAt, now.Add(waits[attempt - 1])) << attempt;
    now = d.NextAttemptAt;
  }
  std::string longError;
  for (int i = 0; i < 300; ++i) longError += "\xC3\xA9";
  EXPECT_TRUE(d.Fail(now, 0, longError));
  EXPECT_EQ(d.Status, "failed");
  EXPECT_EQ(d.Attempts, 6);
  EXPECT_EQ(d.ResponseStatus, 0);
  EXPECT_EQ(d.LastError.size(), 510u);  // 255 two-byte characters

  d.Retry(now);
  EXPECT_EQ(d.Status, "pending");
  EXPECT_EQ(d.Attempts, 0);
  EXPECT_EQ(d.NextAttemptAt, now);
  EXPECT_TRUE(d.LastError.empty());

  d.Succeed(now.Add(1s), 204);
  EXPECT_EQ(d.Status, "succeeded");
  EXPECT_EQ(d.Attempts, 1);
  EXPECT_EQ(d.ResponseStatus, 204);
  EXPECT_EQ(d.DeliveredAt, now.Add(1s));
  d.Retry(now);
  EXPECT_EQ(d.DeliveredAt, std::nullopt);
  EXPECT_EQ(d.ResponseStatus, 0);

  RunResult r;
  r.Count(true);
  r.Count(false);
  r.Count(false);
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(r.Failed, 2);
  EXPECT_EQ(r.Total(), 3);
}

TEST(ObjectOfTest, Table) {
  struct Case {
    std::string type, id;
    json::Object params;
    std::optional<Object> want;
  };
  std::vector<Case> cases = {
      {"article", "9", {{"lang", "fr"}}, Object{"article", 9, "article", "fr"}},
      {"article", "9", {{"lang", 3}}, Object{"article", 9, "article", ""}},
      {"entry", "4", {{"content_type", "page"}}, Object{"entry", 4, "page", ""}},
      {"content_type", "2", {{"content_type", "page"}, {"lang", "en"}}, Object{"content_type", 2, "page", ""}},
      {"entry", "4294967295", {}, Object{"entry", 4294967295u, "", ""}},
      {"user", "5", {}, std::nullopt},
      {"article", "abc", {}, std::nullopt},
      {"article", "-1", {}, std::nullopt},
      {"article", "4294967296", {}, std::nullopt},
      {"article", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    audit::Event e = audit::NewEvent("x.y", audit::CategoryContent);
    e.Target = audit::NewTarget(c.type, c.id, "n");
    e.Params = c.params;
    std::optional<Object> got;
    auto err = Caught([&] { got = ObjectOf(e); });
    if (c.want) {
      EXPECT_FALSE(err) << c.type << " " << c.id;
      EXPECT_EQ(got, c.want) << c.type << " " << c.id;
    } else {
      EXPECT_TRUE(err == errNotContentObject) << c.type << " " << c.id;
    }
  }
}

TEST(EventByActionTest, Mapping) {
  const auto& m = EventByAction();
  EXPECT_EQ(m.size(), 11u);
  EXPECT_EQ(m.at("article.edit"), "article.updated");
  EXPECT_EQ(m.at("content_type.delete"), "content_type.deleted");
  EXPECT_FALSE(m.contains("article.restore"));
  for (const auto& [action, event] : m) {
    EXPECT_NE(std::find(KnownEvents().begin(), KnownEvents().end(), event), KnownEvents().end()) << event;
  }
}

TEST(SignTest, KnownValueAndSensitivity) {
  // Reference value from an independent HMAC-SHA256 implementation.
  EXPECT_EQ(Sign("kwsec_SECRET", 1700000000, R"({"version":1})"),
            "sha256=adcf34dbc9b5ce0e6c4e31e8594c2cfd0092d6e8c6200b43dd32f2dcfe6b5ed3");
  std::string a = Sign("key", 42, "body");
  EXPECT_EQ(a, Sign("key", 42, "body"));
  EXPECT_NE(a, Sign("key", 42, "bodz"));
  EXPECT_NE(a, Sign("key", 43, "body"));
  EXPECT_NE(a, Sign("kez", 42, "body"));
}

TEST(HeadersTest, ExactSet) {
  Delivery d = NewDelivery("8c0e7f52-1c55-4b8e-9d3c-3a8f8c0a1b2c", 1, "e", "article.published", R"({"a":1})",
                           Time::FromCivil(2024, 1, 1));
  Time now = Time::FromUnix(1716206400, 999000000);
  auto h = Headers("s3cret", now, d);
  EXPECT_EQ(h, (std::map<std::string, std::string>{
                   {"Content-Type", "application/json"},
                   {"User-Agent", "Kestrune-Webhooks/1"},
                   {"X-Kestrune-Event", "article.published"},
                   {"X-Kestrune-Delivery", "8c0e7f52-1c55-4b8e-9d3c-3a8f8c0a1b2c"},
                   {"X-Kestrune-Timestamp", "1716206400"},
                   {"X-Kestrune-Signature", Sign("s3cret", 1716206400, R"({"a":1})")},
               }));
}

TEST(PayloadTest, JSONForm) {
  auto p = NewPayload("id-1", "article.published", Time::FromUnix(1716206400, 750000000),
                      Object{"article", 9, "article", "en"});
  EXPECT_EQ(json::Marshal(p),
            R"({"version":1,"id":"id-1","event":"article.published","occurred_at":"2024-05-20T12:00:00Z",)"
            R"("object":{"type":"article","id":9,"content_type":"article","lang":"en"}})");
  auto ping = NewPayload("id-2", "ping", Time::FromUnix(1716206400), Object{"webhook", 3, "", ""});
  EXPECT_EQ(json::Marshal(ping), R"({"version":1,"id":"id-2","event":"ping","occurred_at":"2024-05-20T12:00:00Z",)"
                                 R"("object":{"type":"webhook","id":3}})");
}

}  // namespace
}  // namespace kestrune::domain::webhook
