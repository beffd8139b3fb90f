// Installing and removing the helper's units in a scratch unit directory,
// with a stand-in systemctl on PATH; the written units must pass
// systemd-analyze verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/infrastructure/update/helper.h"
#include "internal/infrastructure/update/stores.h"
#include "internal/infrastructure/useCases/helperUseCases.h"
#include "platform/fsutil/fsutil.h"
#include "platform/text/text.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace fs = std::filesystem;
namespace fsutil = platform::fsutil;
namespace upd = infrastructure::update;

// The machine as the commands need it: Linux with systemd, run as root.
class ReadyMachine final : public update::MachineProbe {
 public:
  // Fixed answers let the commands pass their machine checks under whatever account and system the
  // tests run.
  bool IsRoot() override { return true; }
  std::string OS() override { return "linux"; }
  bool SystemdRunning() override { return true; }
};

class BrowserUpdates : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(units);
    fs::create_directories(data);
    fs::create_directories(dir.File("tools"));
    program = dir.File("opt/kestrune");
    fs::create_directories(dir.File("opt"));
    fsutil::WriteFile(program, "#!/bin/sh\n", 0755);
    standIn("exit 0");
    path.Set("PATH",
             dir.File("tools") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  }

  // The stand-in systemctl logs its arguments, then runs the given line.
  void standIn(const std::string& line) {
    // Each call appends one line with its arguments joined by spaces, so the log shows the calls
    // in order. The line is logged before the given command runs, so failing calls appear too.
    // Calling this again replaces the earlier behaviour.
    fsutil::WriteFile(dir.File("tools/systemctl"),
                      "#!/bin/sh\necho \"$*\" >> '" + dir.File("systemctl.log") + "'\n" + line + "\n", 0755);
  }

  // Each call builds new objects over the same directories, so an enable and a later disable share
  // state only through files. The clock is fixed.
  BrowserUpdatesDeps deps() {
    auto unitDir = std::make_shared<upd::SystemdUnits>(units);
    return BrowserUpdatesDeps{std::make_shared<ReadyMachine>(),
                              unitDir,
                              unitDir,
                              std::make_shared<upd::SystemctlControl>(std::string(kHelperServiceUnit)),
                              std::make_shared<upd::JSONHelperStatusWriter>(),
                              [] { return platform::timeutil::Time::FromUnix(1'800'000'000); }};
  }
  // A missing log means systemctl never ran, which reads as empty.
  std::string log() const {
    return fs::exists(dir.File("systemctl.log")) ? fsutil::ReadFile(dir.File("systemctl.log")) : "";
  }

  // Must stay the first member: the initialisers of units and data call dir.File, and members are
  // initialised in the order of declaration.
  testsupport::TempDir dir;
  std::string units = dir.File("units");
  std::string data = dir.File("var/lib/k");
  std::string program;
  testsupport::ScopedEnv path;
};

TEST_F(BrowserUpdates, EnableWritesUnitsThatSystemdAcceptsAndDisableRemovesThem) {
  // The server's own unit names the program, the data directory and the
  // environment file with the port.
  fsutil::WriteFile(dir.File("k.env"), "PORT=abc\nPORT='9090'\n", 0644);
  // Enable has to pick the right parts out of this. The leading "-" is dropped, the program ends
  // before its flag, and the first path of the first ReadWritePaths line is the data directory, so
  // /tmp and /elsewhere are passed over. In the environment file "abc" is no port, so the quoted
  // 9090 on the next line is used.
  fsutil::WriteFile(units + "/kestrune.service",
                    "[Service]\nExecStart=-" + program + " --flag\nReadWritePaths=-" + data +
                        " /tmp\nReadWritePaths=/elsewhere\nEnvironmentFile=-" + dir.File("k.env") + "\n",
                    0644);
  EnableBrowserUpdatesUseCase enable(deps());
  // With empty options the service, program, data directory and port must all come from the unit
  // file.
  const std::string message = enable.Enable(platform::context::Background(), {});
  EXPECT_EQ(message,
            "Browser updates are enabled for kestrune.\nInstalled kestrune-update.path and "
            "kestrune-update.service (port 9090) and wrote update-helper.json in " +
                data + ".\nTo undo it, run: kestrune disable-browser-updates");
  // The whole log is compared, which also fixes the order: systemd reads the new unit files before
  // the path unit is enabled and started.
  EXPECT_EQ(log(), "daemon-reload\nenable --now kestrune-update.path\n");
  EXPECT_EQ(fs::status(units + "/kestrune-update.service").permissions(), static_cast<fs::perms>(0644));
  upd::FileHelperDetector detector(data + "/update-helper.json");
  EXPECT_TRUE(detector.Installed(platform::context::Background()));

  testsupport::ProcessOptions o;
  // Both units are verified together because the path unit activates the service.
  o.args = {"verify", units + "/kestrune-update.service", units + "/kestrune-update.path"};
  o.timeout = std::chrono::seconds(60);
  auto verify = testsupport::RunProcess("/usr/bin/systemd-analyze", o);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // systemd-analyze can print warnings and still exit with 0, so its error output must be empty as
  // well.
  EXPECT_EQ(verify.err, "");

  DisableBrowserUpdatesUseCase disable(deps());
  EXPECT_EQ(disable.Disable(platform::context::Background(), {}),
            "Browser updates are disabled. The restart request, the result, the staged files and the backups were "
            "left in place.");
  EXPECT_FALSE(fs::exists(units + "/kestrune-update.service"));
  EXPECT_FALSE(fs::exists(units + "/kestrune-update.path"));
  EXPECT_FALSE(detector.Installed(platform::context::Background()));
  // Disabling twice is no error; only the message differs.
  EXPECT_EQ(disable.Disable(platform::context::Background(), {}),
            "Browser updates were not enabled, nothing to remove.");
}

TEST_F(BrowserUpdates, AFailedEnableRemovesItsUnits) {
  // Only the enable call fails. The earlier daemon-reload still exits with 0, so the failure comes
  // after the units were written and there is something to remove. The text on standard error must
  // end up in the message.
  standIn("[ \"$1\" = enable ] && { echo 'unit masked' >&2; exit 1; }\nexit 0");
  EnableBrowserUpdatesUseCase enable(deps());
  try {
    // The options are the service, the program, the data directory and the port, in that order;
    // empty ones are left for Enable to work out.
    enable.Enable(platform::context::Background(), {"", program, data, ""});
    ADD_FAILURE() << "enabled";
  } catch (const platform::errors::Error& err) {
    EXPECT_EQ(err.Text(), "systemctl enable --now kestrune-update.path: exit status 1: unit masked");
  }
  EXPECT_FALSE(fs::exists(units + "/kestrune-update.service"));
  EXPECT_FALSE(fs::exists(units + "/kestrune-update.path"));
  EXPECT_FALSE(fs::exists(data + "/update-helper.json"));
}

TEST_F(BrowserUpdates, WhatIsMissingOrWrongIsRefusedBeforeAnythingChanges) {
  struct Case {
    update::InstallOptions options;
    std::string error;
  };
  // No server unit exists here, so nothing can be discovered: the first two cases lack a data
  // directory, and a program alone does not help. The last two have all paths, but ports just
  // below and well above the range.
  const Case cases[] = {
      {{}, "Could not find the Kestrune service. Pass --service, --binary and --data-dir."},
      {{"", program, "", ""}, "Could not find the Kestrune service. Pass --service, --binary and --data-dir."},
      {{"", program, data, "0"}, "The port must be a number between 1 and 65535."},
      {{"", program, data, "70000"}, "The port must be a number between 1 and 65535."},
  };
  for (const auto& c : cases) {
    EnableBrowserUpdatesUseCase enable(deps());
    try {
      enable.Enable(platform::context::Background(), c.options);
      ADD_FAILURE() << "enabled";
    } catch (const platform::errors::Error& err) {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
  // An empty log and an empty unit directory show that the refusals came before any systemctl call
  // or unit file.
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(fs::is_empty(units));
}

// The command runs as root; the data directory belongs to the service
// account, which may have planted links to any file it wants overwritten.
TEST_F(BrowserUpdates, EnableNeverWritesThroughALinkInTheDataDirectory) {
  const std::string victim = dir.File("shadow");
  fsutil::WriteFile(victim, "root:secret\n", 0600);
  // The link sits at the temporary name beside the final file, so a plain open for writing there
  // would follow it and overwrite the victim.
  fs::create_symlink(victim, data + "/update-helper.json.tmp");
  EnableBrowserUpdatesUseCase enable(deps());
  enable.Enable(platform::context::Background(), {"", program, data, ""});
  EXPECT_EQ(fsutil::ReadFile(victim), "root:secret\n");
  // symlink_status looks at the name itself, whereas status would follow a link and report on its
  // target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data + "/update-helper.json")));
  EXPECT_EQ(fs::status(data + "/update-helper.json").permissions(), static_cast<fs::perms>(0644));

  // A link at the final name is refused, and the units go again.
  fs::remove(data + "/update-helper.json");
  fs::create_symlink(victim, data + "/update-helper.json");
  try {
    enable.Enable(platform::context::Background(), {"", program, data, ""});
    ADD_FAILURE() << "enabled";
  } catch (const platform::errors::Error& err) {
    EXPECT_EQ(err.Text(), data + "/update-helper.json is a symbolic link, which is not written through");
  }
  EXPECT_EQ(fsutil::ReadFile(victim), "root:secret\n");
  EXPECT_TRUE(fs::is_symlink(data + "/update-helper.json"));
  // The first run had installed these units, so a failed second run also removes units that were
  // there before it.
  EXPECT_FALSE(fs::exists(units + "/kestrune-update.service"));
  EXPECT_FALSE(fs::exists(units + "/kestrune-update.path"));
}

// A unit file is replaced, not written through: a link in its place is
// refused and an old file's looser mode does not survive.
TEST_F(BrowserUpdates, UnitFilesAreReplacedWithExactlyTheirMode) {
  // The chmod that follows sets 0666 outright, because the umask can reduce a mode given at
  // creation; with 022 it would already be 0644 and the check would prove nothing.
  fsutil::WriteFile(units + "/kestrune-update.path", "old", 0666);
  ::chmod((units + "/kestrune-update.path").c_str(), 0666);
  EnableBrowserUpdatesUseCase enable(deps());
  enable.Enable(platform::context::Background(), {"", program, data, ""});
  EXPECT_EQ(fs::status(units + "/kestrune-update.path").permissions(), static_cast<fs::perms>(0644));
  EXPECT_NE(fsutil::ReadFile(units + "/kestrune-update.path"), "old");

  const std::string victim = dir.File("victim");
  fsutil::WriteFile(victim, "keep", 0600);
  // The unit from the first run has to go first, since create_symlink fails on an existing name.
  fs::remove(units + "/kestrune-update.service");
  fs::create_symlink(victim, units + "/kestrune-update.service");
  EXPECT_THROW(enable.Enable(platform::context::Background(), {"", program, data, ""}), platform::errors::Error);
  EXPECT_EQ(fsutil::ReadFile(victim), "keep");
}

// The status probe reads only the exit status: what systemctl prints goes
// to the capture pipe and its complaints nowhere, never into the helper's
// own log.
TEST_F(BrowserUpdates, TheStatusProbeDiscardsStandardErrorNotOutput) {
  const std::string fds = dir.File("fds");
  // $$ stays the process id of the main shell even inside $(...), so readlink reports where the
  // script's own output and errors go, not the pipe of the substitution. Exit status 3 is what
  // systemctl is-active gives for an inactive unit.
  standIn("out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)\necho \"$out\n$err\" > '" + fds + "'\nexit 3");
  upd::SystemctlControl control("kestrune.service");
  EXPECT_FALSE(control.Status(platform::context::Background()));
  const auto lines = platform::text::Split(fsutil::ReadFile(fds), "\n");
  ASSERT_GE(lines.size(), 2u);
  // Linux shows a pipe as "pipe:" followed by its inode number, so only the start can be compared.
  EXPECT_TRUE(lines[0].starts_with("pipe:")) << lines[0];
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(log(), "is-active --quiet kestrune.service\n");
}

TEST(ServiceUnit, ProgramDataDirectoryAndEnvironmentFile) {
  // The "+" before the program and the "-" before the paths are prefixes and not part of the
  // result. The first ReadWritePaths entry wins over /other, while unknown keys and a line without
  // "=" are passed over.
  auto d = upd::ParseServiceUnit(
      "ExecStart=@\"/opt/a b\" x\nExecStart=+/opt/k/kestrune serve\nReadWritePaths=-/var/lib/k /tmp\n"
      "ReadWritePaths=/other\nEnvironmentFile=-/etc/k.env\nOther=1\nnoequals\n");
  EXPECT_EQ(d.BinaryPath, "/opt/k/kestrune");
  EXPECT_EQ(d.DataDir, "/var/lib/k");
  EXPECT_EQ(d.EnvironmentFile, "/etc/k.env");
  // A value that is no number is skipped and the search goes on. A line starting with "export"
  // does not count as PORT, but spaces around name and value and the quotes are removed.
  EXPECT_EQ(upd::portFromEnvironment("PORT=abc\nPORT=8081\n"), "8081");
  EXPECT_EQ(upd::portFromEnvironment("export PORT=8081\n"), std::nullopt);
  EXPECT_EQ(upd::portFromEnvironment(" PORT = \"7070\" \n"), "7070");
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
