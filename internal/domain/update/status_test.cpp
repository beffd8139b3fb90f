/*
 * Checks how update records become the status shown to administrators, and how those records are
 * written to and read from JSON. The status tests start from NewStatus and layer a job, a restart
 * request or a helper result on top, comparing the returned copies. Time is passed in as values
 * derived from one constant, so no test depends on the clock. Most tests walk a table of cases,
 * with SCOPED_TRACE or a streamed message naming the row that failed. The records are built by
 * position, so reordering their fields changes what these tests mean.
 */
#include <gtest/gtest.h>

#include "internal/domain/update/update.h"

namespace kestrune::domain::update {
namespace {

using timeutil::Time;
using namespace std::chrono_literals;

// Noon on a fixed day; its JSON form, "2024-05-01T12:00:00Z", is spelled out in the expected texts
// below, so changing it means changing those too.
const Time kNow = Time::FromCivil(2024, 5, 1, 12, 0, 0);

TEST(UpdateJob, ProgressAndOccupation) {
  struct Case {
    std::string state;
    int64_t done, total;
    std::optional<Progress> progress;
    bool running, occupies;
  };
  // The percentage is cut off, not rounded: 199 * 100 / 200 is 99.5 and gives 99, so 100 is not
  // shown early. A total of 0 or -1 yields no progress instead of a division. Verifying counts as
  // running but shows no progress, and ready occupies without running.
  const std::vector<Case> cases = {
      {"downloading", 50, 200, Progress{25, 50, 200}, true, true},
      {"downloading", 199, 200, Progress{99, 199, 200}, true, true},
      {"downloading", 50, 0, std::nullopt, true, true},
      {"downloading", 50, -1, std::nullopt, true, true},
      {"verifying", 200, 200, std::nullopt, true, true},
      {"ready", 200, 200, std::nullopt, false, true},
      {"failed", 10, 200, std::nullopt, false, false},
      {"", 0, 0, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Job job{"v1.0.0", c.state, "", kNow, c.done, c.total, ""};
    EXPECT_EQ(job.Progress(), c.progress);
    EXPECT_EQ(job.IsRunning(), c.running);
    EXPECT_EQ(job.Occupies(), c.occupies);
  }
}

TEST(UpdateStatus, NewStatus) {
  UpdateStatus idle = NewStatus("v1.0.0", std::nullopt);
  EXPECT_EQ(idle.Current, "v1.0.0");
  EXPECT_EQ(idle.State, "idle");
  EXPECT_EQ(idle.Latest, "");
  EXPECT_FALSE(idle.Available);
  // With no check stored these stay unset, which is different from being present and empty.
  EXPECT_FALSE(idle.ReleaseURL || idle.Notes || idle.CheckedAt);

  // The notes carry no item list at all, to show below that NewStatus replaces it with an empty
  // one.
  CheckResult check{"v1.1.0", "", ReleaseNotes{"v1.1.0", kNow, std::nullopt}, {}, kNow};
  UpdateStatus s = NewStatus("v1.0.0", check);
  EXPECT_EQ(s.Latest, "v1.1.0");
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.ReleaseURL, std::optional<std::string>(""));  // present even when empty
  ASSERT_TRUE(s.Notes);
  EXPECT_EQ(s.Notes->Items, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(s.CheckedAt, std::optional<Time>(kNow));

  // An equal version is not an update, and a current version of "dev" is not offered one either.
  EXPECT_FALSE(NewStatus("v1.1.0", check).Available);
  EXPECT_FALSE(NewStatus("dev", check).Available);
  EXPECT_FALSE(s.ReleaseURLRefused);
}

// The page address becomes a link in the application: only an https
// address is shown, and the status says why another one is not, also for a
// result stored before the feed's addresses were checked.
TEST(UpdateStatus, OnlyAnHTTPSPageAddressIsShown) {
  const std::string why(ReleaseURLNotHTTPS);
  struct Case {
    std::string stored, refused;
    std::string url;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"https://releases.example/v1.1.0", "", "https://releases.example/v1.1.0", std::nullopt},
      {"", "", "", std::nullopt},
      {"", why, "", why},  // left out by the feed client
      {"javascript:alert(1)", "", "", why},
      {"http://releases.example/v1.1.0", "", "", why},
      {"https:///no-host", "", "", why},
      {"data:text/html,<script>alert(1)</script>", "", "", why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    CheckResult check{"v1.1.0", c.stored, ReleaseNotes{"v1.1.0", kNow, std::nullopt}, {}, kNow, c.refused};
    UpdateStatus s = NewStatus("v1.0.0", check);
    EXPECT_EQ(s.ReleaseURL, std::optional<std::string>(c.url));
    EXPECT_EQ(s.ReleaseURLRefused, c.reason);
  }
  // The scheme is compared without regard to case, while an address that leaves the scheme out is
  // refused.
  EXPECT_TRUE(IsReleasePageURL("HTTPS://releases.example/v1"));
  EXPECT_FALSE(IsReleasePageURL("//releases.example/v1"));
}

TEST(UpdateStatus, WithJobAndRestartRequest) {
  UpdateStatus base = NewStatus("v1.0.0", std::nullopt);
  // Set by hand so that the check on the derived status proves WithJob carries over fields it does
  // not own.
  base.CanApply = true;

  UpdateStatus downloading = base.WithJob(Job{"v1.1.0", "downloading", "", kNow, 50, 200, ""});
  EXPECT_EQ(downloading.State, "downloading");
  EXPECT_EQ(downloading.Progress, std::optional<Progress>(Progress{25, 50, 200}));
  EXPECT_FALSE(downloading.Error);
  EXPECT_EQ(downloading.StartedAt, std::optional<Time>(kNow));
  EXPECT_TRUE(downloading.CanApply);

  // Applied to the downloading status rather than to base, so the missing progress shows that the
  // old value was cleared. The job still has 50 of 200 bytes; its failed state alone suppresses
  // the progress.
  UpdateStatus failed = downloading.WithJob(Job{"v1.1.0", "failed", "download", kNow, 50, 200, ""});
  EXPECT_EQ(failed.Error, std::optional<std::string>("download"));
  EXPECT_FALSE(failed.Progress);

  // The request is an hour later than the job, which makes it visible that the start time comes
  // from the request.
  UpdateStatus restarting = downloading.WithRestartRequest(RestartRequest{"update", "v1.1.0", kNow.Add(1h), 7});
  EXPECT_EQ(restarting.State, "restarting");
  EXPECT_FALSE(restarting.Progress);
  EXPECT_FALSE(restarting.Error);
  EXPECT_EQ(restarting.StartedAt, std::optional<Time>(kNow.Add(1h)));
}

TEST(UpdateStatus, WithResult) {
  struct Case {
    std::string name;
    std::string outcome, kind, tag;
    timeutil::Duration age;
    std::string state;
    std::optional<std::string> error;
    bool startedAtKept;  // StartedAt is the result's
  };
  // The two running rows around the limit pin it as exclusive: at 4min 59s the helper is still
  // restarting, at exactly 5min it counts as dead. A start time in the future also falls before
  // the limit. A success is shown only for an update whose tag equals the current version;
  // otherwise the status falls back to idle.
  const std::vector<Case> cases = {
      {"fresh running", "running", "update", "v1.1.0", 4min + 59s, "restarting", std::nullopt, true},
      {"running in the future", "running", "update", "v1.1.0", -1min, "restarting", std::nullopt, true},
      {"dead helper", "running", "update", "v1.1.0", 5min, "failed", "install", true},
      {"failed", "failed", "update", "v1.1.0", 1s, "failed", "install", true},
      {"rolled back", "rolled_back", "update", "v1.1.0", 1s, "failed", "rolled_back", true},
      {"installed", "succeeded", "update", "v1.1.0", 1h, "succeeded", std::nullopt, true},
      {"other tag", "succeeded", "update", "v1.2.0", 1h, "idle", std::nullopt, false},
      {"plain restart", "succeeded", "restart", "v1.1.0", 1h, "idle", std::nullopt, false},
      {"unknown outcome", "exploded", "restart", "v1.1.0", 1h, "idle", std::nullopt, false},
  };
  // Starts with a state, an error, progress and a start time already set, so each row shows that
  // WithResult overwrites or clears them rather than finding them empty.
  UpdateStatus base = NewStatus("v1.1.0", std::nullopt).WithJob(Job{"v1.1.0", "downloading", "x", kNow, 1, 2, ""});
  Time finished = kNow.Add(-1h);
  // WithResult does not touch this field. The results below have no finish time, so a copy from
  // them would show up as a lost value.
  base.FinishedAt = finished;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative age puts the start after kNow.
    Time started = kNow.Add(-c.age);
    Result r{c.outcome, c.kind, c.tag, "v1.0.0", started, std::nullopt};
    UpdateStatus s = base.WithResult(r, "v1.1.0", kNow);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_FALSE(s.Progress);
    EXPECT_EQ(s.StartedAt, c.startedAtKept ? std::optional<Time>(started) : std::nullopt);
    EXPECT_EQ(s.FinishedAt, std::optional<Time>(finished));
  }
}

TEST(UpdateResult, Outcomes) {
  struct Case {
    std::string outcome;
    bool known, running;
  };
  // Outcomes are compared exactly: "Running" with a capital is unknown, and so is the empty string
  // of a default result.
  for (const auto& c : std::vector<Case>{{"running", true, true},
                                         {"succeeded", true, false},
                                         {"failed", true, false},
                                         {"rolled_back", true, false},
                                         {"", false, false},
                                         {"Running", false, false}}) {
    Result r;
    r.Outcome = c.outcome;
    EXPECT_EQ(r.IsKnown(), c.known) << c.outcome;
    EXPECT_EQ(r.IsRunning(), c.running) << c.outcome;
  }
}

// A different process id is enough, even with an earlier start. With the same id the start must be
// strictly after the given time, so an equal time is not newer. The version differs in the last
// two rows and makes no difference.
TEST(UpdateRunningInfo, IsNewerThan) {
  RunningInfo previous{"v1.0.0", 100, kNow};
  EXPECT_TRUE((RunningInfo{"v1.0.0", 101, kNow.Add(-1h)}).IsNewerThan(previous, kNow));
  EXPECT_TRUE((RunningInfo{"v1.1.0", 100, kNow.Add(1s)}).IsNewerThan(previous, kNow));
  EXPECT_FALSE((RunningInfo{"v1.1.0", 100, kNow}).IsNewerThan(previous, kNow));
  EXPECT_FALSE((RunningInfo{"v1.1.0", 100, kNow.Add(-1s)}).IsNewerThan(previous, kNow));
}

TEST(UpdateSymlinkError, TextAndIdentity) {
  errors::Error err = errors::Make<SymlinkError>("/var/lib/app/update-result.json");
  EXPECT_EQ(err.Text(), "/var/lib/app/update-result.json is a symbolic link");
  EXPECT_TRUE(errors::Is(err, errSymbolicLink));
  // The identity has to survive wrapping, so callers can add context and still test for the
  // symbolic link case.
  EXPECT_TRUE(errors::Is(errors::Wrap("read result", err), errSymbolicLink));
  EXPECT_FALSE(errors::Is(err, ErrNoRestartRequest));
  // Asserted because the next line dereferences the result.
  ASSERT_NE(errors::As<SymlinkError>(err), nullptr);
  EXPECT_EQ(errors::As<SymlinkError>(err)->Path, "/var/lib/app/update-result.json");
}

TEST(UpdateStatusJSON, WritesEveryKeyWithNulls) {
  UpdateStatus s = NewStatus("v1.0.0", std::nullopt);
  // Compares the whole text, so the order of keys is pinned along with the nulls.
  EXPECT_EQ(json::Marshal(s),
            R"({"current":"v1.0.0","latest":"","available":false,"release_url":null,"release_url_refused":null,)"
            R"("notes":null,)"
            R"("checked_at":null,"can_apply":false,"state":"idle","progress":null,"error":null,)"
            R"("started_at":null,"finished_at":null,"container":false})");

  CheckResult check{"v1.1.0", "https://example.com/r", ReleaseNotes{"v1.1.0", kNow, {{"Fast <start>"}}}, {}, kNow};
  s = NewStatus("v1.0.0", check).WithJob(Job{"v1.1.0", "downloading", "", kNow, 1, 4, ""});
  EXPECT_EQ(
      json::Marshal(s),
      R"({"current":"v1.0.0","latest":"v1.1.0","available":true,"release_url":"https://example.com/r",)"
      R"("release_url_refused":null,"notes":{"version":"v1.1.0","released_at":"2024-05-01T12:00:00Z","items":["Fast \u003cstart\u003e"]},)"
      R"("checked_at":"2024-05-01T12:00:00Z","can_apply":false,"state":"downloading",)"
      R"("progress":{"percent":25,"downloaded_bytes":1,"total_bytes":4},"error":null,)"
      R"("started_at":"2024-05-01T12:00:00Z","finished_at":null,"container":false})");

  // The address is an empty string here, not null, because a check exists; null is kept for having
  // no check.
  check = CheckResult{"v1.1.0", "", ReleaseNotes{"v1.1.0", kNow, {}}, {}, kNow, std::string(ReleaseURLNotHTTPS)};
  EXPECT_NE(json::Marshal(NewStatus("v1.0.0", check))
                .find(R"("release_url":"","release_url_refused":"the release page address is not an https address",)"),
            std::string::npos);
}

// The exact texts pin the stored format, and the round trips compare whole records, so a field
// missing from either the writer or the reader shows up when its value is not the default.
TEST(UpdateRecordsJSON, StateFilesRoundTrip) {
  RestartRequest restart{"restart", "", kNow, 3};
  EXPECT_EQ(json::Marshal(restart), R"({"kind":"restart","requested_at":"2024-05-01T12:00:00Z","requested_by":3})");
  RestartRequest upd{"update", "v1.1.0", kNow, 3};
  EXPECT_EQ(json::Marshal(upd),
            R"({"kind":"update","tag":"v1.1.0","requested_at":"2024-05-01T12:00:00Z","requested_by":3})");
  EXPECT_EQ(RestartRequest::FromJSON(json::Parse(json::Marshal(upd))), upd);

  Result running{"running", "update", "v1.1.0", "v1.0.0", kNow, std::nullopt};
  EXPECT_EQ(json::Marshal(running), R"({"outcome":"running","kind":"update","tag":"v1.1.0","from_version":"v1.0.0",)"
                                    R"("started_at":"2024-05-01T12:00:00Z","finished_at":null})");
  // The running result above covers a null finish time; this one covers a real time going through
  // the same optional field.
  Result done = running;
  done.Outcome = "succeeded";
  done.FinishedAt = kNow.Add(90s);
  EXPECT_EQ(Result::FromJSON(json::Parse(json::Marshal(done))), done);

  Job job{"v1.1.0", "ready", "", kNow, 4096, 4096, "/var/lib/app/updates/v1.1.0/kestrune"};
  EXPECT_EQ(Job::FromJSON(json::Parse(json::Marshal(job))), job);

  CheckResult check{"v1.1.0",
                    "https://example.com/r",
                    ReleaseNotes{"v1.1.0", kNow, {{"a", "b"}}},
                    {{"kestrune-linux-amd64", "https://example.com/a", 1234}},
                    kNow};
  EXPECT_EQ(CheckResult::FromJSON(json::Parse(json::Marshal(check))), check);
  EXPECT_EQ(json::Marshal(check).find("release_url_refused"), std::string::npos) << "written only when set";
  // Repeats the round trip with the address empty and the reason set, the form in which the
  // optional key is written.
  check.ReleaseURL.clear();
  check.ReleaseURLRefused = ReleaseURLNotHTTPS;
  EXPECT_EQ(CheckResult::FromJSON(json::Parse(json::Marshal(check))), check);

  RunningInfo info{"v1.1.0", 4242, kNow};
  EXPECT_EQ(json::Marshal(info), R"({"version":"v1.1.0","pid":4242,"started_at":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(RunningInfo::FromJSON(json::Parse(json::Marshal(info))), info);

  HelperStatus helper{1, "kestrune", "/usr/bin/kestrune", "/var/lib/kestrune", kNow};
  EXPECT_EQ(json::Marshal(helper), R"({"version":1,"service":"kestrune","binary":"/usr/bin/kestrune",)"
                                   R"("data_dir":"/var/lib/kestrune","installed_at":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(HelperStatus::FromJSON(json::Parse(json::Marshal(helper))), helper);
}

TEST(UpdateRecordsJSON, DecodingLikeTheWriters) {
  // Keys match without regard to case, nulls and missing keys keep zero
  // values, unknown keys are ignored.
  Job j = Job::FromJSON(json::Parse(R"({"TAG":"v1","State":"failed","error":null,"extra":1})"));
  EXPECT_EQ(j.Tag, "v1");
  EXPECT_EQ(j.State, "failed");
  EXPECT_EQ(j.Error, "");
  EXPECT_TRUE(j.StartedAt.IsZero());

  Result r = Result::FromJSON(json::Parse(R"({"outcome":"failed","finished_at":null})"));
  EXPECT_FALSE(r.FinishedAt);

  // One row for each way of failing: wrong type for a string, text for a number, a fraction in an
  // integer field, an unparsable time, a number for a time, and a top-level array.
  const std::vector<std::string> bad = {
      R"({"tag":5})",
      R"({"downloaded_bytes":"5"})",
      R"({"downloaded_bytes":1.5})",
      R"({"started_at":"yesterday"})",
      R"({"started_at":17})",
      R"([1,2])",
  };
  for (const auto& text : bad) {
    EXPECT_THROW(Job::FromJSON(json::Parse(text)), errors::Error) << text;
  }
  // These three lines test the edges of the 32-bit unsigned range: -1 lies below zero, 4294967296
  // equals the exclusive upper bound, and 4294967295 is the last value that fits.
  EXPECT_THROW(RestartRequest::FromJSON(json::Parse(R"({"requested_by":-1})")), errors::Error);
  EXPECT_THROW(RestartRequest::FromJSON(json::Parse(R"({"requested_by":4294967296})")), errors::Error);
  EXPECT_EQ(RestartRequest::FromJSON(json::Parse(R"({"requested_by":4294967295})")).RequestedBy, 4294967295u);
}

}  // namespace
}  // namespace kestrune::domain::update
