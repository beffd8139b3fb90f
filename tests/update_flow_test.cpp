// Self-update through the server process against a local HTTPS release
// feed: the check finds a newer release, the download fetches, verifies and
// stages it, and each kind of bad release (wrong signature, wrong checksum,
// an asset over its cap, a redirect off the feed host, plain HTTP) ends in
// its status and activity event. The program under test carries the key
// pair made for this build tree, so the test signs its own releases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"
#include "testsupport/https_server.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
namespace json = platform::json;
using infrastructure::mailer::testsupport::MailServer;
using testsupport::HTTPSAnswer;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

constexpr std::chrono::seconds kLimit{120};
constexpr std::string_view kTag = "v9.0.0";
constexpr std::string_view kProgram = "kestrune_v9.0.0_linux_amd64";
const std::string kReleasesPath = "/api/v1/repos/brenholt/Kestrune/releases";

std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

// One release as the feed serves it: its files and how each is answered.
struct Release {
  std::string program = "#!/bin/sh\necho " + std::string(kTag) + "\n";
  std::string checksums;
  std::string signature;
  // Asset name -> the URL written into the feed (empty: the feed's own).
  std::map<std::string, std::string> urls;
  // Asset name -> a replacement answer.
  std::map<std::string, HTTPSAnswer> answers;
  std::map<std::string, int64_t> sizes;
  // The release's page address as the feed gives it.
  std::string page = "https://releases.example/v9.0.0";

  void sign(const std::string& pem) {
    checksums = platform::crypto::Sha256Hex(program) + "  " + std::string(kProgram) + "\n";
    signature = platform::encoding::Base64Encode(testsupport::SignEd25519(pem, checksums)) + "\n";
  }
  std::string body(const std::string& name) const {
    if (name == kProgram) return program;
    if (name == "checksums.txt") return checksums;
    return signature;
  }
};

class Feed {
 public:
  explicit Feed(const testsupport::TestCertificates& certs)
      : server_(certs, [this](const std::string& path) { return answer(path); }) {}

  void publish(Release r) {
    std::lock_guard lock(mu_);
    release_ = std::move(r);
  }
  std::string base() const { return server_.base(); }
  std::vector<std::string> paths() const { return server_.paths(); }

 private:
  HTTPSAnswer answer(const std::string& path) {
    std::lock_guard lock(mu_);
    if (path == kReleasesPath) {
      json::Array assets;
      for (const std::string& name :
           {std::string(kProgram), std::string("checksums.txt"), std::string("checksums.txt.sig")}) {
        auto url = release_.urls.count(name) ? release_.urls.at(name) : server_.base() + "/assets/" + name;
        int64_t size =
            release_.sizes.count(name) ? release_.sizes.at(name) : static_cast<int64_t>(release_.body(name).size());
        assets.push_back(json::Object{{"name", name}, {"size", size}, {"browser_download_url", url}});
      }
      json::Array list = {
          json::Object{{"tag_name", "v9.1.0"}, {"draft", true}, {"assets", json::Array{}}},
          json::Object{{"tag_name", std::string(kTag)},
                       {"html_url", release_.page},
                       {"body", "- **Faster** [docs](https://x)\n* second\nplain"},
                       {"draft", false},
                       {"published_at", "2026-12-01T10:00:00Z"},
                       {"assets", std::move(assets)}},
      };
      return {200, {{"Content-Type", "application/json"}}, json::Marshal(json::Value(std::move(list)))};
    }
    if (path.starts_with("/hop/")) {
      // /hop/<n>/<name>: n more redirects within the feed host.
      const size_t slash = path.find('/', 5);
      const int n = std::stoi(path.substr(5, slash - 5));
      const std::string name = path.substr(slash + 1);
      const std::string next = n > 1 ? "/hop/" + std::to_string(n - 1) + "/" + name : "/assets/" + name;
      return {302, {{"Location", server_.base() + next}}, ""};
    }
    const std::string prefix = "/assets/";
    if (!path.starts_with(prefix)) return {404, {}, "not found"};
    const std::string name = path.substr(prefix.size());
    if (release_.answers.count(name)) return release_.answers.at(name);
    return {200, {}, release_.body(name)};
  }

  std::mutex mu_;
  Release release_;
  testsupport::HTTPSServer server_;
};

// Waits, on file events in dir, until done() holds; false after the limit,
// which is the server's own (it does not outlive it).
bool waitInDir(const std::string& dir, const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE | IN_DELETE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

struct Server {
  testsupport::TempDir dir;
  std::string data = dir.File("data");
  // Bound by the server itself (port 0) and read from its listening line: a
  // port chosen here first could be taken by any other test's server while
  // this one starts.
  int port = 0;
  std::unique_ptr<Process> proc;
  std::string session;

  Server(const MailServer& mail, const std::string& feedURL, const std::string& caBundle) {
    std::filesystem::create_directories(data);
    // The helper counts as installed.
    dir.Write("data/update-helper.json", "{}");
    Env env = {
        {"PORT", "0"},
        {"PUBLIC_URL", "http://localhost:8080"},
        {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
        {"SMTP_HOST", mail.host},
        {"SMTP_PORT", std::to_string(mail.starttlsPort)},
        {"SMTP_LOGIN", mail.user},
        {"SMTP_PASSWORD", mail.password},
        {"SMTP_SENDER", "Kestrune <cms@example.com>"},
        {"SSL_CERT_FILE", caBundle},
        {"UPLOAD_DIR", dir.File("uploads")},
        {"DATA_DIR", data},
        {"DB_FILE", data + "/kestrune.db"},
        {"UPDATE_FEED_URL", feedURL + "/"},
    };
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
    ProcessOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.timeout = kLimit;
    proc = std::make_unique<Process>(KESTRUNE_TESTKEY_BINARY, o);
    port = testsupport::ListeningPort(*proc);
    if (port == 0) {
      ADD_FAILURE() << proc->Stderr();
      return;
    }
    signInOwner(mail);
  }

  ~Server() {
    proc->Signal(SIGTERM);
    auto result = proc->Wait();
    EXPECT_EQ(result.status, 0) << result.err;
  }

  void signInOwner(const MailServer& mail) {
    std::string address = "owner-" + platform::random::Hex(6) + "@example.com";
    auto reg = Do("POST", "/v1/auth/register",
                  jsonOf({{"username", "ada"}, {"password", "correct horse battery"}, {"email", address}}));
    ASSERT_EQ(reg.Status, 200) << reg.Body;
    for (const auto& line : reg.Header.Values("Set-Cookie")) {
      if (line.starts_with("jwt=")) session = "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
    }
    auto got = mail.For(address);
    ASSERT_TRUE(got);
    std::string body = infrastructure::mailer::testsupport::MessageBody(got->message);
    const std::string link = "/register/validate?c=";
    size_t at = body.find(link);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(Do("POST", "/v1/auth/verify", jsonOf({{"code", body.substr(at + link.size(), 36)}})).Status, 200);
  }

  httptest::Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string headers = session;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(port, method, target, headers, body);
  }

  json::Value job() const {
    try {
      return json::Parse(platform::fsutil::ReadFile(data + "/update-job.json"));
    } catch (const platform::errors::Error&) {
      return {};
    }
  }

  // action outcome reason, of the system events in order.
  std::vector<std::string> events() const {
    platform::sql::DB db = platform::sql::OpenSQLite({data + "/kestrune.db", std::chrono::seconds(5)});
    std::vector<std::string> out;
    for (auto rows = db.Query("SELECT action, outcome, COALESCE(failure_reason, '') FROM audit_events "
                              "WHERE category = 'system' ORDER BY id");
         rows.Next();) {
      std::string action, outcome, reason;
      rows.Scan(action, outcome, reason);
      out.push_back(action + " " + outcome + (reason.empty() ? "" : " " + reason));
    }
    db.Close();
    return out;
  }

  // Waits until the download job has ended and its event is stored.
  std::string awaitJobEnd(size_t events) {
    std::string state;
    bool ended = waitInDir(data, [&] {
      json::Value j = job();
      const json::Value* s = j.IsObject() ? j.Find("state") : nullptr;
      state = s ? s->AsString() : "";
      return (state == "ready" || state == "failed") && this->events().size() >= events;
    });
    EXPECT_TRUE(ended) << proc->Stderr();
    return state;
  }
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    mail = MailServer::FromEnv();
    if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
    certs = testsupport::MakeTestCertificates();
    // One bundle trusted by the process: the feed's authority and the mail
    // server's certificate.
    bundleDir = std::make_unique<testsupport::TempDir>();
    bundleDir->Write("ca.pem", certs.caPEM + platform::fsutil::ReadFile(mail->ca));
    feed = std::make_unique<Feed>(certs);
  }
  std::string bundle() const { return bundleDir->File("ca.pem"); }
  Release signedRelease() const {
    Release r;
    r.sign(KESTRUNE_TEST_RELEASE_KEY_PEM);
    return r;
  }

  std::optional<MailServer> mail;
  testsupport::TestCertificates certs;
  std::unique_ptr<testsupport::TempDir> bundleDir;
  std::unique_ptr<Feed> feed;
};

TEST_F(UpdateFlow, ANewerReleaseIsFoundDownloadedVerifiedAndStaged) {
  Release r = signedRelease();
  // Three redirects within the feed host are followed.
  r.urls[std::string(kProgram)] = feed->base() + "/hop/3/" + std::string(kProgram);
  feed->publish(r);
  Server s(*mail, feed->base(), bundle());
  ASSERT_FALSE(s.session.empty());

  auto check = s.Do("POST", "/v1/system/update/check");
  ASSERT_EQ(check.Status, 200) << check.Body;
  json::Value status = json::Parse(check.Body);
  EXPECT_EQ(status.Find("current")->AsString(), KESTRUNE_VERSION);
  EXPECT_EQ(status.Find("latest")->AsString(), kTag);
  EXPECT_TRUE(status.Find("available")->AsBool());
  EXPECT_TRUE(status.Find("can_apply")->AsBool());
  EXPECT_EQ(json::Marshal(*status.Find("notes")->Find("items")), R"(["Faster docs","second"])");

  auto download = s.Do("POST", "/v1/system/update/download");
  ASSERT_EQ(download.Status, 202) << download.Body;
  EXPECT_EQ(json::Parse(download.Body).Find("state")->AsString(), "downloading");
  ASSERT_EQ(s.awaitJobEnd(2), "ready") << s.proc->Stderr();

  const std::string staged = s.data + "/updates/" + std::string(kTag) + "/" + std::string(kProgram);
  EXPECT_EQ(s.job().Find("staged_binary")->AsString(), staged);
  EXPECT_EQ(platform::fsutil::ReadFile(staged), r.program);
  EXPECT_EQ(std::filesystem::status(staged).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  // The database was backed up before the job became ready.
  EXPECT_FALSE(std::filesystem::is_empty(s.data + "/backups"));
  EXPECT_EQ(s.events(),
            (std::vector<std::string>{"system.update_checked success", "system.update_downloaded success"}));

  // A ready download blocks the next one; the restart installs it.
  EXPECT_EQ(s.Do("POST", "/v1/system/update/download").Body,
            "An update is already running or waiting to be installed.\n");
  EXPECT_EQ(s.Do("POST", "/v1/system/update/restart", R"({"kind":"restart"})").Body,
            "The update state changed. Reload the page and try again.\n");
  auto restart = s.Do("POST", "/v1/system/update/restart", "");
  ASSERT_EQ(restart.Status, 202) << restart.Body;
  EXPECT_EQ(json::Parse(restart.Body).Find("state")->AsString(), "restarting");
  json::Value request = json::Parse(platform::fsutil::ReadFile(s.data + "/update-restart-request.json"));
  EXPECT_EQ(request.Find("kind")->AsString(), "update");
  EXPECT_EQ(request.Find("tag")->AsString(), kTag);
  auto get = s.Do("GET", "/v1/system/update");
  EXPECT_EQ(json::Parse(get.Body).Find("state")->AsString(), "restarting");
  EXPECT_FALSE(json::Parse(get.Body).Find("container")->AsBool());

  // The helper, as systemd would start it: a stand-in systemctl on PATH
  // whose restart records the installed program as running, and a stand-in
  // health probe.
  const std::string installed = s.dir.File("bin/kestrune");
  std::filesystem::create_directories(s.dir.File("bin"));
  std::filesystem::create_directories(s.dir.File("tools"));
  platform::fsutil::WriteFile(installed, "#!/bin/sh\necho " + std::string(KESTRUNE_VERSION) + "\n", 0755);
  platform::fsutil::WriteFile(s.dir.File("tools/systemctl"),
                              "#!/bin/sh\n[ \"$1\" = restart ] || exit 0\nv=$('" + installed +
                                  "' --version) || exit 1\n"
                                  "printf '{\"version\":\"%s\",\"pid\":%d,\"started_at\":\"2026-12-19T10:00:00Z\"}' "
                                  "\"$v\" $$ > '" +
                                  s.data +
                                  "/update-running.json.tmp'\n"
                                  "mv '" +
                                  s.data + "/update-running.json.tmp' '" + s.data + "/update-running.json'\n",
                              0755);
  httptest::TestServer health([](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("ok");
  });
  ProcessOptions o;
  o.args = {"apply-update", "--binary", installed, "--data-dir", s.data, "--port", std::to_string(health.Port())};
  Env env = testsupport::Environ();
  env["PATH"] = s.dir.File("tools") + ":" + env["PATH"];
  o.env = env;
  o.timeout = kLimit;
  auto applied = testsupport::RunProcess(KESTRUNE_TESTKEY_BINARY, o);
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(platform::fsutil::ReadFile(installed), r.program);
  json::Value result = json::Parse(platform::fsutil::ReadFile(s.data + "/update-result.json"));
  EXPECT_EQ(result.Find("outcome")->AsString(), "succeeded") << applied.err;
  EXPECT_FALSE(std::filesystem::exists(s.data + "/updates/" + std::string(kTag)));
  // The server still runs the old version: the installed update is not its
  // own, so the status is idle again.
  auto after = json::Parse(s.Do("GET", "/v1/system/update").Body);
  EXPECT_EQ(after.Find("state")->AsString(), "idle");
}

TEST_F(UpdateFlow, TheRestartRouteTakesAnOptionalKindAndRefusesWhatDoesNotFit) {
  feed->publish(signedRelease());
  Server s(*mail, feed->base(), bundle());
  ASSERT_FALSE(s.session.empty());
  const std::string request = s.data + "/update-restart-request.json";
  for (std::string_view body : {"", "  \n", "{}", "null", R"({"kind":null})", R"({"kind":"restart","x":1})"}) {
    SCOPED_TRACE(std::string(body));
    auto r = s.Do("POST", "/v1/system/update/restart", body);
    EXPECT_EQ(r.Status, 202) << r.Body;
    json::Value status = json::Parse(r.Body);
    EXPECT_EQ(status.Find("state")->AsString(), "restarting");
    EXPECT_TRUE(status.Find("can_apply")->AsBool());
    EXPECT_EQ(json::Parse(platform::fsutil::ReadFile(request)).Find("kind")->AsString(), "restart");
    std::filesystem::remove(request);
  }
  const std::string badBody = "The request cannot be processed due to a mismatch in the format of the body.\n";
  for (const std::string& body : {std::string(R"({"kind":""})"), std::string(R"({"kind":"stop"})"), std::string("[]"),
                                  std::string(2000, ' ') + "{}"}) {
    auto r = s.Do("POST", "/v1/system/update/restart", body);
    EXPECT_EQ(r.Status, 400) << body;
    EXPECT_EQ(r.Body, badBody);
  }
  auto install = s.Do("POST", "/v1/system/update/restart", R"({"kind":"update"})");
  EXPECT_EQ(install.Status, 409);
  EXPECT_EQ(install.Body, "The update state changed. Reload the page and try again.\n");
  ASSERT_EQ(s.Do("POST", "/v1/system/update/restart").Status, 202);
  auto second = s.Do("POST", "/v1/system/update/restart");
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Body, "An update is already running or waiting to be installed.\n");
  std::filesystem::remove(request);
  std::filesystem::remove(s.data + "/update-helper.json");
  auto unable = s.Do("POST", "/v1/system/update/restart");
  EXPECT_EQ(unable.Status, 409);
  EXPECT_EQ(unable.Body, "This server cannot update itself yet.\n");
  EXPECT_FALSE(json::Parse(s.Do("GET", "/v1/system/update").Body).Find("can_apply")->AsBool());

  std::vector<std::string> events = s.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{
                "system.restart_requested failed The requested restart does not match the server state.",
                "system.restart_requested success",
                "system.restart_requested failed A restart is already pending.",
                "system.restart_requested failed This server cannot apply updates.",
            }));

  // Checks and downloads have budgets of their own: the sixth check is
  // refused while a download is still answered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Do("POST", "/v1/system/update/check").Status, 200);
  EXPECT_EQ(s.Do("POST", "/v1/system/update/check").Status, 429);
  EXPECT_EQ(s.Do("POST", "/v1/system/update/download").Status, 409);
  // Without a session nothing below /v1/system is reached; with one, a
  // path without a route is simply not found.
  EXPECT_EQ(httptest::Do(s.port, "GET", "/v1/system/nothing").Status, 401);
  EXPECT_EQ(s.Do("GET", "/v1/system/nothing").Status, 404);
}

TEST_F(UpdateFlow, BadReleasesAreRefusedWithTheirStatusAndEvent) {
  struct Case {
    std::string name;
    std::function<void(Release&, const Feed&)> spoil;
    int downloadStatus;
    std::string event;
    std::string logged;
  };
  const std::string integrity = "system.update_downloaded failed The downloaded update failed its integrity check.";
  const std::string download = "system.update_downloaded failed The update could not be downloaded.";
  const Case cases[] = {
      {"a signature by another key",
       [](Release& r, const Feed&) { r.signature = platform::encoding::Base64Encode(std::string(64, 'x')) + "\n"; },
       202, integrity,
       "update to v9.0.0 failed (verification): signature check: the signature does not match the checksums file"},
      {"a checksum that does not match", [](Release& r, const Feed&) { r.program += "# altered\n"; }, 202, integrity,
       "update to v9.0.0 failed (verification): sha-256 mismatch for \"kestrune_v9.0.0_linux_amd64\""},
      {"a signature over its cap without a declared length",
       [](Release& r, const Feed&) {
         r.answers["checksums.txt.sig"] = HTTPSAnswer{200, {}, std::string(1025, 'A'), true};
         r.sizes["checksums.txt.sig"] = 0;
       },
       202, download, "update to v9.0.0 failed (download): the asset is larger than its size cap"},
      {"a redirect to another host",
       [](Release& r, const Feed& f) {
         r.answers[std::string(kProgram)] =
             HTTPSAnswer{302,
                         {{"Location", "https://localhost:" + f.base().substr(f.base().rfind(':') + 1) + "/assets/" +
                                           std::string(kProgram)}},
                         ""};
       },
       202, download, "update to v9.0.0 failed (download): the asset url is not https on the release feed host"},
      {"five redirects within the host",
       [](Release& r, const Feed& f) { r.urls[std::string(kProgram)] = f.base() + "/hop/5/" + std::string(kProgram); },
       202, download, "update to v9.0.0 failed (download): the asset url redirected too many times"},
      {"plain http",
       [](Release& r, const Feed& f) {
         r.urls["checksums.txt"] = "http://" + f.base().substr(8) + "/assets/checksums.txt";
       },
       422, "system.update_downloaded failed The update cannot be downloaded.",
       "update download refused: asset \"checksums.txt\" has a url outside the feed host or without https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = signedRelease();
    c.spoil(r, *feed);
    feed->publish(r);
    Server s(*mail, feed->base(), bundle());
    ASSERT_FALSE(s.session.empty());
    ASSERT_EQ(s.Do("POST", "/v1/system/update/check").Status, 200);
    auto started = s.Do("POST", "/v1/system/update/download");
    EXPECT_EQ(started.Status, c.downloadStatus) << started.Body;
    if (c.downloadStatus == 202) {
      EXPECT_EQ(s.awaitJobEnd(2), "failed");
      EXPECT_FALSE(std::filesystem::exists(s.data + "/updates/" + std::string(kTag)));
      auto get = json::Parse(s.Do("GET", "/v1/system/update").Body);
      EXPECT_EQ(get.Find("state")->AsString(), "failed");
    } else {
      EXPECT_EQ(started.Body, "This update cannot be downloaded.\n");
      EXPECT_FALSE(std::filesystem::exists(s.data + "/update-job.json"));
    }
    EXPECT_EQ(s.events(), (std::vector<std::string>{"system.update_checked success", c.event}));
    // The line is written before the job's end is saved, but reaches this
    // process through a pipe: waited for, not read at once, and for as long
    // as the server runs (a loaded machine may keep the pipe's reader waiting
    // for a processor).
    EXPECT_TRUE(s.proc->WaitForStderr(c.logged)) << s.proc->Stderr();
  }
}

// The release page becomes a link in the application: the status carries it
// only as an https address, and says why another one is left out.
TEST_F(UpdateFlow, AReleasePageIsKeptOnlyAsAnHTTPSAddress) {
  Release r = signedRelease();
  feed->publish(r);
  Server s(*mail, feed->base(), bundle());
  ASSERT_FALSE(s.session.empty());
  const std::string why = "the release page address is not an https address";
  struct Case {
    std::string page, url;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"javascript:alert(1)", "", why},
      {"http://releases.example/v9.0.0", "", why},
      {"https://releases.example/v9.0.0", "https://releases.example/v9.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    r.page = c.page;
    feed->publish(r);
    auto check = s.Do("POST", "/v1/system/update/check");
    ASSERT_EQ(check.Status, 200) << check.Body;
    for (const json::Value& status : {json::Parse(check.Body), json::Parse(s.Do("GET", "/v1/system/update").Body)}) {
      EXPECT_EQ(status.Find("release_url")->AsString(), c.url);
      const json::Value* refused = status.Find("release_url_refused");
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->IsNull() ? std::nullopt : std::optional<std::string>(refused->AsString()), c.refused);
    }
    EXPECT_EQ(platform::fsutil::ReadFile(s.data + "/update-status.json").find("javascript:"), std::string::npos);
  }
}

// The log lines of the server's standard error that hold text.
std::vector<std::string> linesWith(const std::string& err, std::string_view text) {
  std::vector<std::string> out;
  for (auto line : platform::text::Split(err, "\n")) {
    if (line.find(text) != std::string_view::npos) out.emplace_back(line);
  }
  return out;
}

// A feed that cannot be read is the feed's failure: 502 with the reason the
// activity log records, and one log line naming the route and the cause.
TEST_F(UpdateFlow, AFeedThatCannotBeReadFailsTheCheck) {
  // The feed's certificate is not trusted without the test authority.
  testsupport::TempDir other;
  // A loopback port held bound but not listening: a connection to it is
  // refused, and no other test's server can take it meanwhile.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{closed};
  other.Write("ca.pem", platform::fsutil::ReadFile(mail->ca));
  feed->publish(signedRelease());
  struct Case {
    std::string name, feedURL, bundle, cause;
  };
  const Case cases[] = {
      {"untrusted certificate", feed->base(), other.File("ca.pem"), "SSL certificate problem"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), bundle(),
       "release feed unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(*mail, c.feedURL, c.bundle);
    ASSERT_FALSE(s.session.empty());
    auto check = s.Do("POST", "/v1/system/update/check");
    EXPECT_EQ(check.Status, 502);
    EXPECT_EQ(check.Body, "The release feed could not be reached.\n");
    EXPECT_EQ(s.events(),
              (std::vector<std::string>{"system.update_checked failed The release feed could not be reached."}));
    EXPECT_FALSE(std::filesystem::exists(s.data + "/update-status.json"));
    // The line is written before the answer; the pipe may still hold it.
    EXPECT_TRUE(s.proc->WaitForStderr("http: 502 for POST /v1/system/update/check: "));
    auto logged = linesWith(s.proc->Stderr(), "/v1/system/update/check");
    ASSERT_EQ(logged.size(), 1u) << s.proc->Stderr();
    EXPECT_NE(logged[0].find("http: 502 for POST /v1/system/update/check: release feed unavailable: "),
              std::string::npos)
        << logged[0];
    EXPECT_NE(logged[0].find(c.cause), std::string::npos) << logged[0];
  }
}

// A check result that cannot be stored is the server's own failure: 500,
// and the log tells which route failed and why, in one line with its time.
TEST_F(UpdateFlow, AFailureOfTheServerIsLoggedWithItsRouteAndCause) {
  feed->publish(signedRelease());
  Server s(*mail, feed->base(), bundle());
  ASSERT_FALSE(s.session.empty());
  std::filesystem::create_directories(s.data + "/update-status.json");
  auto check = s.Do("POST", "/v1/system/update/check");
  EXPECT_EQ(check.Status, 500);
  EXPECT_EQ(check.Body, "Internal server error\n");
  EXPECT_TRUE(s.proc->WaitForStderr("update-status.json: is a directory"));
  auto logged = linesWith(s.proc->Stderr(), "/v1/system/update/check");
  ASSERT_EQ(logged.size(), 1u) << s.proc->Stderr();
  const std::string& line = logged[0];
  // "2006/01/02 15:04:05 " first.
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "http: 500 for POST /v1/system/update/check: rename " + s.data +
                                 "/update-status.json.tmp " + s.data + "/update-status.json: is a directory");
}

}  // namespace
}  // namespace kestrune
