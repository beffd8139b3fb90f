// Asset downloads and the release feed over HTTPS to a loopback server
// whose certificate comes from a test authority given through SSL_CERT_FILE.
#include "internal/infrastructure/update/release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fetch/fetch.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "testsupport/https_server.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::update {
namespace {

namespace fs = std::filesystem;
using testsupport::HTTPSAnswer;

class Fetching : public ::testing::Test {
 public:
  void SetUp() override {
    dir.Write("ca.pem", certs.caPEM);
    env.Set("SSL_CERT_FILE", dir.File("ca.pem"));
  }
  // The error text of fetching the asset, or "" on success.
  std::string fetch(const domain::Asset& asset, std::vector<int64_t>* reports = nullptr) {
    auto fetcher = NewHTTPAssetFetcher(server.base() + "/feed");
    try {
      fetcher->Fetch(platform::context::Background(), asset, dir.File("out/" + asset.Name),
                     [reports](int64_t done, int64_t) {
                       if (reports) reports->push_back(done);
                     });
    } catch (const platform::errors::Error& err) {
      return err.Text();
    }
    return "";
  }

  testsupport::TestCertificates certs = testsupport::MakeTestCertificates();
  testsupport::HTTPSServer server{certs, [](const std::string& path) -> HTTPSAnswer {
                                    if (path == "/big/checksums.txt") return {200, {}, std::string(65537, 'x')};
                                    if (path == "/missing") return {404, {}, "no"};
                                    if (path.starts_with("/hop/")) {
                                      const int n = std::stoi(path.substr(5));
                                      return {302, {{"Location", n > 1 ? "/hop/" + std::to_string(n - 1) : "/ok"}}, ""};
                                    }
                                    if (path == "/ok") return {200, {}, "payload"};
                                    return {404, {}, ""};
                                  }};
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
};

TEST_F(Fetching, AssetsFollowTheHostSizeAndRedirectRules) {
  const std::string base = server.base();
  std::vector<int64_t> reports;
  EXPECT_EQ(fetch({"program", base + "/hop/4", 7}, &reports), "");
  EXPECT_EQ(platform::fsutil::ReadFile(dir.File("out/program")), "payload");
  EXPECT_EQ(reports.back(), 7);

  struct Case {
    domain::Asset asset;
    std::string error;
  };
  const Case cases[] = {
      {{"checksums.txt", base + "/big/checksums.txt", 0}, "the asset is larger than its size cap"},
      {{"program", base + "/hop/5", 0}, "the asset url redirected too many times"},
      {{"program", base + "/missing", 0}, "the asset server answered with an error status: 404"},
      {{"program", "http://" + base.substr(8) + "/ok", 0}, "the asset url is not https on the release feed host"},
      {{"program", "https://localhost:" + std::to_string(server.port()) + "/ok", 0},
       "the asset url is not https on the release feed host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset.URL);
    fs::remove(dir.File("out/" + c.asset.Name));
    EXPECT_EQ(fetch(c.asset), c.error);
    // A refused or failed download leaves no file.
    EXPECT_FALSE(fs::exists(dir.File("out/" + c.asset.Name)));
  }
}

TEST_F(Fetching, TheFeedAnswersItsStatusAsUnavailable) {
  GiteaReleaseFeed feed(server.base() + "//");
  EXPECT_EQ(feed.baseURL(), server.base());
  try {
    feed.Latest(platform::context::Background());
    ADD_FAILURE() << "a release was found";
  } catch (const platform::errors::Error& err) {
    EXPECT_EQ(err.Text(), "release feed unavailable: status 404");
    EXPECT_TRUE(platform::errors::Is(err, domain::ErrReleaseFeedUnavailable));
  }
}

// The feed's page address of a release becomes a link in the application:
// only an https address is kept, and the release says why another is not.
TEST_F(Fetching, TheFeedKeepsOnlyAnHTTPSPageAddress) {
  const std::string why(domain::ReleaseURLNotHTTPS);
  struct Case {
    std::string sent;
    std::string kept, refused;
  };
  const Case cases[] = {
      {"javascript:alert(1)", "", why},
      {"http://releases.example/v1.0.0", "", why},
      {" https://releases.example/v1.0.0", "", why},  // not an address as it stands
      {"https://releases.example/v1.0.0", "https://releases.example/v1.0.0", ""},
      {"", "", ""},  // none sent: nothing to explain
  };
  std::string list = "[";
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (i > 0) list += ",";
    list += R"({"tag_name":"v1.0.)" + std::to_string(i) + R"(","html_url":)" +
            platform::json::Marshal(platform::json::Value(cases[i].sent)) + R"(,"draft":false,"assets":[]})";
  }
  list += "]";
  testsupport::HTTPSServer feedServer{certs, [&](const std::string& path) -> HTTPSAnswer {
                                        if (path == "/api/v1/repos/brenholt/Kestrune/releases") return {200, {}, list};
                                        return {404, {}, ""};
                                      }};
  std::vector<domain::Release> releases = GiteaReleaseFeed(feedServer.base()).fetch(platform::context::Background());
  ASSERT_EQ(releases.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sent);
    EXPECT_EQ(releases[i].URL, cases[i].kept);
    EXPECT_EQ(releases[i].URLRefused, cases[i].refused);
  }
}

// The TCP sockets of this process that a started program would inherit.
std::vector<std::string> inheritableSockets() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(std::to_string(fd));
  }
  return out;
}

// The version run starts a downloaded program while the server holds its
// listening socket, an accepted connection and an outgoing one: the program
// gets none of them.
TEST(StagedBinary, TheVersionRunInheritsNoSocket) {
  testsupport::TempDir dir;
  // Prints what its descriptors other than its output and the standard
  // error it shares with this test are.
  dir.Write("staged",
            "#!/bin/sh\nfor f in /proc/$$/fd/*; do case ${f##*/} in 1|2) ;; *) readlink \"$f\";; esac; done\nexit 0\n");
  ::chmod(dir.File("staged").c_str(), 0755);
  std::string childSees, leaking;
  platform::http::testing::TestServer server([&](platform::http::ResponseWriter& w, platform::http::Request&) {
    leaking = platform::text::Join(inheritableSockets(), " ");
    childSees = ExecStagedBinaryRunner().Version(platform::context::Background(), dir.File("staged"));
    (void)w.Write("ok");
  });
  platform::fetch::StringSink sink(64, platform::errors::New("too long"));
  platform::fetch::Get(platform::context::Background(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/", {},
                       sink);
  EXPECT_EQ(sink.body(), "ok");
  EXPECT_EQ(leaking, "") << "descriptors without close-on-exec";
  EXPECT_NE(childSees.find("/dev/null"), std::string::npos) << childSees;
  EXPECT_EQ(childSees.find("socket:"), std::string::npos) << childSees;
}

// A program that closes its output and runs on is ended at the time limit
// instead of holding the download job forever.
TEST(StagedBinary, AProgramThatClosesItsOutputAndRunsOnIsKilled) {
  testsupport::TempDir dir;
  dir.Write("staged", "#!/bin/sh\necho v9.0.0\nexec >&-\nexec sleep 600\n");
  ::chmod(dir.File("staged").c_str(), 0755);
  ExecStagedBinaryRunner runner;
  runner.limit = std::chrono::milliseconds(200);
  try {
    runner.Version(platform::context::Background(), dir.File("staged"));
    ADD_FAILURE() << "a version was read";
  } catch (const platform::errors::Error& err) {
    EXPECT_EQ(err.Text(), "signal: killed");
  }
  // A program that ends at once still gives its version.
  dir.Write("quick", "#!/bin/sh\necho ' v9.0.0 '\n");
  ::chmod(dir.File("quick").c_str(), 0755);
  EXPECT_EQ(runner.Version(platform::context::Background(), dir.File("quick")), "v9.0.0");
}

TEST(ReleaseKey, OnlyBase64Of32Bytes) {
  const std::string key(32, '\x07');
  EXPECT_EQ(ParsePublicKey(" " + std::string("BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=") + "\n"), key);
  for (const std::string bad :
       {"", "BwcHBwcH", "not base64 at all!", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw=="}) {
    EXPECT_THROW(ParsePublicKey(bad), platform::errors::Error) << bad;
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::update
