#include "api/middleware/ratelimit.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/middleware/audit.h"
#include "api/middleware/testsupport/accounts.h"
#include "api/pkg/authtoken/authtoken.h"
#include "api/pkg/response/guard.h"
#include "platform/sched/blocking.h"
#include "testsupport/http_client.h"

namespace kestrune::api::middleware {
namespace {

namespace httptest = platform::http::testing;
using namespace std::chrono_literals;
using testsupport::Accounts;

http::Handler ok = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); };

struct Expect {
  int status;
  std::string retryAfter;
};

void expect(const httptest::Response& resp, Expect e) {
  EXPECT_EQ(resp.Status, e.status);
  EXPECT_EQ(resp.Header.Get("Retry-After"), e.retryAfter);
  if (e.status == 429) {
    EXPECT_EQ(resp.Body, "Too many requests. Please try again later.\n");
    EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(RateLimit, FixedWindowFromTheFirstRequest) {
  auto clock = std::make_shared<platform::timeutil::FakeClock>(platform::timeutil::Time::FromUnix(1772359200));
  httptest::TestServer server(NewRateLimiter(5, 60s, clock)(ok));
  auto hit = [&] { return httptest::Do(server.Port(), "GET", "/"); };
  for (int i = 0; i < 5; i++) expect(hit(), {200, ""});
  expect(hit(), {429, "60"});  // the sixth in the same instant
  clock->Advance(30s);
  expect(hit(), {429, "30"});
  clock->Advance(29200ms);
  expect(hit(), {429, "1"});  // 0.8 s left counts as one
  clock->Advance(800ms);
  // Refused requests extended nothing: a new window opens 60 s after the first.
  for (int i = 0; i < 5; i++) expect(hit(), {200, ""});
  expect(hit(), {429, "60"});
}

// A request tried at once on the thread that read it, which then starts
// over on a worker, counts once.
TEST(RateLimit, ARequestThatStartsOverCountsOnce) {
  auto clock = std::make_shared<platform::timeutil::FakeClock>(platform::timeutil::Time::FromUnix(1772359200));
  http::Handler waits = [](http::ResponseWriter& w, http::Request&) {
    platform::sched::BeforeWait();
    (void)w.Write("ok");
  };
  http::ServerOptions opt;
  opt.Attempt = [](const http::Request&) { return true; };
  httptest::TestServer server(NewRateLimiter(2, 60s, clock)(waits), opt);
  for (int i = 0; i < 2; i++) expect(httptest::Do(server.Port(), "GET", "/"), {200, ""});
  expect(httptest::Do(server.Port(), "GET", "/"), {429, "60"});
}

// As a router family chains them, its guard outside the limiter: the
// unwinding passes the guard unanswered, and the limiter still takes the
// first try back.
TEST(RateLimit, ARequestThatStartsOverBehindTheFamilyGuardCountsOnce) {
  auto clock = std::make_shared<platform::timeutil::FakeClock>(platform::timeutil::Time::FromUnix(1772359200));
  http::Handler waits = [](http::ResponseWriter& w, http::Request&) {
    platform::sched::BeforeWait();
    (void)w.Write("ok");
  };
  static const std::vector<pkg::response::ErrorAnswer> noRows;
  http::ServerOptions opt;
  opt.Attempt = [](const http::Request&) { return true; };
  httptest::TestServer server(pkg::response::Guard(pkg::response::Table(noRows))(NewRateLimiter(2, 60s, clock)(waits)),
                              opt);
  for (int i = 0; i < 2; i++) {
    auto resp = httptest::Do(server.Port(), "GET", "/");
    expect(resp, {200, ""});
    EXPECT_EQ(resp.Body, "ok");
  }
  expect(httptest::Do(server.Port(), "GET", "/"), {429, "60"});
}

TEST(RateLimit, KeysCountApart) {
  auto clock = std::make_shared<platform::timeutil::FakeClock>(platform::timeutil::Time::FromUnix(1772359200));
  // Behind the trusted proxy the client address is the key.
  httptest::TestServer server(TrustedProxyRealIP({"127.0.0.1"})(NewRateLimiter(2, 60s, clock)(ok)));
  auto from = [&](std::string ip) {
    return httptest::Do(server.Port(), "GET", "/", ip.empty() ? "" : "X-Real-IP: " + ip + "\r\n");
  };
  expect(from("203.0.113.9"), {200, ""});
  expect(from("203.0.113.9"), {200, ""});
  expect(from("203.0.113.9"), {429, "60"});
  expect(from("198.51.100.7"), {200, ""});
  expect(from(""), {200, ""});  // the proxy's own address
  expect(from("198.51.100.7"), {200, ""});
  expect(from("198.51.100.7"), {429, "60"});

  // An untrusted peer cannot pick its key.
  httptest::TestServer untrusted(TrustedProxyRealIP({"10.0.0.5"})(NewRateLimiter(2, 60s, clock)(ok)));
  auto spoof = [&](std::string ip) { return httptest::Do(untrusted.Port(), "GET", "/", "X-Real-IP: " + ip + "\r\n"); };
  expect(spoof("203.0.113.1"), {200, ""});
  expect(spoof("203.0.113.2"), {200, ""});
  expect(spoof("203.0.113.3"), {429, "60"});
}

TEST(RateLimit, PerUser) {
  Accounts a;
  httptest::TestServer server(pkg::authtoken::Verifier(a.auth)(NewUserRateLimiter(1, 15min, a.clock)(ok)));
  auto as = [&](std::string headers) { return httptest::Do(server.Port(), "GET", "/", headers); };
  std::string ada = a.Cookie(1), cy = a.Cookie(3);
  expect(as(ada), {200, ""});
  expect(as(ada), {429, "900"});
  expect(as(cy), {200, ""});
  // Requests without a signed-in user share the key "0".
  expect(as(""), {200, ""});
  expect(as("Cookie: jwt=broken\r\n"), {429, "900"});
}

// A handler that answers with the status of the request's path and, for
// "/wait/...", holds until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(RateLimit, SuccessSlot) {
  Accounts a;
  http::Handler answer = [](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/throw") throw platform::errors::New("handler failed");
    w.WriteHeader(std::stoi(r.Path.substr(1)));
  };
  httptest::TestServer server(pkg::authtoken::Verifier(a.auth)(NewUserSuccessLimiterAt(15min, a.clock)(answer)));
  std::string ada = a.Cookie(1);
  auto get = [&](std::string path) { return httptest::Do(server.Port(), "GET", path, ada); };
  expect(get("/409"), {409, ""});
  expect(get("/500"), {500, ""});
  expect(get("/throw"), {500, ""});
  expect(get("/201"), {201, ""});  // failures gave the slot back
  expect(get("/201"), {429, "900"});
  a.clock->Advance(14min + 59s + 1ms);
  expect(get("/201"), {429, "1"});
  a.clock->Advance(999ms);
  expect(get("/200"), {200, ""});
  // Another user has a slot of its own.
  expect(httptest::Do(server.Port(), "GET", "/201", a.Cookie(3)), {201, ""});
}

TEST(RateLimit, SuccessSlotIsHeldWhileTheRequestRuns) {
  Accounts a;
  auto gate = std::make_shared<Gate>();
  http::Handler answer = [gate](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/slow-500") {
      gate->entered.set_value();
      gate->released.wait();
      w.WriteHeader(500);
      return;
    }
    w.WriteHeader(201);
  };
  httptest::TestServer server(pkg::authtoken::Verifier(a.auth)(NewUserSuccessLimiterAt(15min, a.clock)(answer)));
  std::string ada = a.Cookie(1);
  auto slow = std::async(std::launch::async, [&] { return httptest::Do(server.Port(), "GET", "/slow-500", ada); });
  gate->entered.get_future().wait();
  expect(httptest::Do(server.Port(), "GET", "/fast", ada), {429, "900"});
  // The slow request's slot expires; a new one is claimed meanwhile and
  // survives the slow request's failure.
  a.clock->Advance(15min);
  expect(httptest::Do(server.Port(), "GET", "/fast", ada), {201, ""});
  gate->release.set_value();
  expect(slow.get(), {500, ""});
  expect(httptest::Do(server.Port(), "GET", "/fast", ada), {429, "900"});
}

}  // namespace
}  // namespace kestrune::api::middleware
