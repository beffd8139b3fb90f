/*
 * Pins the exact text and paths that the unit rendering, the port check, the environment check and
 * the helper layout produce. The file-local helpers for quoting, joining and cleaning can't be
 * called from here, so their rules are observed through the public functions that use them. Most
 * tests walk a table of inputs and expected outputs, and the failing input or the produced text is
 * attached to the failure message. Nothing touches the real machine: the environment check gets a
 * probe with fixed answers, and paths are handled as text only.
 */
#include <gtest/gtest.h>

#include "internal/domain/update/interfaces.h"
#include "internal/domain/update/update.h"

namespace kestrune::domain::update {
namespace {

TEST(UpdateUnits, ServiceUnitByteForByte) {
  EXPECT_EQ(RenderServiceUnit("kestrune", "/opt/kestrune/kestrune", "/var/lib/kestrune", "8080"),
            "[Unit]\n"
            "Description=Kestrune update helper\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "User=root\n"
            "ExecStart=/opt/kestrune/kestrune apply-update --service kestrune --binary /opt/kestrune/kestrune "
            "--data-dir /var/lib/kestrune --port 8080\n");
}

TEST(UpdateUnits, ServiceUnitQuotesArguments) {
  std::string unit = RenderServiceUnit("my app", "/srv/my app/bin", "/data/100%", "443");
  // The binary path appears twice in the command line, as the program and after --binary, and has
  // to be quoted in both places. In "/data/100%" the percent sign alone forces the quotes and is
  // doubled inside them.
  EXPECT_NE(unit.find("ExecStart=\"/srv/my app/bin\" apply-update --service \"my app\" --binary \"/srv/my app/bin\" "
                      "--data-dir \"/data/100%%\" --port 443\n"),
            std::string::npos)
      << unit;
}

TEST(UpdateUnits, QuotingTable) {
  // Observed through the --service argument of the service unit.
  struct Case {
    std::string arg, quoted;
  };
  const std::vector<Case> cases = {
      {"/opt/app/server", "/opt/app/server"},
      {"/srv/my app", "\"/srv/my app\""},
      {"/srv/100%", "\"/srv/100%%\""},
      {"a$HOME", "\"a$$HOME\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"a;b", "\"a;b\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nfeed\rreturn", "\"line\\nfeed\\rreturn\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string unit = RenderServiceUnit(c.arg, "/bin/x", "/d", "1");
    // The neighbouring option names fix both ends of the argument, so a missing quote or a stray
    // character after it fails the search.
    std::string want = "--service " + c.quoted + " --binary";
    EXPECT_NE(unit.find(want), std::string::npos) << c.arg << "\n" << unit;
  }
}

TEST(UpdateUnits, PathUnitByteForByte) {
  // The text ends in a newline because the renderer's line list closes with an empty element.
  const std::string want =
      "[Unit]\n"
      "Description=Watch for a Kestrune restart request\n"
      "\n"
      "[Path]\n"
      "PathExists=/var/lib/app/update-restart-request.json\n"
      "Unit=kestrune-update.service\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(RenderPathUnit("/var/lib/app"), want);
  EXPECT_EQ(RenderPathUnit("/var/lib/app/"), want);
  // Cleaning drops the doubled slash and the ".", and ".." takes "tmp" with it, which leaves
  // /var/lib/app.
  EXPECT_EQ(RenderPathUnit("/var//lib/./tmp/../app", "/usr/bin/app"), want);
}

TEST(UpdateUnits, PathUnitEscapesSpecifiers) {
  // systemd would read "%d" as a specifier and watch another path.
  std::string unit = RenderPathUnit("/srv/100%data");
  // The newlines on both sides make this match a whole line, not part of a longer setting.
  EXPECT_NE(unit.find("\nPathExists=/srv/100%%data/update-restart-request.json\n"), std::string::npos) << unit;
}

TEST(UpdateValidatePort, Range) {
  struct Case {
    std::string port;
    bool ok;
  };
  // 0 and 65536 lie just outside the range, while the last value has twenty digits and is too
  // large for int64_t. Every rejected row must end in the same error, whether parsing or the range
  // check refused it.
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"80", true},
                                         {"65535", true},
                                         {"0", false},
                                         {"65536", false},
                                         {"-1", false},
                                         {"80a", false},
                                         {" 80", false},
                                         {"", false},
                                         {"99999999999999999999", false}}) {
    SCOPED_TRACE(c.port);
    if (c.ok) {
      EXPECT_NO_THROW(ValidatePort(c.port));
      // Skips the block below, which treats a normal return as a failure.
      continue;
    }
    try {
      ValidatePort(c.port);
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, errInvalidPort);
      EXPECT_EQ(e.Text(), "The port must be a number between 1 and 65535.");
    }
  }
}

// Answers with the three values given at construction, so the outcome doesn't depend on the
// machine or user running the tests.
class fixedProbe : public MachineProbe {
 public:
  fixedProbe(std::string os, bool systemd, bool root) : os_(std::move(os)), systemd_(systemd), root_(root) {}
  bool IsRoot() override { return root_; }
  std::string OS() override { return os_; }
  bool SystemdRunning() override { return systemd_; }

 private:
  std::string os_;
  bool systemd_, root_;
};

TEST(UpdateCheckInstallEnvironment, ChecksInOrder) {
  struct Case {
    fixedProbe probe;
    errors::Error want;
  };
  // Each row passes one more check than the row before. The first fails all three and must still
  // report Linux, which proves the order.
  std::vector<Case> cases = {
      {fixedProbe("darwin", false, false), errBrowserUpdatesNeedLinux},
      {fixedProbe("linux", false, false), errBrowserUpdatesNeedSystemd},
      {fixedProbe("linux", true, false), errRunAsRoot},
      {fixedProbe("linux", true, true), errors::Error()},
  };
  for (auto& c : cases) {
    // Stays a default error when nothing is thrown, which is what the last row expects.
    errors::Error got;
    try {
      CheckInstallEnvironment(c.probe);
    } catch (const errors::Error& e) {
      got = e;
    }
    EXPECT_EQ(got, c.want) << got.Text();
  }
}

TEST(UpdateHelperLayout, Paths) {
  HelperLayout l{"/var/lib/app/", "/usr/local/bin/app"};
  EXPECT_EQ(l.UpdatesDir(), "/var/lib/app/updates");
  EXPECT_EQ(l.StagedDir("v1.2.3"), "/var/lib/app/updates/v1.2.3");
  EXPECT_EQ(l.RestartRequestPath(), "/var/lib/app/update-restart-request.json");
  EXPECT_EQ(l.ResultPath(), "/var/lib/app/update-result.json");
  EXPECT_EQ(l.ResultTempPath(), "/var/lib/app/update-result.json.tmp");
  // The suffix is appended to the binary path as given; unlike the data directory paths, this one
  // isn't cleaned.
  EXPECT_EQ(l.PreviousPath(), "/usr/local/bin/app.previous");

  HelperLayout relative{"data/../state/./", "app"};
  EXPECT_EQ(relative.UpdatesDir(), "state/updates");
  // A leading ".." has nothing to cancel in a relative path and is kept, while at the root it is
  // dropped, as the next line shows.
  EXPECT_EQ((HelperLayout{"../x", ""}).ResultPath(), "../x/update-result.json");
  EXPECT_EQ((HelperLayout{"/..", ""}).ResultPath(), "/update-result.json");
}

}  // namespace
}  // namespace kestrune::domain::update
