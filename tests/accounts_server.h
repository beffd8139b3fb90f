/*
 * Runs the real server binary in a temporary directory and gives tests what they need to drive it
 * over HTTP and check the results. A test builds a Server, waits for its process to listen, sends
 * requests with Do and puts the session cookie from one answer into the headers of the next.
 * StopAndReadEvents comes last, because it ends the process and then reads the database the
 * process wrote. Mailbox works apart from Server: it reads the directory where the mail server
 * keeps its messages.
 */
#pragma once
// Test-only: the server process on SQLite with its mail going to the test
// mail server's STARTTLS listener, and the helpers the account tests share
// to read what it answers and mails.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune::accountstest {

namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace audit = domain::audit;
using infrastructure::mailer::testsupport::MailServer;
using Env = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kLimit{120};

// A production server on SQLite; extra settings replace the defaults.
struct Server {
  // Declared before proc, so it is destroyed after it: the directory outlives the process object
  // that works in it.
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> proc;

  // Returns without waiting for the server to listen; callers wait on its stderr before the first
  // request.
  explicit Server(const MailServer& mail, const Env& extra = {}) {
    Env env = {
        {"PORT", std::to_string(port)},
        {"ENVIRONMENT", "production"},
        {"PUBLIC_URL", "http://localhost:" + std::to_string(port)},
        {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
        {"SMTP_HOST", mail.host},
        {"SMTP_PORT", std::to_string(mail.starttlsPort)},
        {"SMTP_LOGIN", mail.user},
        {"SMTP_PASSWORD", mail.password},
        {"SMTP_SENDER", "Kestrune <cms@example.com>"},
        {"SSL_CERT_FILE", mail.ca},
        {"DB_FILE", dir.File("kestrune.db")},
        {"UPLOAD_DIR", dir.File("uploads")},
        {"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "5"},
        {"AUTH_RATE_LIMIT_WINDOW_SECONDS", "60"},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    // emplace keeps an existing entry, so a value given in extra wins over the one inherited here.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
    testsupport::ProcessOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.timeout = kLimit;
    proc = std::make_unique<testsupport::Process>(KESTRUNE_BINARY, o);
  }

  httptest::Response Do(std::string_view method, std::string_view target, std::string headers = {},
                        std::string_view body = {}) {
    // Appended as it is, so headers passed in must end in CRLF or the two lines run together.
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(port, method, target, headers, body);
  }

  std::string Link(std::string_view path) const {
    return "http://localhost:" + std::to_string(port) + std::string(path);
  }

  // Stops the server and gives the activity log, oldest first.
  std::vector<audit::Event> StopAndReadEvents() {
    proc->Signal(SIGTERM);
    // Waiting for the exit lets the server finish its writes before the database is read.
    auto result = proc->Wait();
    EXPECT_EQ(result.status, 0) << result.err;
    auto conn = infrastructure::persistence::database::Connect("sqlite", dir.File("kestrune.db"), std::nullopt);
    infrastructure::persistence::repositories::AuditEventRepository events(conn.DB);
    auto page = events.List(platform::context::Background(), audit::Filter{});
    // List gives the newest first; the reverse iterators turn c, b, a into a, b, c.
    std::vector<audit::Event> out(page.Items.rbegin(), page.Items.rend());
    conn.DB.Close();
    return out;
  }
};

struct Cookie {
  std::string value;
  std::vector<std::string> attributes;
  bool Has(std::string_view a) const { return std::find(attributes.begin(), attributes.end(), a) != attributes.end(); }
};

// For jwt=abc; Path=/; HttpOnly the value is abc and the attributes are Path=/ and HttpOnly.
// Cookies of other names are passed over; without a jwt cookie the result is empty.
inline std::optional<Cookie> JwtCookie(const httptest::Response& resp) {
  for (const auto& line : resp.Header.Values("Set-Cookie")) {
    auto parts = platform::text::Split(line, "; ");
    if (parts.empty() || !parts[0].starts_with("jwt=")) continue;
    return Cookie{parts[0].substr(4), {parts.begin() + 1, parts.end()}};
  }
  return std::nullopt;
}

// The header line that sends the session of a response's cookie.
inline std::string SessionOf(const httptest::Response& resp) {
  auto c = JwtCookie(resp);
  return c ? "Cookie: jwt=" + c->value + "\r\n" : std::string();
}

// A 429 whose Retry-After lies within the window.
inline void ExpectRefusedWithin(const httptest::Response& resp, int windowSeconds) {
  EXPECT_EQ(resp.Status, 429);
  EXPECT_EQ(resp.Body, "Too many requests. Please try again later.\n");
  // Needs the form in seconds: stoi throws on text that does not start with a number.
  int wait = std::stoi(resp.Header.Get("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, windowSeconds);
}

inline std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

inline std::vector<std::string> failures(const std::vector<audit::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.Outcome == "failed") out.push_back(e.Action + ": " + e.FailureReason.value_or(""));
  }
  return out;
}

// The mails the test mail server accepted for one recipient, in the order it
// accepted them.
class Mailbox {
 public:
  explicit Mailbox(const MailServer& mail) : dir_(mail.maildir) {}

  std::vector<std::string> BodiesFor(const std::string& rcpt) const {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().extension() != ".json") continue;
      json::Value rec = json::Parse(platform::fsutil::ReadFile(entry.path().string()));
      // A message to several recipients is found for each of them; the address must match exactly,
      // case included.
      for (const auto& r : rec.Find("rcpt_tos")->AsArray()) {
        if (r.AsString() != rcpt) continue;
        auto eml = entry.path();
        eml.replace_extension(".eml");
        std::string stem = entry.path().stem().string();
        // The number after the last hyphen gives the order: a-9 comes before a-10, which sorting
        // the names as text would reverse.
        int seq = std::stoi(stem.substr(stem.rfind('-') + 1));
        found.emplace_back(seq,
                           infrastructure::mailer::testsupport::MessageBody(platform::fsutil::ReadFile(eml.string())));
      }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  // Waits, on the directory's events, until rcpt has n mails or the limit
  // passes.
  std::vector<std::string> Await(const std::string& rcpt, size_t n) const {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Set before the first look, so a mail landing between the look and the wait still wakes the
    // poll. Both events mean a finished file, not one just created.
    inotify_add_watch(fd, dir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::vector<std::string> got = BodiesFor(rcpt);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      char buf[4096];
      // Empties the queue, or the next poll would return at once for old events. The descriptor is
      // non-blocking, so read ends the loop when nothing is left.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      got = BodiesFor(rcpt);
    }
    ::close(fd);
    return got;
  }

 private:
  std::string dir_;
};

// The value after prefix in body, up to the closing quote of the link.
inline std::string ValueAfter(const std::string& body, const std::string& prefix) {
  size_t at = body.find(prefix);
  if (at == std::string::npos) return "";
  size_t start = at + prefix.size();
  // An ampersand ends the value too: c=abc&x=1 gives abc. With neither mark found, the rest of the
  // body is returned.
  return body.substr(start, body.find_first_of("\"&", start) - start);
}

}  // namespace kestrune::accountstest
