/*
 * Turns browser updates on or off for a service and, in a separate run, carries out one restart
 * request. Enabling settles the binary, data directory and port before it writes units, and takes
 * the units away again if a later step fails. A request goes from Apply into a helperRun, whose
 * methods share the result, tempDir and stagedTag. carryOut picks a plain restart or an install;
 * the install checks, copies, verifies, swaps and restarts in that order, and rolls back if the
 * new version stays away. finish records the outcome before it cleans up.
 */
#include "internal/infrastructure/useCases/helperUseCases.h"

#include "internal/infrastructure/update/helper.h"
#include "internal/infrastructure/update/release.h"
#include "platform/fsutil/fsutil.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace context = platform::context;
namespace errors = platform::errors;
namespace text = platform::text;

namespace {

constexpr std::string_view kDefaultService = "kestrune";
constexpr std::string_view kDefaultPort = "8080";
constexpr std::string_view kNotEnabled = "Browser updates were not enabled, nothing to remove.";
constexpr std::string_view kDisabled =
    "Browser updates are disabled. The restart request, the result, the staged files and the backups were left "
    "in place.";

// Puts the failed step in front of the cause's text, so a verifier error reads "signature check:
// ..." in the log.
errors::Error wrapped(const std::string& prefix, const errors::Error& cause) {
  return errors::WithText(prefix + cause.Text(), cause);
}

}  // namespace

// ---- enabling and disabling ----

std::string EnableBrowserUpdatesUseCase::Enable(const context::Context& ctx, const update::InstallOptions& options) {
  update::CheckInstallEnvironment(*d.probe);
  const std::string service = options.Service.empty() ? std::string(kDefaultService) : options.Service;
  const std::optional<update::ServiceDescription> found = d.locator->Locate(ctx, service);
  // An explicit option wins over what the locator found, so both paths can be given by hand for a
  // service that Locate does not know.
  const std::string binary = !options.Binary.empty() ? options.Binary : found ? found->BinaryPath : "";
  const std::string dataDir = !options.DataDir.empty() ? options.DataDir : found ? found->DataDir : "";
  if (binary.empty()) throw update::ErrServiceNotFound;
  // With a located service only the data directory is unknown; without one, the service itself is
  // what could not be found.
  if (dataDir.empty()) throw found ? update::ErrDataDirNotFound : update::ErrServiceNotFound;
  std::string port = options.Port;
  // The port comes from the option, then from the located service's environment file, then from
  // the 8080 default. It is validated before the first unit is written, so a bad port leaves
  // nothing to undo.
  if (port.empty() && found) port = d.locator->PortFromEnvironmentFile(ctx, found->EnvironmentFile).value_or("");
  if (port.empty()) port = std::string(kDefaultPort);
  update::ValidatePort(port);

  try {
    // Both unit files must be on disk before DaemonReload, which makes systemd read them, and the
    // reload must precede EnableNow. Only the path unit is enabled here. The status comes last, so
    // it is written only after the units are in place.
    d.units->Write(ctx, kHelperServiceUnit, update::RenderServiceUnit(service, binary, dataDir, port));
    d.units->Write(ctx, kHelperPathUnit, update::RenderPathUnit(dataDir));
    d.manager->DaemonReload(ctx);
    d.manager->EnableNow(ctx, kHelperPathUnit);
    update::HelperStatus status;
    status.Version = 1;
    status.Service = service;
    status.Binary = binary;
    status.DataDir = dataDir;
    status.InstalledAt = d.now();
    d.status->Write(ctx, dataDir, status);
  } catch (const std::exception& e) {
    // Copied before the undo steps run, since they throw and catch exceptions of their own.
    errors::Error err = errors::From(e);
    // Undo as far as it goes; the step's own failure is the one reported.
    auto quietly = [](auto&& step) {
      try {
        step();
      } catch (const std::exception&) {
        // Each undo step is tried whatever the others did.
      }
    };
    quietly([&] { d.manager->DisableNow(ctx, kHelperPathUnit); });
    quietly([&] { d.units->Remove(ctx, kHelperServiceUnit); });
    quietly([&] { d.units->Remove(ctx, kHelperPathUnit); });
    quietly([&] { d.manager->DaemonReload(ctx); });
    throw err;
  }
  return "Browser updates are enabled for " + service + ".\nInstalled " + std::string(kHelperPathUnit) + " and " +
         std::string(kHelperServiceUnit) + " (port " + port + ") and wrote update-helper.json in " + dataDir +
         ".\nTo undo it, run: kestrune disable-browser-updates";
}

std::string DisableBrowserUpdatesUseCase::Disable(const context::Context& ctx, const update::InstallOptions& options) {
  // A machine without Linux or a running systemd gets the "not enabled" message instead of the
  // error CheckInstallEnvironment could throw.
  if (d.probe->OS() != "linux" || !d.probe->SystemdRunning()) return std::string(kNotEnabled);
  update::CheckInstallEnvironment(*d.probe);
  const std::string service = options.Service.empty() ? std::string(kDefaultService) : options.Service;
  std::string dataDir = options.DataDir;
  if (dataDir.empty()) {
    if (auto found = d.locator->Locate(ctx, service)) dataDir = found->DataDir;
  }
  try {
    d.manager->DisableNow(ctx, kHelperPathUnit);
  } catch (const std::exception&) {
    // The unit may never have been enabled.
  }
  bool removed = false;
  for (std::string_view unit : {kHelperPathUnit, kHelperServiceUnit}) {
    try {
      // Remove stands on the left of the || so that it still runs once removed is true; the other
      // way round, removing the path unit would skip the service unit.
      removed = d.units->Remove(ctx, unit) || removed;
    } catch (const std::exception&) {
      // Counted as not removed.
    }
  }
  // Checked only after both units were tried, so an unknown data directory does not keep them from
  // being removed.
  if (dataDir.empty()) throw update::ErrDataDirNotFound;
  removed = d.status->Remove(ctx, dataDir) || removed;
  if (!removed) return std::string(kNotEnabled);
  d.manager->DaemonReload(ctx);
  return std::string(kDisabled);
}

// ---- the helper's run ----

struct helperRun {
  // Borrowed from the use case and the caller of Apply, so a run must not outlive that call.
  ApplyRestartRequestDeps& d;
  const context::Context& ctx;
  update::Result result;
  // Empty until copyAndVerify creates the directory; cleanUp removes it only when it is set.
  std::string tempDir;
  // Set only once the tag has passed validation, because cleanUp builds the path it deletes from
  // it. A request refused earlier leaves the staged files alone.
  std::string stagedTag;

  platform::timeutil::Time now() const { return d.clock->Now(); }
  void log(const std::string& line) const { d.logger->Printf(line); }

  // A failed write is logged and swallowed, so trouble with the result file does not stop a
  // restart or a rollback halfway.
  void record() {
    try {
      d.results->Write(ctx, result);
    } catch (const std::exception& e) {
      log("update-result.json could not be written: " + errors::From(e).Text());
    }
  }

  // The result is written before the cleanup, so a slow or failing removal cannot hold back the
  // outcome.
  void finish(std::string_view outcome) {
    result.FinishedAt = now();
    result.Outcome = std::string(outcome);
    record();
    cleanUp();
  }

  // For failures that leave the installed program in place: the outcome is "failed", but the
  // returned error is empty, so Apply does not throw.
  errors::Error refuse(const errors::Error& err) {
    log("restart request refused or failed: " + err.Text());
    finish(update::OutcomeFailed);
    return {};
  }

  // Records the same outcome as refuse but hands the error back, which makes Apply throw it.
  errors::Error failLoudly(const errors::Error& err) {
    log("restart request failed: " + err.Text());
    finish(update::OutcomeFailed);
    return err;
  }

  void removeTreeQuietly(const std::string& path) {
    try {
      d.files->RemoveAll(ctx, path);
    } catch (const std::exception& e) {
      log("could not remove " + path + ": " + errors::From(e).Text());
    }
  }

  template <typename Test>
  void requireEntry(const std::string& path, std::string_view what, Test test) {
    update::FileInfo info;
    try {
      info = d.files->Lstat(ctx, path);
    } catch (const std::exception& e) {
      throw wrapped(path + ": ", errors::From(e));
    }
    // Lstat describes the entry itself, not what a link points to. The link test comes before the
    // type test so that a link is reported as a link.
    if (info.IsSymlink) throw errors::Make<update::SymlinkError>(path);
    if (!test(info)) throw errors::New(path + " is not " + std::string(what));
  }
  void requireDir(const std::string& path) {
    requireEntry(path, "a directory", [](const update::FileInfo& i) { return i.IsDir; });
  }
  void requireFile(const std::string& path) {
    requireEntry(path, "a regular file", [](const update::FileInfo& i) { return i.IsRegular; });
  }

  void cleanUp() {
    if (!tempDir.empty()) removeTreeQuietly(tempDir);
    if (stagedTag.empty()) return;
    try {
      // If the parent directory were a link, the path below it would lead elsewhere and the
      // removal would delete files there.
      requireDir(d.layout.UpdatesDir());
    } catch (const std::exception& e) {
      log("staged files left in place: " + errors::From(e).Text());
      return;
    }
    const std::string dir = d.layout.StagedDir(stagedTag);
    update::FileInfo info;
    try {
      info = d.files->Lstat(ctx, dir);
    } catch (const std::exception&) {
      // Nothing there to remove.
      return;
    }
    if (!info.IsSymlink) {
      removeTreeQuietly(dir);
      return;
    }
    // A link is removed as a link; what it points to stays untouched.
    try {
      d.files->Remove(ctx, dir);
    } catch (const std::exception& e) {
      log("could not remove " + dir + ": " + errors::From(e).Text());
    }
  }

  // Returns the error instead of throwing it, so carryOut can still record the running state
  // before refusing.
  std::optional<errors::Error> symlinkedDataFile(const std::string& path) {
    try {
      if (d.files->Lstat(ctx, path).IsSymlink) return errors::Make<update::SymlinkError>(path);
    } catch (const std::exception&) {
      // Nothing there, or nothing to look at: not a link.
    }
    return std::nullopt;
  }

  bool isBackUp(const update::RunningInfo& before, platform::timeutil::Time start, const std::string& expected) {
    if (!d.health->Healthy(ctx)) return false;
    std::optional<update::RunningInfo> info = d.running->Read(ctx);
    // A healthy answer is not enough, as the process from before the restart may still be the one
    // replying; the running record must be newer too.
    if (!info || !info->IsNewerThan(before, start)) return false;
    return expected.empty() || info->Version == expected;
  }

  bool restartAndAwait(const std::string& expected) {
    const update::RunningInfo before = d.running->Read(ctx).value_or(update::RunningInfo{});
    const platform::timeutil::Time start = now();
    try {
      d.service->Restart(ctx);
    } catch (const std::exception& e) {
      log("restarting the service failed: " + errors::From(e).Text());
      return false;
    }
    for (;;) {
      // The limit is tested before the probe. With probes that take no time they fall at seconds 0
      // to 59, and second 60 returns false without another one.
      if (now().Sub(start) >= ApplyRestartRequestUseCase::kComeBackLimit) return false;
      if (isBackUp(before, start, expected)) return true;
      d.clock->Sleep(std::chrono::seconds(1));
    }
  }

  // The copy goes to a temporary name beside the destination and is then renamed over it, so a
  // failed copy leaves the destination as it was. A leftover from an interrupted run is removed
  // first.
  void replaceViaTemp(const std::string& source, const std::string& destination, const std::string& temporary) {
    try {
      removeThroughQuietly(temporary);
      d.files->Copy(ctx, source, temporary, 0755);
      d.files->Rename(ctx, temporary, destination);
    } catch (const std::exception& e) {
      errors::Error err = errors::From(e);
      removeThroughQuietly(temporary);
      throw err;
    }
  }

  void removeThroughQuietly(const std::string& path) {
    try {
      d.files->Remove(ctx, path);
    } catch (const std::exception&) {
      // Missing, or to be reported by the step that needs it gone.
    }
  }

  std::string assetName() const { return infrastructure::update::ProgramAssetName(result.Tag, d.platform); }

  // The program's copy inside tempDir and its digest; the path is good only until cleanUp removes
  // that directory.
  struct verified {
    std::string path;
    std::string digest;
  };

  // Goes from the outer directory inwards, since a check on a file means little if a directory
  // above it is a link.
  void requireStagedFiles() {
    requireDir(d.layout.UpdatesDir());
    const std::string dir = d.layout.StagedDir(result.Tag);
    requireDir(dir);
    for (const std::string& name : {assetName(), std::string("checksums.txt"), std::string("checksums.txt.sig")}) {
      requireFile(dir + "/" + name);
    }
  }

  verified copyAndVerify() {
    // Everything below is checked on these copies, so a later change to the staged files does not
    // affect what gets installed.
    tempDir = d.files->MakePrivateTempDir(ctx);
    const std::string dir = d.layout.StagedDir(result.Tag);
    const std::string program = assetName();
    for (const std::string& name : {program, std::string("checksums.txt"), std::string("checksums.txt.sig")}) {
      const std::string source = dir + "/" + name;
      try {
        d.files->Copy(ctx, source, tempDir + "/" + name, 0600);
      } catch (const std::exception& e) {
        throw wrapped("copying " + source + ": ", errors::From(e));
      }
    }
    try {
      // The signature covers checksums.txt, and that file's line covers the program, so the
      // signature must hold before the line is used.
      d.verifier->Verify(ctx, tempDir + "/checksums.txt", tempDir + "/checksums.txt.sig");
    } catch (const std::exception& e) {
      throw wrapped("signature check: ", errors::From(e));
    }
    auto expected = update::ChecksumFor(d.files->ReadFile(ctx, tempDir + "/checksums.txt"), program);
    if (!expected) throw errors::New("checksums.txt has no line for " + text::Quote(program));
    const std::string digest = update::SHA256Hex(d.files->ReadFile(ctx, tempDir + "/" + program));
    if (digest != *expected) throw errors::New("sha-256 mismatch for the staged " + text::Quote(program));
    return {tempDir + "/" + program, digest};
  }

  // Keeps the current binary as the previous one first, because rollBack restores from that copy.
  // The installed binary stays untouched until the final rename, so an error here needs no
  // rollback.
  void swapBinary(const verified& v) {
    const std::string& binary = d.layout.BinaryPath;
    try {
      replaceViaTemp(binary, d.layout.PreviousPath(), binary + ".previous.tmp");
    } catch (const std::exception& e) {
      throw wrapped("keeping the previous binary: ", errors::From(e));
    }
    const std::string fresh = binary + ".new";
    removeThroughQuietly(fresh);
    try {
      d.files->Copy(ctx, v.path, fresh, 0755);
    } catch (const std::exception& e) {
      errors::Error err = errors::From(e);
      removeThroughQuietly(fresh);
      throw wrapped("writing the new binary: ", err);
    }
    try {
      // The digest once more, right before the file takes the program's place.
      if (update::SHA256Hex(d.files->ReadFile(ctx, fresh)) != v.digest) {
        throw errors::New(fresh + " changed after it was verified");
      }
      d.files->Chmod(ctx, fresh, 0755);
      try {
        d.files->Rename(ctx, fresh, binary);
      } catch (const std::exception& e) {
        throw wrapped("installing the new binary: ", errors::From(e));
      }
    } catch (const std::exception& e) {
      errors::Error err = errors::From(e);
      removeThroughQuietly(fresh);
      throw err;
    }
  }

  errors::Error rollBack() {
    const std::string& binary = d.layout.BinaryPath;
    log("version " + result.Tag + " did not come up, restoring " + d.layout.PreviousPath());
    try {
      replaceViaTemp(d.layout.PreviousPath(), binary, binary + ".restore");
    } catch (const std::exception& e) {
      // Loud because the new program, which did not come up, is still the installed one.
      return failLoudly(wrapped("the previous binary could not be restored, the site may be down: ", errors::From(e)));
    }
    // FromVersion is not empty here, as installUpdate refuses without it, so the restored program
    // must report exactly that version.
    if (restartAndAwait(result.FromVersion)) {
      finish(update::OutcomeRolledBack);
      return {};
    }
    return failLoudly(errors::New("the previous version did not come back after the rollback"));
  }

  errors::Error installUpdate() {
    // The old version is needed twice: to validate the tag against and to recognise the service
    // after a rollback.
    if (result.FromVersion.empty()) {
      return refuse(errors::New("the running version could not be read from update-running.json"));
    }
    try {
      update::ValidateRestartTag(result.Tag, result.FromVersion);
    } catch (const std::exception& e) {
      return refuse(wrapped("tag " + text::Quote(result.Tag) + ": ", errors::From(e)));
    }
    stagedTag = result.Tag;
    verified v;
    try {
      requireStagedFiles();
      v = copyAndVerify();
      swapBinary(v);
    } catch (const errors::Error& err) {
      return refuse(err);
    }
    if (restartAndAwait(result.Tag)) {
      finish(update::OutcomeSucceeded);
      return {};
    }
    return rollBack();
  }

  errors::Error plainRestart() {
    if (restartAndAwait("")) {
      finish(update::OutcomeSucceeded);
      return {};
    }
    return failLoudly(errors::New("the site did not come back after the restart"));
  }

  errors::Error carryOut(const errors::Error& readError) {
    errors::Error deleteError;
    try {
      // The request is deleted before it is acted on, even if it could not be read, so a later run
      // does not find it again.
      d.requests->Delete(ctx);
    } catch (const std::exception& e) {
      deleteError = errors::From(e);
    }
    // Both names are looked at before record writes, so the checks see them as they were found.
    std::optional<errors::Error> linkError = symlinkedDataFile(d.layout.ResultPath());
    if (!linkError) linkError = symlinkedDataFile(d.layout.ResultTempPath());
    if (auto info = d.running->Read(ctx)) result.FromVersion = info->Version;
    record();
    // The "running" result is already recorded by now. The errors are held until here, and the
    // read error takes precedence over the delete and link errors.
    if (readError) return refuse(readError);
    if (deleteError) return refuse(deleteError);
    if (linkError) return refuse(*linkError);
    if (result.Kind == update::KindUpdate) return installUpdate();
    if (result.Kind == update::KindRestart) return plainRestart();
    return refuse(errors::New("unknown restart kind " + text::Quote(result.Kind)));
  }
};

void ApplyRestartRequestUseCase::Apply(const context::Context& ctx) {
  update::RestartRequest request;
  errors::Error readError;
  try {
    request = d.requests->Read(ctx);
  } catch (const std::exception& e) {
    readError = errors::From(e);
    if (errors::Is(readError, update::ErrNoRestartRequest)) {
      d.logger->Printf("no restart request found, nothing to do");
      return;
    }
    if (const auto* partial = errors::As<infrastructure::update::RequestDecodeError>(readError)) {
      // Keeps the fields that could be decoded, so the recorded result can show kind and tag
      // although the request will be refused.
      request = partial->Partial;
    }
  }
  helperRun run{d, ctx, {}, {}, {}};
  run.result.Outcome = std::string(update::OutcomeRunning);
  run.result.Kind = request.Kind;
  run.result.Tag = request.Tag;
  run.result.StartedAt = d.clock->Now();
  errors::Error loud;
  try {
    loud = run.carryOut(readError);
  } catch (const std::exception& e) {
    loud = run.failLoudly(errors::New(std::string("panic: ") + e.what()));
  } catch (...) {
    // The helper's run: whatever stops it must still end in a result, or
    // the server waits for one that never comes.
    loud = run.failLoudly(errors::New("panic: unknown fault"));
  }
  if (loud) throw loud;
}

}  // namespace kestrune::infrastructure::useCases
