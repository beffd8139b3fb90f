// A production server over loopback refuses requests that would make it hold
// too much (huge request lines, header blocks, JSON bodies) with the fitting
// status, closes only the refused connection and keeps serving everyone else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "testsupport/http_client.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
using testsupport::Process;
using testsupport::ProcessOptions;

struct ProductionServer {
  testsupport::TempDir dir;
  std::unique_ptr<Process> proc;
  int port = 0;

  ProductionServer() {
    auto env = testsupport::ServerEnv(dir.path(), "production");
    ProcessOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.timeout = std::chrono::seconds(120);
    proc = std::make_unique<Process>(KESTRUNE_BINARY, o);
    port = testsupport::ListeningPort(*proc);
  }

  // Sends raw bytes on a fresh connection and gives what came back before
  // the server closed it.
  std::string Exchange(const std::string& request) const {
    httptest::Conn c(port);
    (void)c.Send(request);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(RequestLimits, OversizedRequestsGetTheirStatusAndTheServerKeepsServing) {
  ProductionServer s;
  ASSERT_NE(s.port, 0) << s.proc->Stderr();
  std::string many_lines;
  for (int i = 0; many_lines.size() < 100000; ++i)
    many_lines += "X-H" + std::to_string(i) + ": " + std::string(90, 'h') + "\r\n";
  std::string big_json =
      R"({"username":"owner","password":")" + std::string(2 << 20, 'p') + R"(","email":"o@example.com"})";
  struct Case {
    std::string name, request, status;
  };
  std::vector<Case> cases = {
      {"100 KB header line", "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1 MB request line", "GET /" + std::string(1000000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"100 KB of header lines", "GET /healthz HTTP/1.1\r\nHost: h\r\n" + many_lines + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"2 MiB JSON body",
       "POST /v1/auth/register HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(big_json.size()) + "\r\n\r\n" + big_json,
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine(s.Exchange(c.request)), c.status) << c.name;
    auto health = httptest::Do(s.port, "GET", "/healthz");
    EXPECT_EQ(health.Status, 200) << "after " << c.name;
    EXPECT_EQ(health.Body, "ok") << "after " << c.name;
  }
  // Nothing was registered by the refused body.
  EXPECT_EQ(httptest::Do(s.port, "GET", "/v1/auth/registration").Body, R"({"open":true})");
  s.proc->Signal(SIGTERM);
  auto result = s.proc->Wait();
  EXPECT_EQ(result.status, 0) << result.err;
}

// Requests that declare large bodies and send little of them, and
// connections that send nothing, leave the server answering everyone else:
// the refusals go out before the bodies arrive and the rest is served
// beside thousands of silent connections. (Their memory and timings are
// measured by bench/http.)
TEST(RequestLimits, HeldRequestsAndSilentConnectionsLeaveTheServerAnswering) {
  ProductionServer s;
  ASSERT_NE(s.port, 0) << s.proc->Stderr();
  const std::string declared =
      "POST /v1/auth/register HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: 31457280\r\n\r\n" +
      std::string(1024, 'x');
  std::vector<std::unique_ptr<httptest::Conn>> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(std::make_unique<httptest::Conn>(s.port));
    ASSERT_TRUE(held.back()->Send(declared));
  }
  auto health = httptest::Do(s.port, "GET", "/healthz");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "ok");
  for (auto& c : held) {
    auto answer = c->Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Status, 413);
    EXPECT_EQ(answer->Header.Get("Connection"), "close");
  }
  held.clear();

  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ASSERT_GE(rl.rlim_cur, 5200u) << "too few descriptors for 5,000 connections";
  std::vector<std::unique_ptr<httptest::Conn>> silent;
  for (int i = 0; i < 5000; ++i) silent.push_back(std::make_unique<httptest::Conn>(s.port));
  health = httptest::Do(s.port, "GET", "/healthz");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "ok");
  // The silent ones are still there to be served.
  ASSERT_TRUE(silent.front()->Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = silent.front()->Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Body, "ok");
  silent.clear();

  s.proc->Signal(SIGTERM);
  auto result = s.proc->Wait();
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace kestrune
