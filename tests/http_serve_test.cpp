// The server as a process: it binds its port, answers the root routes, the
// API greeting, the documentation and the application, logs requests in
// development, and stops on a signal with status 0 (1 when it cannot bind).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testsupport/http_client.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace testing = platform::http::testing;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

// Start passes this as the timeout of each server process it creates.
constexpr std::chrono::seconds kLimit{60};

// A listening socket on a free port, held for as long as the test runs so
// nobody else can bind it.
class PortHolder {
 public:
  // Binding to port 0 makes the kernel pick a free port, so the number is known only after
  // getsockname reads it back. The socket takes the wildcard address and listens, so another
  // listener on the same port is refused with "address already in use".
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // In and out parameter: it must hold the buffer's size at the call, and getsockname then
    // overwrites addr with the address really bound.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port arrives in network byte order and must be converted before it is printed or
    // compared.
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() {
    // A failed socket call leaves -1 here, and there is then nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port is a string, not a number, so that a test can pass an invalid one such as "abc". With
// "0" the server chooses its own port, and the test learns it through ListeningPort.
Env ServerEnv(const testsupport::TempDir& dir, const std::string& port, const std::string& environment) {
  Env env = testsupport::ServerEnv(dir.path(), environment);
  env["PORT"] = port;
  return env;
}

// The process runs in the same temporary directory that its environment was built from, so dir
// must outlive the returned Process.
std::unique_ptr<Process> Start(const testsupport::TempDir& dir, const Env& env) {
  ProcessOptions o;
  o.env = env;
  o.cwd = dir.path();
  o.timeout = kLimit;
  return std::make_unique<Process>(KESTRUNE_BINARY, o);
}

// The messages of the process log without their date prefix.
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    // A last line without a newline is still taken: the end of the text stands in for the missing
    // newline.
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    // After the last line this reaches or passes err.size(), which ends the loop, so a trailing
    // newline adds no empty message. Empty input gives an empty vector, on which callers must not
    // use back().
    start = end + 1;
    // The prefix is taken to be 20 characters wide: a date of 10, a space, a time of 8 and another
    // space. A shorter line cannot carry it and is kept whole.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

// Matches a whole message, not a part of one, so extra text on the line makes the check fail.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ServeProcess, AnswersAndStopsOnSIGTERM) {
  testsupport::TempDir dir;
  auto proc = Start(dir, ServerEnv(dir, "0", "development"));
  // The real port is read from the running process. Zero means none was found, and the test stops
  // there because no request could be sent.
  const int port = testsupport::ListeningPort(*proc);
  ASSERT_NE(port, 0) << proc->Stderr();
  auto messages = Messages(proc->Stderr());
  // The public URL keeps port 8080 although the server listens on another one: it does not follow
  // the port that was bound.
  EXPECT_TRUE(Contains(messages, "Kestrune " + std::string(KESTRUNE_VERSION) + " (development) listening on :" +
                                     std::to_string(port) + ", public URL http://localhost:8080"))
      << proc->Stderr();
  // A development server then says where to go, on a line of its own.
  ASSERT_TRUE(proc->WaitForStderr(" in a browser and register")) << proc->Stderr();
  // Standard error is read again because the earlier messages were taken before this line was sure
  // to have been written.
  EXPECT_TRUE(Contains(Messages(proc->Stderr()),
                       "Open http://localhost:8080/ in a browser and register: the first account becomes the owner"))
      << proc->Stderr();

  // An empty body or header means "not checked". The HEAD case therefore does not compare its
  // body; it checks that Content-Length still announces the 2 bytes of "ok".
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string header, value;
  };
  std::vector<Case> cases = {
      {"GET", "/healthz", 200, "ok", "Content-Type", "text/plain; charset=utf-8"},
      {"HEAD", "/healthz", 200, "", "Content-Length", "2"},
      {"GET", "/v1", 200, R"({"message":"Hello World"})", "", ""},
      {"GET", "/v1/?c=one-time-code&next", 200, R"({"message":"Hello World"})", "", ""},
      {"GET", "/v1/nothing", 404, "404 page not found\n", "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/articles/42", 200, "", "Cache-Control", "no-store, no-cache, must-revalidate"},
      {"GET", "/favicon.ico", 200, "", "Cache-Control", "public, max-age=3600"},
  };
  for (const auto& c : cases) {
    auto resp = testing::Do(port, c.method, c.target);
    EXPECT_EQ(resp.Status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(resp.Body, c.body) << c.target;
    }
    if (!c.header.empty()) {
      EXPECT_EQ(resp.Header.Get(c.header), c.value) << c.target;
    }
  }
  // An asset named in the index is cached for good.
  auto index = testing::Do(port, "GET", "/");
  // The asset's name is not fixed here, so it is read from the page. The 5 skipped characters are
  // src=" and leave a path that starts with /assets/ and ends before the closing quote.
  auto at = index.Body.find("src=\"/assets/");
  ASSERT_NE(at, std::string::npos);
  std::string asset = index.Body.substr(at + 5, index.Body.find('"', at + 5) - at - 5);
  // 31536000 seconds are 365 days of 86400 seconds.
  EXPECT_EQ(testing::Do(port, "GET", asset).Header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  auto doc = testing::Do(port, "GET", "/llms/api.md");
  EXPECT_EQ(doc.Status, 200);
  EXPECT_NE(doc.Body.find(std::string("`http://localhost:8080/v1` (Kestrune ") + KESTRUNE_VERSION + ")"),
            std::string::npos);

  proc->Signal(SIGTERM);
  // The output is judged only after the process has ended, so the request logs below are complete.
  auto result = proc->Wait();
  EXPECT_EQ(result.status, 0) << result.err;
  messages = Messages(result.err);
  EXPECT_TRUE(Contains(messages, "shutting down...")) << result.err;
  // Being present is not enough: nothing may be logged after the shutdown message.
  EXPECT_EQ(messages.back(), "shutting down...") << result.err;

  // Development request logs on standard output: the API and application
  // routers only, query values redacted.
  const std::string& out = result.out;
  EXPECT_NE(out.find("[backend] "), std::string::npos) << out;
  // Only the value after c= is replaced; next has no value and stays as sent. The text stops after
  // the colon because the client's port differs from run to run.
  EXPECT_NE(out.find("\"GET http://localhost/v1/?c=REDACTED&next HTTP/1.1\" from 127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("one-time-code"), std::string::npos) << out;
  EXPECT_NE(out.find("\"GET http://localhost/v1/nothing HTTP/1.1\" from 127.0.0.1:"), std::string::npos) << out;
  // 19 bytes are the body "404 page not found" with its newline: 18 characters and 1.
  EXPECT_NE(out.find(" - 404 19B in "), std::string::npos) << out;
  EXPECT_NE(out.find("[frontend] "), std::string::npos) << out;
  EXPECT_NE(out.find("\"GET http://localhost/articles/42 HTTP/1.1\""), std::string::npos) << out;
  // Both paths were requested above, so their absence shows that the root routes and the
  // documentation are not logged.
  EXPECT_EQ(out.find("/healthz"), std::string::npos) << out;
  EXPECT_EQ(out.find("/llms/"), std::string::npos) << out;
}

TEST(ServeProcess, StopsOnSIGINTAndLogsNothingInProduction) {
  testsupport::TempDir dir;
  // The name is passed with a capital letter here and in lower case in the test below.
  auto proc = Start(dir, ServerEnv(dir, "0", "Production"));
  const int port = testsupport::ListeningPort(*proc);
  ASSERT_NE(port, 0) << proc->Stderr();
  EXPECT_EQ(testing::Do(port, "GET", "/v1/").Status, 200);
  proc->Signal(SIGINT);
  auto result = proc->Wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Messages(result.err).back(), "shutting down...") << result.err;
  EXPECT_EQ(result.err.find("in a browser"), std::string::npos) << result.err;
  // One API request was answered above, so an empty standard output shows that production writes
  // no request log.
  EXPECT_EQ(result.out, "");
}

TEST(ServeProcess, ExitsWithStatusOneWhenItCannotListen) {
  testsupport::TempDir dir;
  // Must live until the loop is over, because its destructor frees the port that the first case
  // needs to be taken.
  PortHolder taken;
  struct Case {
    std::string port, message;
  };
  std::vector<Case> cases = {
      {std::to_string(taken.port()), "listen tcp :" + std::to_string(taken.port()) + ": bind: address already in use"},
      {"abc", "listen tcp: lookup tcp/abc: unknown port"},
  };
  for (const auto& c : cases) {
    Env env = ServerEnv(dir, c.port, "production");
    auto proc = Start(dir, env);
    // No signal is sent: the server has to end by itself when it cannot listen.
    auto result = proc->Wait();
    EXPECT_EQ(result.status, 1) << c.port;
    auto messages = Messages(result.err);
    EXPECT_EQ(messages.back(), c.message) << result.err;
    EXPECT_EQ(result.err.find("listening on"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace kestrune
