// The status shown to administrators, built from the last check, the
// download job, a pending restart request and the helper's result.
#include "internal/domain/update/update.h"

namespace kestrune::domain::update {

namespace {

// A helper still "running" after this long is taken to have died.
constexpr auto kHelperRunLimit = std::chrono::minutes(5);

}  // namespace

bool Job::IsRunning() const { return State == StateDownloading || State == StateVerifying; }

bool Job::Occupies() const { return IsRunning() || State == StateReady; }

std::optional<update::Progress> Job::Progress() const {
  if (State != StateDownloading || TotalBytes <= 0) return std::nullopt;
  // Wide arithmetic: a corrupt job file must not overflow the percentage.
  auto percent = static_cast<__int128>(DownloadedBytes) * 100 / TotalBytes;
  return update::Progress{static_cast<int>(percent), DownloadedBytes, TotalBytes};
}

bool Result::IsRunning() const { return Outcome == OutcomeRunning; }

bool Result::IsKnown() const {
  return Outcome == OutcomeFailed || Outcome == OutcomeRunning || Outcome == OutcomeSucceeded ||
         Outcome == OutcomeRolledBack;
}

bool RunningInfo::IsNewerThan(const RunningInfo& previous, timeutil::Time since) const {
  if (Pid != previous.Pid) return true;
  return StartedAt.After(since);
}

UpdateStatus NewStatus(std::string_view currentVersion, const std::optional<CheckResult>& check) {
  UpdateStatus s;
  s.Current = std::string(currentVersion);
  s.State = StateIdle;
  if (!check) return s;
  s.Latest = check->Latest;
  s.Available = IsNewer(currentVersion, check->Latest);
  s.ReleaseURL = check->ReleaseURL;
  if (!check->ReleaseURLRefused.empty()) s.ReleaseURLRefused = check->ReleaseURLRefused;
  // A result stored before page addresses were checked is held to the same
  // rule when it is shown.
  if (!check->ReleaseURL.empty() && !IsReleasePageURL(check->ReleaseURL)) {
    s.ReleaseURL = "";
    s.ReleaseURLRefused = std::string(ReleaseURLNotHTTPS);
  }
  ReleaseNotes notes = check->Notes;
  if (!notes.Items) notes.Items.emplace();
  s.Notes = std::move(notes);
  s.CheckedAt = check->CheckedAt;
  return s;
}

UpdateStatus UpdateStatus::WithJob(const Job& job) const {
  UpdateStatus s = *this;
  s.State = job.State;
  s.Progress = job.Progress();
  s.Error = job.Error.empty() ? std::nullopt : std::optional<std::string>(job.Error);
  s.StartedAt = job.StartedAt;
  return s;
}

UpdateStatus UpdateStatus::WithRestartRequest(const RestartRequest& request) const {
  UpdateStatus s = *this;
  s.State = StateRestarting;
  s.Progress.reset();
  s.Error.reset();
  s.StartedAt = request.RequestedAt;
  return s;
}

UpdateStatus UpdateStatus::WithResult(const Result& result, std::string_view currentVersion, timeutil::Time now) const {
  UpdateStatus s = *this;
  s.Progress.reset();
  if (result.Outcome == OutcomeRunning && now.Before(result.StartedAt.Add(kHelperRunLimit))) {
    s.State = StateRestarting;
    s.Error.reset();
  } else if (result.Outcome == OutcomeRunning || result.Outcome == OutcomeFailed) {
    s.State = StateFailed;
    s.Error = "install";
  } else if (result.Outcome == OutcomeRolledBack) {
    s.State = StateFailed;
    s.Error = "rolled_back";
  } else if (result.Kind == KindUpdate && result.Tag == currentVersion) {
    s.State = StateSucceeded;
    s.Error.reset();
  } else {
    s.State = StateIdle;
    s.Error.reset();
    s.StartedAt.reset();
    return s;
  }
  s.StartedAt = result.StartedAt;
  return s;
}

}  // namespace kestrune::domain::update
