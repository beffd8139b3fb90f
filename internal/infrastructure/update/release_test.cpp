// Asset downloads and the release feed over HTTPS to a loopback server
// whose certificate comes from a test authority given through SSL_CERT_FILE.
#include "internal/infrastructure/update/release.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fsutil/fsutil.h"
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
