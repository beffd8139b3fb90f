// The privileged helper's run on a scratch data directory, as root, with a
// stand-in systemctl on PATH (its restart writes the running record of the
// program now installed, as a restarted server would) and a stand-in server
// answering /healthz on loopback. The clock is driven: waiting for a
// version that never comes up takes no real time.
#include "internal/infrastructure/update/helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/infrastructure/update/release.h"
#include "internal/infrastructure/update/stores.h"
#include "internal/infrastructure/useCases/helperUseCases.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "testsupport/https_server.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace fs = std::filesystem;
namespace fsutil = platform::fsutil;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace upd = infrastructure::update;

// kOld is the installed and recorded version at the start of each test; kNew is the tag that
// update requests name.
constexpr std::string_view kOld = "v1.0.0";
constexpr std::string_view kNew = "v2.0.0";

// Sleep moves the time forward instead of waiting, so the helper's 60-second limit is reached
// after 60 one-second sleeps.
class DrivenClock final : public update::Clock {
 public:
  timeutil::Time Now() override { return now; }
  void Sleep(timeutil::Duration d) override { now = now.Add(d); }
  timeutil::Time now = timeutil::Time::FromUnix(1'800'000'000, 0);
};

// Keeps the log lines in memory, since a refusal returns no error and its reason shows only in the
// log.
class Lines final : public update::Logger {
 public:
  void Printf(std::string_view line) override { lines.emplace_back(line); }
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;
};

std::string program(std::string_view version) { return "#!/bin/sh\necho " + std::string(version) + "\n"; }

class Helper : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    fs::create_directories(data);
    fs::create_directories(dir.File("bin"));
    fs::create_directories(dir.File("tools"));
    write(binary, program(kOld), 0755);
    // The stand-in systemctl: logs its arguments; "restart" starts the
    // installed program once for its version and records it as running.
    write(dir.File("tools/systemctl"),
          "#!/bin/sh\n"
          "echo \"$*\" >> '" +
              dir.File("systemctl.log") +
              "'\n"
              "if [ \"$1\" = restart ]; then\n"
              "  v=$('" +
              binary +
              "' --version) || exit 1\n"
              "  printf '{\"version\":\"%s\",\"pid\":%d,\"started_at\":\"2026-12-19T10:00:00Z\"}' \"$v\" $$ > '" +
              data +
              "/update-running.json.tmp'\n"
              "  mv '" +
              data + "/update-running.json.tmp' '" + data +
              "/update-running.json'\n"
              "fi\n",
          0755);
    // The tools directory comes first, so its systemctl is found before a real one.
    path.Set("PATH",
             dir.File("tools") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    // The helper takes from_version from this record and compares later records with it to
    // recognise a new process.
    write(data + "/update-running.json",
          R"({"version":")" + std::string(kOld) + R"(","pid":1,"started_at":"2026-12-19T09:00:00Z"})", 0644);
    // Answers 200 whether or not anything was restarted, so what decides a wait in these tests is
    // the running record, not the health probe.
    health = std::make_unique<platform::http::testing::TestServer>(
        [](platform::http::ResponseWriter& w, platform::http::Request&) {
          w.WriteHeader(200);
          (void)w.Write("ok");
        });
  }

  void write(const std::string& p, const std::string& content, fs::perms mode) {
    fsutil::WriteFile(p, content, 0644);
    fs::permissions(p, mode);
  }
  // Octal literals such as 0755 are ints and do not convert to fs::perms by themselves, so this
  // overload casts them.
  void write(const std::string& p, const std::string& content, int mode) {
    write(p, content, static_cast<fs::perms>(mode));
  }

  std::string stagedDir() const { return data + "/updates/" + std::string(kNew); }
  std::string assetName() const { return upd::ProgramAssetName(kNew, upd::BuildPlatform()); }

  // A signed release in the staging area whose program reports version.
  void stage(std::string_view reports) {
    // The directory and asset carry kNew whatever version the program reports. Checksum and
    // signature are made from the actual content, so stage("v2.0.0-broken") passes verification
    // and fails only after the restart.
    fs::create_directories(stagedDir());
    const std::string p = program(reports);
    write(stagedDir() + "/" + assetName(), p, 0755);
    // The digest, two spaces and the asset name form the line in which the helper looks up the
    // program's checksum.
    const std::string checksums = platform::crypto::Sha256Hex(p) + "  " + assetName() + "\n";
    write(stagedDir() + "/checksums.txt", checksums, 0644);
    write(stagedDir() + "/checksums.txt.sig",
          platform::encoding::Base64Encode(testsupport::SignEd25519(KESTRUNE_TEST_RELEASE_KEY_PEM, checksums)) + "\n",
          0644);
  }

  void request(std::string_view kind, std::string_view tag) {
    std::string body = R"({"kind":")" + std::string(kind) + R"(")";
    // An empty tag leaves the field out altogether, as a plain restart has none.
    if (!tag.empty()) body += R"(,"tag":")" + std::string(tag) + R"(")";
    body += R"(,"requested_at":"2026-12-19T09:30:00Z","requested_by":1})";
    write(data + "/update-restart-request.json", body, 0600);
  }

  // Runs the helper; the error it returned, or empty.
  std::string apply() {
    // One filesystem object serves the request store, the result store and the helper's own file
    // work. The stores are built anew on each call, while clock and logger belong to the fixture
    // and can be inspected afterwards.
    auto files = std::make_shared<upd::NoFollowFilesystem>();
    ApplyRestartRequestDeps d;
    d.requests = std::make_shared<upd::FSRestartRequestStore>(files, data + "/update-restart-request.json");
    d.results = std::make_shared<upd::FSResultStore>(files, data + "/update-result.json");
    d.running = std::make_shared<upd::JSONRunningInfoStore>(data + "/update-running.json");
    d.files = files;
    d.service = std::make_shared<upd::SystemctlControl>("kestrune");
    d.health = std::make_shared<upd::HTTPHealthChecker>(
        "http://127.0.0.1:" + std::to_string(health->Port()) + "/healthz", std::chrono::seconds(2));
    d.verifier = std::make_shared<upd::Ed25519SignatureVerifier>(
        upd::ParsePublicKey(fsutil::ReadFile(KESTRUNE_TEST_RELEASE_KEY_PUB)));
    d.clock = clock;
    d.logger = logger;
    d.layout = update::HelperLayout{data, binary};
    d.platform = upd::BuildPlatform();
    ApplyRestartRequestUseCase helper(std::move(d));
    try {
      helper.Apply(platform::context::Background());
    } catch (const platform::errors::Error& err) {
      // Only the loud failures arrive here; a refused request or a completed rollback gives an
      // empty string, so tests must also look at the outcome.
      return err.Text();
    }
    return "";
  }

  json::Value result() const { return json::Parse(fsutil::ReadFile(data + "/update-result.json")); }
  std::string outcome() const { return result().Find("outcome")->AsString(); }
  std::string systemctlLog() const {
    // The log file exists only after the first systemctl call, so an empty string means the
    // service was not touched.
    return fs::exists(dir.File("systemctl.log")) ? fsutil::ReadFile(dir.File("systemctl.log")) : "";
  }

  // Must stay declared before data and binary, whose initializers call it; members are initialized
  // in declaration order.
  testsupport::TempDir dir;
  std::string data = dir.File("data");
  std::string binary = dir.File("bin/kestrune");
  testsupport::ScopedEnv path;
  std::unique_ptr<platform::http::testing::TestServer> health;
  std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
  std::shared_ptr<Lines> logger = std::make_shared<Lines>();
};

TEST_F(Helper, InstallsTheStagedProgramAndKeepsItWhenItComesUp) {
  stage(kNew);
  request("update", kNew);
  EXPECT_EQ(apply(), "") << logger->all();

  EXPECT_EQ(outcome(), "succeeded") << logger->all();
  EXPECT_EQ(result().Find("from_version")->AsString(), kOld);
  EXPECT_EQ(result().Find("tag")->AsString(), kNew);
  EXPECT_FALSE(result().Find("finished_at")->IsNull());
  EXPECT_EQ(fsutil::ReadFile(binary), program(kNew));
  EXPECT_EQ(fsutil::ReadFile(binary + ".previous"), program(kOld));
  // These are the temporary names used by swapBinary and rollBack; each should have been renamed
  // away or not created at all.
  for (const char* leftover : {".new", ".previous.tmp", ".restore"}) EXPECT_FALSE(fs::exists(binary + leftover));
  EXPECT_FALSE(fs::exists(stagedDir()));
  EXPECT_FALSE(fs::exists(data + "/update-restart-request.json"));
  // A single restart shows that no rollback took place.
  EXPECT_EQ(systemctlLog(), "restart kestrune\n");
  // The first probe right after the restart found the new version.
  EXPECT_EQ(clock->now, timeutil::Time::FromUnix(1'800'000'000, 0));
}

TEST_F(Helper, RestoresThePreviousProgramWhenTheNewOneDoesNotComeUp) {
  // The new program never reports its tag, so the restarted service is
  // never the expected version.
  stage("v2.0.0-broken");
  request("update", kNew);
  EXPECT_EQ(apply(), "") << logger->all();

  EXPECT_EQ(outcome(), "rolled_back") << logger->all();
  EXPECT_EQ(fsutil::ReadFile(binary), program(kOld));
  // One restart for the new program and one for the restored program.
  EXPECT_EQ(systemctlLog(), "restart kestrune\nrestart kestrune\n");
  EXPECT_NE(logger->all().find("version v2.0.0 did not come up, restoring " + binary + ".previous"), std::string::npos);
  EXPECT_FALSE(fs::exists(binary + ".restore"));
  // 60 driven seconds of probes before the rollback.
  EXPECT_GE(clock->now.Sub(timeutil::Time::FromUnix(1'800'000'000, 0)), std::chrono::seconds(60));
}

// Each case plants one link and expects a quiet refusal: no restart, the old program still
// installed, and the link's target unchanged.
TEST_F(Helper, RefusesSymbolicLinksPlantedInTheDataDirectory) {
  struct Case {
    std::string name;
    std::function<void(Helper&)> plant;
    std::string logged;
    // True only when the refusal comes after the tag was validated, since cleanUp touches the
    // staging directory from then on. The three other cases are refused before that point.
    bool stagingRemoved;
  };
  const Case cases[] = {
      {"checksums.txt replaced by a link",
       [](Helper& h) {
         fs::remove(h.stagedDir() + "/checksums.txt");
         fs::create_symlink(h.dir.File("elsewhere.txt"), h.stagedDir() + "/checksums.txt");
       },
       "/checksums.txt is a symbolic link", true},
      {"the result file a link",
       [](Helper& h) { fs::create_symlink(h.dir.File("elsewhere.txt"), h.data + "/update-result.json"); },
       "update-result.json is a symbolic link", false},
      {"the result's temporary name a link",
       [](Helper& h) { fs::create_symlink(h.dir.File("elsewhere.txt"), h.data + "/update-result.json.tmp"); },
       "update-result.json.tmp is a symbolic link", false},
      {"the request file a link",
       [](Helper& h) {
         // The link leads to a complete, well-formed request, so the refusal is due to the link
         // and not to bad content.
         fs::rename(h.data + "/update-restart-request.json", h.dir.File("elsewhere.txt"));
         fs::create_symlink(h.dir.File("elsewhere.txt"), h.data + "/update-restart-request.json");
       },
       "update-restart-request.json is a symbolic link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so whatever an earlier case left behind, links included, is
    // removed before the next one is set up.
    fs::remove_all(data + "/updates");
    fs::remove(data + "/update-result.json");
    fs::remove(data + "/update-result.json.tmp");
    fs::remove(data + "/update-restart-request.json");
    fs::remove(dir.File("elsewhere.txt"));
    fsutil::WriteFile(dir.File("elsewhere.txt"), "outside", 0644);
    logger->lines.clear();
    stage(kNew);
    request("update", kNew);
    c.plant(*this);
    // Read after planting, because the last case replaces "outside" with the request's text.
    const std::string target = fsutil::ReadFile(dir.File("elsewhere.txt"));

    EXPECT_EQ(apply(), "");
    EXPECT_NE(logger->all().find("restart request refused or failed: "), std::string::npos) << logger->all();
    EXPECT_NE(logger->all().find(c.logged), std::string::npos) << logger->all();
    EXPECT_EQ(fsutil::ReadFile(binary), program(kOld));
    EXPECT_EQ(fsutil::ReadFile(dir.File("elsewhere.txt")), target);
    EXPECT_EQ(fs::exists(stagedDir()), !c.stagingRemoved);
    // The request is deleted even when it is refused, and deleting it removes the link, not the
    // file behind it.
    EXPECT_FALSE(fs::is_symlink(data + "/update-restart-request.json"));
    EXPECT_EQ(systemctlLog(), "");
    // If the result name is still a link, reading it would return the outside file's text, which
    // is not a result.
    if (!fs::is_symlink(data + "/update-result.json")) {
      EXPECT_EQ(outcome(), "failed");
    }
  }
}

TEST_F(Helper, APlainRestartSucceedsOnceANewProcessAnswers) {
  request("restart", "");
  EXPECT_EQ(apply(), "");
  EXPECT_EQ(outcome(), "succeeded");
  EXPECT_EQ(result().Find("kind")->AsString(), "restart");
  // Holds both when the tag is missing from the result and when it is written as an empty string.
  EXPECT_FALSE(result().AsObject().count("tag") && !result().Find("tag")->AsString().empty());
  EXPECT_EQ(fsutil::ReadFile(binary), program(kOld));
}

TEST_F(Helper, APlainRestartThatNeverComesBackFailsLoudly) {
  // A server that answers the probe but is still the process from before.
  write(dir.File("tools/systemctl"), "#!/bin/sh\nexit 0\n", 0755);
  request("restart", "");
  // Unlike a refusal, this failure comes out of Apply as an error, and the result file still
  // records it.
  EXPECT_EQ(apply(), "the site did not come back after the restart");
  EXPECT_EQ(outcome(), "failed");
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
