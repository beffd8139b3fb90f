#include "api/middleware/audit.h"

#include <gtest/gtest.h>

#include "api/middleware/auth.h"
#include "api/middleware/testsupport/accounts.h"
#include "internal/domain/audit/audit.h"
#include "testsupport/http_client.h"

namespace kestrune::api::middleware {
namespace {

namespace httptest = platform::http::testing;
namespace authtoken = pkg::authtoken;
namespace audit = domain::audit;
using testsupport::Accounts;

std::string describe(const audit::Origin& o) {
  return o.Actor.Type + "|" + (o.Actor.ID ? std::to_string(*o.Actor.ID) : "-") + "|" + o.Actor.Name + "|" + o.Source +
         "|" + o.IP;
}

TEST(AuditContext, Origin) {
  Accounts a;
  auto u = a.users->GetUser(platform::context::Background(), 3);
  // The padding shows that the recorded name is trimmed; user 1 has no display name and is
  // recorded as "ada".
  u.DisplayName = "  Cy Young ";
  a.users->Put(u);
  // Both servers write here through a reference, so it is declared before them and outlives them.
  audit::Origin seen;
  http::Handler capture = [&](http::ResponseWriter&, http::Request& r) { seen = audit::OriginOf(r.Context()); };
  auto chain = [&](std::vector<std::string> proxies) {
    // The order matters: the token verifier and the key check run first and leave the claims and
    // the key id on the request, from which AuditContext picks the actor. Placed outside them, it
    // would find neither.
    return authtoken::Verifier(a.auth)(APIKeyAuth(a.keys, nullptr)(AuditContext(a.users, proxies)(capture)));
  };
  httptest::TestServer trusting(chain({"10.0.0.5", "127.0.0.1"}));
  httptest::TestServer untrusting(chain({"10.0.0.5"}));

  // Three tokens that must not name a user: a version that differs from the stored one, a user id
  // that does not exist, and an expiry one second after the Unix epoch.
  std::string stale = "Cookie: jwt=" + a.auth->Encode(authtoken::Claims{{"user_id", 3}, {"token_version", 9}}) + "\r\n";
  std::string unknown = "Cookie: jwt=" + a.auth->Encode(authtoken::Claims{{"user_id", 77}}) + "\r\n";
  std::string expired =
      "Cookie: jwt=" + a.auth->Encode(authtoken::Claims{{"user_id", 3}, {"token_version", 0}, {"exp", 1}}) + "\r\n";
  struct Case {
    std::string name;
    httptest::TestServer& server;
    std::string headers;
    std::string want;
  };
  std::vector<Case> cases = {
      {"key, whoever owns it", untrusting, Accounts::Bearer("ktrn_ada"), "api_key|21|deploy|api_key|127.0.0.1"},
      {"user with display name", untrusting, a.Cookie(3), "user|3|Cy Young|web|127.0.0.1"},
      {"user without display name", untrusting, a.Cookie(1), "user|1|ada|web|127.0.0.1"},
      {"stale token", untrusting, stale, "anonymous|-||web|127.0.0.1"},
      {"expired cookie", untrusting, expired, "anonymous|-||web|127.0.0.1"},
      {"unknown user", untrusting, unknown, "anonymous|-||web|127.0.0.1"},
      {"nobody", untrusting, "", "anonymous|-||web|127.0.0.1"},
      {"X-Real-IP from an untrusted peer", untrusting, "X-Real-IP: 203.0.113.9\r\n", "anonymous|-||web|127.0.0.1"},
      {"X-Real-IP from a trusted proxy", trusting, "X-Real-IP: 203.0.113.9\r\n", "anonymous|-||web|203.0.113.9"},
      {"empty X-Real-IP", trusting, "X-Real-IP: \r\n", "anonymous|-||web|127.0.0.1"},
      // Taken as sent, but stored as text every database keeps.
      {"X-Real-IP with a Latin-1 byte", trusting, "X-Real-IP: 203.0.113.9\xe9\r\n",
       "anonymous|-||web|203.0.113.9\xEF\xBF\xBD"},
      {"X-Forwarded-For is never read", trusting, "X-Forwarded-For: 203.0.113.9\r\n", "anonymous|-||web|127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::Do(c.server.Port(), "GET", "/", c.headers);
    EXPECT_EQ(describe(seen), c.want);
  }

  std::string ada = a.Cookie(1);
  // From here the lookup fails for a cookie that gave "user|1|ada" above. auditActor catches the
  // exception and falls back to anonymous, and the handler still runs, hence the 200.
  a.users->Fail(platform::errors::New("database gone"));
  auto resp = httptest::Do(untrusting.Port(), "GET", "/", ada);
  EXPECT_EQ(resp.Status, 200) << "never refuses";
  EXPECT_EQ(describe(seen), "anonymous|-||web|127.0.0.1");
}

TEST(AuditContext, UserAgent) {
  Accounts a;
  std::string seen;
  http::Handler capture = [&](http::ResponseWriter&, http::Request& r) {
    seen = audit::OriginOf(r.Context()).UserAgent;
  };
  httptest::TestServer server(AuditContext(a.users, {})(capture));
  std::string accented;
  // Each é takes two bytes, so 300 of them are 600 bytes. The cut counts characters: 255 remain,
  // which is the 510 bytes expected below, and no character is split.
  for (int i = 0; i < 300; i++) accented += "\xC3\xA9";  // é
  struct Case {
    std::string sent;
    std::string want;
  };
  // Each invalid byte becomes its own U+FFFD, three bytes long. The x after \xFE is not a hex
  // digit, so it ends the escape and stands as a letter.
  std::vector<Case> cases = {
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(255, 'b'), std::string(255, 'b')},
      {accented, accented.substr(0, 510)},
      {"agent\xFF\xFEx", "agent\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The empty row sends no User-Agent header at all, so it covers the absent one.
    httptest::Do(server.Port(), "GET", "/", c.sent.empty() ? "" : "User-Agent: " + c.sent + "\r\n");
    EXPECT_EQ(seen, c.want) << c.sent.substr(0, 20);
  }
}

TEST(TrustedProxyRealIP, RewritesThePeerAddress) {
  struct Case {
    std::string peer;
    std::string realIP;
    std::vector<std::string> proxies;
    std::string want;
  };
  // An address with a colon gets brackets so that the port stays separable: 2001:db8::1 becomes
  // [2001:db8::1]:41234. A peer without a port is replaced by the bare client text. The last row
  // shows that the header is not checked for being an address.
  std::vector<Case> cases = {
      {"10.0.0.5:41234", "203.0.113.9", {"10.0.0.5"}, "203.0.113.9:41234"},
      {"10.0.0.5:41234", "2001:db8::1", {"10.0.0.5"}, "[2001:db8::1]:41234"},
      {"10.0.0.6:41234", "203.0.113.9", {"10.0.0.5"}, "10.0.0.6:41234"},
      {"10.0.0.5:41234", "", {"10.0.0.5"}, "10.0.0.5:41234"},
      {"[::1]:41234", "203.0.113.9", {"::1"}, "203.0.113.9:41234"},
      {"[::1]:41234", "203.0.113.9", {"[::1]"}, "[::1]:41234"},  // compared as written, without brackets
      {"10.0.0.5", "203.0.113.9", {"10.0.0.5"}, "203.0.113.9"},  // no port part
      {"10.0.0.5:41234", "not an address", {"10.0.0.5"}, "not an address:41234"},
  };
  for (const auto& c : cases) {
    std::string seen;
    http::Handler capture = [&](http::ResponseWriter&, http::Request& r) { seen = r.RemoteAddr; };
    http::Request r;
    r.RemoteAddr = c.peer;
    if (!c.realIP.empty()) r.Header.Set("X-Real-IP", c.realIP);
    http::ResponseRecorder w;
    TrustedProxyRealIP(c.proxies)(capture)(w, r);
    EXPECT_EQ(seen, c.want) << c.peer << " " << c.realIP;
  }
}

TEST(TrustedProxyRealIP, LaterMiddlewareSeeTheClient) {
  std::string peer, recorded;
  http::Handler capture = [&](http::ResponseWriter&, http::Request& r) {
    peer = r.RemoteAddr;
    recorded = audit::OriginOf(r.Context()).IP;
  };
  Accounts a;
  // The rewrite has to be the outer of the two. AuditContext trusts no proxy here, so it ignores
  // the header and takes the host of the peer address, already rewritten and stripped of its
  // brackets.
  httptest::TestServer server(TrustedProxyRealIP({"127.0.0.1"})(AuditContext(a.users, {})(capture)));
  httptest::Do(server.Port(), "GET", "/", "X-Real-IP: 2001:db8::1\r\n");
  // The client's port differs from run to run, so just the part before it is compared.
  EXPECT_TRUE(peer.starts_with("[2001:db8::1]:")) << peer;
  // The audit origin reads the rewritten peer even without trusting anyone.
  EXPECT_EQ(recorded, "2001:db8::1");

  // A rewritten peer carries the header's bytes; the origin keeps them as
  // valid text.
  httptest::Do(server.Port(), "GET", "/", "X-Real-IP: caf\xe9\r\n");
  // The byte 0xE9 would open a three-byte UTF-8 sequence, but nothing follows it in the host, so
  // that one byte becomes U+FFFD.
  EXPECT_EQ(recorded, "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrune::api::middleware
