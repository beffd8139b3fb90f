/*
 * Finds newer releases, downloads and verifies one in a background task, and files the restart
 * request that puts it in place. The steps share no memory but meet in stores: a check saves its
 * result, a download starts from that result and keeps a job record, and a restart request reads
 * the job to decide between a plain restart and an update. The reported status is put together
 * from these records on each call. Outcomes are written to the audit trail, including failures in
 * the background task.
 */
#include "internal/infrastructure/useCases/updateUseCases.h"

#include <thread>

#include "internal/infrastructure/update/release.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace audit = domain::audit;
namespace context = platform::context;
namespace errors = platform::errors;
namespace text = platform::text;

namespace {

constexpr std::string_view kCheckedAction = "system.update_checked";
constexpr std::string_view kRestartAction = "system.restart_requested";
constexpr std::string_view kDownloadedAction = "system.update_downloaded";

// Which stage of a download failed: "download" or "verification".
class jobFailure final : public errors::Node {
 public:
  // kind ends up in the job record and selects the audit text in fail(); the message and the chain
  // stay those of the reason.
  jobFailure(std::string kind, errors::Error reason) : kind(std::move(kind)), reason(std::move(reason)) {}
  std::string Message() const override { return reason.Text(); }
  std::vector<errors::Error> Unwrap() const override { return {reason}; }

  std::string kind;
  errors::Error reason;
};

// Runs step; any failure becomes a jobFailure of the given stage.
template <typename F>
void stage(std::string_view kind, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    // An error that already names its stage passes unchanged, so the innermost stage is the one
    // reported.
    if (errors::As<jobFailure>(err)) throw err;
    throw errors::Make<jobFailure>(std::string(kind), err);
  }
}

// Puts context in front of the text and hands the cause on with it.
errors::Error wrapped(std::string_view prefix, const errors::Error& cause) {
  return errors::WithText(std::string(prefix) + cause.Text(), cause);
}

audit::Target releaseTarget(const std::string& tag) { return audit::NewTarget("release", tag, tag); }

}  // namespace

// ---- status ----

update::UpdateStatus updateStatusBuilder::baseStatus(const context::Context& ctx) const {
  return update::NewStatus(currentVersion, store->Load(ctx));
}

// Lays the records over each other in a fixed order: last check, job, then either a pending
// restart request or the result of the last run. A pending request returns early, so an older
// result cannot hide it.
update::UpdateStatus updateStatusBuilder::build(const context::Context& ctx, bool canApply) const {
  update::UpdateStatus s = baseStatus(ctx);
  if (auto job = jobs->Load(ctx)) s = s.WithJob(*job);
  s.CanApply = canApply;
  std::optional<update::Result> result = results->Read(ctx);
  // Set ahead of the request check, because the early return there would skip it.
  if (result) s.FinishedAt = result->FinishedAt;
  try {
    const update::RestartRequest request = requests->Read(ctx);
    return s.WithRestartRequest(request);
  } catch (const std::exception& e) {
    // Only the error for a missing request lets the code go on to the result.
    errors::Error err = errors::From(e);
    // A request file that cannot be read is still a pending request.
    if (!errors::Is(err, update::ErrNoRestartRequest)) return s.WithRestartRequest(update::RestartRequest{});
  }
  if (result) return s.WithResult(*result, currentVersion, now());
  return s;
}

// ---- check ----

CheckForUpdateUseCase::CheckForUpdateUseCase(std::shared_ptr<update::ReleaseFeed> feed,
                                             std::shared_ptr<update::StatusStore> store, std::string currentVersion,
                                             std::shared_ptr<audit::Recorder> recorder, UpdateClock now)
    : feed(std::move(feed)),
      store(std::move(store)),
      currentVersion(std::move(currentVersion)),
      now(std::move(now)),
      recorder(std::move(recorder)) {}

update::UpdateStatus CheckForUpdateUseCase::Check(const context::Context& ctx) {
  const audit::Event failed = audit::NewEvent(std::string(kCheckedAction), audit::CategorySystem);
  return recordingFailure(ctx, *recorder, failed, [&] {
    // If the feed fails, nothing has been saved yet and the previous check result stays in place.
    const update::Release release = feed->Latest(ctx);
    update::CheckResult result;
    result.Latest = release.Tag;
    result.ReleaseURL = release.URL;
    result.ReleaseURLRefused = release.URLRefused;
    result.Notes = release.Notes;
    result.Assets = release.Assets;
    result.CheckedAt = now();
    store->Save(ctx, result);
    // Built from this check alone; a running job or a pending restart is not part of this answer,
    // unlike in build().
    update::UpdateStatus status = update::NewStatus(currentVersion, result);
    audit::Event event = audit::NewEvent(std::string(kCheckedAction), audit::CategorySystem);
    event.Target = releaseTarget(release.Tag);
    event.Params["update_available"] = status.Available;
    recorder->Record(ctx, std::move(event));
    return status;
  });
}

update::UpdateStatus GetUpdateStatusUseCase::GetStatus(const context::Context& ctx, bool mayApply) {
  // The helper is not asked at all for a caller who may not apply updates.
  const bool installed = mayApply && helper->Installed(ctx);
  update::UpdateStatus s = status.build(ctx, installed);
  s.Container = container;
  return s;
}

// ---- restart ----

update::UpdateStatus RequestRestartUseCase::Request(const context::Context& ctx, uint32_t userID,
                                                    const std::string& kind) {
  // request() fills in the kind and tag through a reference, so the event is recorded only after
  // that call has returned.
  audit::Event event = audit::NewEvent(std::string(kRestartAction), audit::CategorySystem);
  static const std::vector<failureReason> restartFailureReasons = {
      {update::ErrUpdateJobRunning, "An update is still being downloaded."}};
  update::UpdateStatus answer = recordingFailure(
      ctx, *recorder, event, [&] { return request(ctx, userID, kind, event); }, restartFailureReasons);
  recorder->Record(ctx, std::move(event));
  return answer;
}

update::UpdateStatus RequestRestartUseCase::request(const context::Context& ctx, uint32_t userID,
                                                    const std::string& kind, audit::Event& event) {
  if (!helper->Installed(ctx)) throw update::ErrCannotApplyUpdates;
  // Keeps reading the status and writing the request together, so two callers under this lock
  // cannot both find no restart pending.
  std::lock_guard lock(mu);
  const update::UpdateStatus before = status.build(ctx, true);
  if (before.State == update::StateDownloading || before.State == update::StateVerifying) {
    throw update::ErrUpdateJobRunning;
  }
  if (before.State == update::StateRestarting) throw update::ErrRestartPending;

  update::RestartRequest due;
  due.Kind = std::string(update::KindRestart);
  due.RequestedAt = now();
  due.RequestedBy = userID;
  // The job decides what is due: with a ready job for v1.4.0 the request becomes an update with
  // tag v1.4.0; with no job, or one in another state, it is a plain restart without a tag.
  if (auto job = jobs->Load(ctx); job && job->State == update::StateReady) {
    due.Kind = std::string(update::KindUpdate);
    due.Tag = job->Tag;
  }
  // A caller may name the kind it expects. If a download became ready in the meantime, a caller
  // asking for a plain restart is refused instead of getting an update; an empty kind accepts
  // either.
  if (!kind.empty() && kind != due.Kind) throw update::ErrRestartMismatch;

  // The old result goes first, so that once the new request is gone the status cannot show the
  // outcome of an earlier run.
  results->Delete(ctx);
  requests->Write(ctx, due);
  update::UpdateStatus after = status.build(ctx, true);
  event.Params["kind"] = due.Kind;
  if (due.Kind == update::KindUpdate) event.Params["tag"] = due.Tag;
  return after;
}

void RecordRunningInfoUseCase::Record() {
  update::RunningInfo info;
  info.Version = version;
  info.Pid = pid;
  info.StartedAt = now();
  // There is no caller context to pass on, so the write runs under the background one.
  store->Write(context::Background(), info);
}

// ---- download ----

StartUpdateDownloadUseCase::StartUpdateDownloadUseCase(StartUpdateDownloadDeps deps) : d(std::move(deps)) {
  // Reads d, since deps has been moved from by now.
  feedHost = infrastructure::update::urlHost(d.feedURL);
  status = updateStatusBuilder{d.store, d.jobs, d.results, d.requests, d.currentVersion, d.now};
  // Nothing joins the detached thread, and an exception leaving it would end the process; that is
  // why run() catches everything execute() throws.
  startTask = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

// start() calls shared_from_this(), which throws for an object no shared_ptr owns, so instances
// have to be created this way.
std::shared_ptr<StartUpdateDownloadUseCase> NewStartUpdateDownloadUseCase(StartUpdateDownloadDeps deps) {
  return std::make_shared<StartUpdateDownloadUseCase>(std::move(deps));
}

// Covers failures up to the start of the task. Once it runs, execute() records the success and
// fail() the failure.
update::UpdateStatus StartUpdateDownloadUseCase::Start(const context::Context& ctx) {
  return recordingFailure(ctx, *d.recorder, audit::NewEvent(std::string(kDownloadedAction), audit::CategorySystem),
                          [&] { return start(ctx); });
}

update::UpdateStatus StartUpdateDownloadUseCase::start(const context::Context& ctx) {
  if (!d.helper->Installed(ctx)) throw update::ErrCannotApplyUpdates;
  // Held from the job check to the saved job, so two calls cannot both start a download.
  std::lock_guard lock(mu);
  if (auto job = d.jobs->Load(ctx); job && job->Occupies()) throw update::ErrUpdateJobRunning;
  if (status.build(ctx, true).State == update::StateRestarting) throw update::ErrRestartPending;
  // Works from the last saved check and does not ask the feed again; without a saved check there
  // is nothing to download.
  std::optional<update::CheckResult> check = store().Load(ctx);
  if (!check || !update::IsNewer(d.currentVersion, check->Latest)) throw update::ErrNothingToUpdate;
  assets files;
  try {
    files = preflight(*check);
  } catch (const std::exception& e) {
    // The details go to the log, while the caller gets one general error.
    d.logger->Printf("update download refused: " + errors::From(e).Text());
    throw update::ErrUpdateCannotBeDownloaded;
  }
  update::Job job;
  job.Tag = check->Latest;
  job.State = std::string(update::StateDownloading);
  job.StartedAt = d.now();
  job.TotalBytes = files.program.Size;
  d.results->Delete(ctx);
  // Saved before the task starts, so the next call already finds this job.
  d.jobs->Save(ctx, job);
  // Taken before the task starts, so the answer shows the job as just saved and not whatever the
  // task has made of it.
  update::UpdateStatus answer = status.build(ctx, true);
  // The task keeps the request's values (the audit origin) but outlives it.
  auto self = shared_from_this();
  context::Context taskCtx = context::WithoutCancel(ctx);
  // The captures are copies because the locals are gone once start() returns, and self keeps this
  // object alive for the task. run() does not take mu, so it never waits for this call.
  startTask([self, taskCtx, job, files] { self->run(taskCtx, job, files); });
  return answer;
}

// Checks all that can be known before any transfer: the tag is acceptable, and the program,
// checksum and signature files are listed with allowed URLs. It throws on the first problem,
// before a job record exists.
StartUpdateDownloadUseCase::assets StartUpdateDownloadUseCase::preflight(const update::CheckResult& check) const {
  const std::string& tag = check.Latest;
  update::ValidateRestartTag(tag, d.currentVersion);
  const std::string programName = infrastructure::update::ProgramAssetName(tag, d.platform);
  auto find = [&](const std::string& name) {
    for (const auto& a : check.Assets) {
      if (a.Name != name) continue;
      // The first entry with the name decides; a refused URL ends the search even if a later entry
      // has the same name.
      if (!update::IsAllowedAssetURL(a.URL, feedHost)) {
        throw errors::New("asset " + text::Quote(name) + " has a url outside the feed host or without https");
      }
      return a;
    }
    throw errors::New("asset " + text::Quote(name) + " is not listed for " + tag);
  };
  assets out;
  out.program = find(programName);
  out.checksums = find("checksums.txt");
  out.signature = find("checksums.txt.sig");
  return out;
}

void StartUpdateDownloadUseCase::run(const context::Context& ctx, update::Job job, const assets& files) {
  try {
    execute(ctx, job, files);
  } catch (const errors::Error& err) {
    // Passed on as it is, so fail() can still find the jobFailure in the chain. The handlers below
    // pass plain text errors, which count as the "download" stage.
    fail(ctx, err, job);
  } catch (const std::exception& e) {
    fail(ctx, errors::New(std::string("panic: ") + e.what()), job);
  } catch (...) {
    // The download task's entry: nothing above it would hear of the
    // failure, and the job must not stay "downloading" for ever.
    fail(ctx, errors::New("panic: unknown fault"), job);
  }
}

// Takes the job from downloading through verifying to ready, saving it at each change. job is a
// reference to run()'s copy, so fail() continues from the state reached here.
void StartUpdateDownloadUseCase::execute(const context::Context& ctx, update::Job& job, const assets& files) {
  const std::string checksumsPath = d.staging->PathFor(job.Tag, files.checksums.Name);
  const std::string signaturePath = d.staging->PathFor(job.Tag, files.signature.Name);
  const std::string programPath = d.staging->PathFor(job.Tag, files.program.Name);

  auto assertDeclaredSize = [&](const update::Asset& asset, const std::string& path) {
    const int64_t size = d.staging->Size(ctx, path);
    // A declared size of 0 means unknown and skips the check. With 1000 declared, 998 received
    // bytes throw.
    if (asset.Size > 0 && size != asset.Size) {
      throw errors::New("received " + std::to_string(size) + " bytes for " + text::Quote(asset.Name) +
                        ", the release declares " + std::to_string(asset.Size));
    }
  };
  stage("download", [&] {
    d.staging->Prepare(ctx, job.Tag);
    d.fetcher->Fetch(ctx, files.checksums, checksumsPath, {});
    assertDeclaredSize(files.checksums, checksumsPath);
    d.fetcher->Fetch(ctx, files.signature, signaturePath, {});
    assertDeclaredSize(files.signature, signaturePath);
    // About one job save per percent, and every report once the declared
    // size is reached.
    int lastPercent = -1;
    // Reports start from this copy, so job itself stays unchanged until the transfer is over.
    const update::Job base = job;
    d.fetcher->Fetch(ctx, files.program, programPath, [&](int64_t done, int64_t) {
      update::Job progress = base;
      progress.DownloadedBytes = done;
      auto p = progress.Progress();
      const int percent = p ? p->Percent : 0;
      // Starting from -1, the first report is always saved. Two reports that both give 50 percent
      // cause one save, and with no declared size every report is saved.
      if (percent == lastPercent && done < files.program.Size) return;
      lastPercent = percent;
      try {
        d.jobs->Save(ctx, progress);
      } catch (const std::exception&) {
        // The next report or the final state replaces it.
      }
    });
    assertDeclaredSize(files.program, programPath);
    // Still inside the download stage, so a failed save here is reported as a download failure.
    job.State = std::string(update::StateVerifying);
    job.DownloadedBytes = 0;
    d.jobs->Save(ctx, job);
  });
  stage("verification", [&] { verify(ctx, job, files, checksumsPath, signaturePath, programPath); });
  // The backup comes before the ready state is saved. If it throws, the job does not become ready,
  // and RequestRestartUseCase offers an update only for a ready job.
  stage("download", [&] {
    (void)d.backup->Backup(ctx);
    job.State = std::string(update::StateReady);
    job.StagedBinary = programPath;
    job.DownloadedBytes = 0;
    job.TotalBytes = 0;
    d.jobs->Save(ctx, job);
  });
  audit::Event event = audit::NewEvent(std::string(kDownloadedAction), audit::CategorySystem);
  event.Target = releaseTarget(job.Tag);
  d.recorder->Record(ctx, std::move(event));
}

// The order matters: the signature vouches for the checksum file, the checksum file for the
// program, and only then is the program made executable and run. Any mismatch throws, which ends
// the job as a "verification" failure.
void StartUpdateDownloadUseCase::verify(const context::Context& ctx, const update::Job& job, const assets& files,
                                        const std::string& checksumsPath, const std::string& signaturePath,
                                        const std::string& programPath) {
  try {
    d.verifier->Verify(ctx, checksumsPath, signaturePath);
  } catch (const std::exception& e) {
    throw wrapped("signature check: ", errors::From(e));
  }
  const std::optional<std::string> expected =
      update::ChecksumFor(d.staging->ReadChecksums(ctx, checksumsPath), files.program.Name);
  if (!expected) throw errors::New("checksums.txt has no line for " + text::Quote(files.program.Name));
  // Hashes the file as it lies on disk, not the bytes as they arrived.
  if (update::FileSHA256(programPath) != *expected) {
    throw errors::New("sha-256 mismatch for " + text::Quote(files.program.Name));
  }
  d.staging->MakeExecutable(ctx, programPath);
  std::string version;
  try {
    version = d.runner->Version(ctx, programPath);
  } catch (const std::exception& e) {
    throw wrapped("running the staged binary: ", errors::From(e));
  }
  // The texts must be equal: for tag v1.4.0 a binary that reports 1.4.0 is refused.
  if (version != job.Tag) {
    throw errors::New("the staged binary reports version " + text::Quote(version) + ", expected " +
                      text::Quote(job.Tag));
  }
}

// Closes a failed job: logs the cause, removes the staged files, saves the failed state and
// records the event. Errors from the removal and the save are caught, so the event is still
// recorded after them.
void StartUpdateDownloadUseCase::fail(const context::Context& ctx, const errors::Error& err, update::Job& job) {
  const auto* failure = errors::As<jobFailure>(err);
  // An error raised outside the stages carries no kind and counts as "download".
  const std::string kind = failure ? failure->kind : "download";
  d.logger->Printf("update to " + job.Tag + " failed (" + kind + "): " + err.Text());
  try {
    d.staging->Remove(ctx, job.Tag);
  } catch (const std::exception&) {
    // A directory left behind is replaced by the next download.
  }
  job.State = std::string(update::StateFailed);
  // Holds just the stage name; the full cause goes to the log.
  job.Error = kind;
  job.DownloadedBytes = 0;
  job.TotalBytes = 0;
  job.StagedBinary.clear();
  try {
    d.jobs->Save(ctx, job);
  } catch (const std::exception& e) {
    d.logger->Printf("update job record could not be saved: " + errors::From(e).Text());
  }
  audit::Event event = audit::NewEvent(std::string(kDownloadedAction), audit::CategorySystem);
  event.Target = releaseTarget(job.Tag);
  event.Outcome = std::string(audit::OutcomeFailed);
  event.FailureReason = kind == "verification" ? "The downloaded update failed its integrity check."
                                               : "The update could not be downloaded.";
  d.recorder->Record(ctx, std::move(event));
}

}  // namespace kestrune::infrastructure::useCases
