// The update state files as the server reads and writes them: exact
// encodings, what a missing, damaged or linked file means, the start-up
// repair of an interrupted download, and no temporary file left behind.
#include "internal/infrastructure/update/stores.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fsutil/fsutil.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::update {
namespace {

namespace fs = std::filesystem;
namespace fsutil = platform::fsutil;
namespace timeutil = platform::timeutil;

const Context ctx = platform::context::Background();

// GoogleTest builds a new fixture for each test, so files written by one test are not seen through
// the dir of another.
class Stores : public ::testing::Test {
 public:
  std::string file(std::string_view name) const { return dir.File(std::string(name)); }
  void put(std::string_view name, const std::string& content) const { dir.Write(std::string(name), content); }
  // Reads the raw bytes past the stores, so the tests can compare exact encodings.
  std::string read(std::string_view name) const { return fsutil::ReadFile(file(name)); }
  testsupport::TempDir dir;
};

TEST_F(Stores, RestartRequestsAreWrittenWithTheirKeysInOrder) {
  JSONRestartRequestStore store(file(kRestartRequestFile));
  // The empty tag is left out of the JSON, and the 500,000,000 nanoseconds appear as ".5" with no
  // trailing zeros.
  domain::RestartRequest r{"restart", "", timeutil::Time::FromUnix(1'800'000'000, 500'000'000), 7};
  store.Write(ctx, r);
  EXPECT_EQ(read(kRestartRequestFile),
            R"({"kind":"restart","requested_at":"2027-01-15T08:00:00.5Z","requested_by":7})");
  EXPECT_EQ(fs::status(file(kRestartRequestFile)).permissions(), static_cast<fs::perms>(0600));
  // The second write replaces an existing file, and the tag, now set, takes its place between kind
  // and requested_at.
  r.Kind = "update";
  r.Tag = "v2.0.0";
  store.Write(ctx, r);
  EXPECT_EQ(read(kRestartRequestFile),
            R"({"kind":"update","tag":"v2.0.0","requested_at":"2027-01-15T08:00:00.5Z","requested_by":7})");
  EXPECT_EQ(store.Read(ctx), r);
  EXPECT_FALSE(fs::exists(file(kRestartRequestFile) + ".tmp"));
}

TEST_F(Stores, WhatAMissingOrDamagedRestartRequestMeans) {
  JSONRestartRequestStore store(file(kRestartRequestFile));
  // Folds the three endings of Read into one word each: a decoded request, ErrNoRestartRequest, or
  // any other platform error.
  auto outcome = [&]() -> std::string {
    try {
      store.Read(ctx);
      return "pending";
    } catch (const platform::errors::Error& err) {
      return platform::errors::Is(err, domain::ErrNoRestartRequest) ? "none" : "pending (damaged)";
    }
  };
  EXPECT_EQ(outcome(), "none");
  // A directory under the request's name must not pass for a pending request.
  fs::create_directory(file(kRestartRequestFile));
  EXPECT_EQ(outcome(), "none");
  fs::remove(file(kRestartRequestFile));
  put(kRestartRequestFile, "{broken");
  EXPECT_EQ(outcome(), "pending (damaged)");
  // The first call removes the damaged file, which shows that deleting does not depend on
  // decoding.
  store.Delete(ctx);
  store.Delete(ctx);  // deleting what is not there succeeds
  EXPECT_EQ(outcome(), "none");
}

TEST_F(Stores, AReadyJobWhoseProgramIsGoneIsNoJob) {
  JSONJobStore store(file(kJobFile));
  EXPECT_FALSE(store.Load(ctx));
  put("staged", "program");
  domain::Job job{"v2.0.0", "ready", "", timeutil::Time::FromUnix(1'800'000'000), 0, 0, file("staged")};
  store.Save(ctx, job);
  // With the staged file in place the job comes back equal in every field that its comparison
  // covers.
  EXPECT_EQ(store.Load(ctx), job);
  fs::remove(file("staged"));
  EXPECT_FALSE(store.Load(ctx));
  // Something exists at the staged path again, but fileExists refuses directories, so the job
  // stays hidden.
  fs::create_directory(file("staged"));
  EXPECT_FALSE(store.Load(ctx));
  // The file itself is left as it was.
  EXPECT_NE(read(kJobFile).find("\"ready\""), std::string::npos);
}

TEST_F(Stores, AnInterruptedDownloadIsMarkedFailedAtStartUp) {
  struct Case {
    std::string state;
    std::string after;
  };
  // The two running states must turn into failed, and the two settled ones must stay untouched.
  const Case cases[] = {{"downloading", "failed"}, {"verifying", "failed"}, {"ready", "ready"}, {"failed", "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    put(kJobFile, R"({"tag":"v2.0.0","state":")" + c.state +
                      R"(","error":"","started_at":"2026-12-19T09:00:00Z","downloaded_bytes":50,"total_bytes":200,)"
                      R"("staged_binary":"/x"})");
    // Kept to compare byte for byte. The "failed" row starts with an empty error, so a needless
    // repair would show up as "download".
    const std::string before = read(kJobFile);
    // The returned store is dropped at once; only what its creation does to the file matters here.
    NewJSONJobStore(file(kJobFile));
    if (c.after == c.state) {
      EXPECT_EQ(read(kJobFile), before);
      continue;
    }
    // The error is set and both counters fall to 0, from 50 and 200, while the tag, start time and
    // staged path survive.
    EXPECT_EQ(read(kJobFile),
              R"({"tag":"v2.0.0","state":"failed","error":"download","started_at":"2026-12-19T09:00:00Z",)"
              R"("downloaded_bytes":0,"total_bytes":0,"staged_binary":"/x"})");
  }
  // A file that does not decode gives no job to repair, so it is left as it is and nothing is
  // thrown.
  put(kJobFile, "not json");
  NewJSONJobStore(file(kJobFile));
  EXPECT_EQ(read(kJobFile), "not json");
}

TEST_F(Stores, StatusResultAndRunningInfoReadAsAbsentWhenDamaged) {
  JSONStatusStore status(file(kStatusFile));
  put(kStatusFile, R"({"latest":"v2.0.0"})");
  EXPECT_FALSE(status.Load(ctx)) << "no checked_at";
  domain::CheckResult check;
  check.Latest = "v2.0.0";
  check.CheckedAt = timeutil::Time::FromUnix(1'800'000'000);
  // Makes sure the directory is absent, so that Save has to create it.
  fs::remove_all(dir.path() + "/sub");
  JSONStatusStore nested(dir.path() + "/sub/" + std::string(kStatusFile));
  nested.Save(ctx, check);  // the missing directory is made
  EXPECT_EQ(nested.Load(ctx)->Latest, "v2.0.0");

  JSONResultStore results(file(kResultFile));
  // Valid JSON with an outcome that IsKnown does not accept reads as no result.
  put(kResultFile, R"({"outcome":"exploded"})");
  EXPECT_FALSE(results.Read(ctx));
  // The upper-case key shows that member names are matched without regard to case.
  put(kResultFile, R"({"OUTCOME":"rolled_back","kind":"update"})");
  ASSERT_TRUE(results.Read(ctx));
  EXPECT_EQ(results.Read(ctx)->Outcome, "rolled_back");
  // The last field, the finish time, is left empty and must be written as null rather than
  // dropped.
  domain::Result running{"running", "update", "v2.0.0", "v1.0.0", timeutil::Time::FromUnix(1'800'000'000), {}};
  results.Write(ctx, running);
  EXPECT_NE(read(kResultFile).find(R"("finished_at":null)"), std::string::npos);

  JSONRunningInfoStore info(file(kRunningFile));
  put("real.json", R"({"version":"v1.0.0","pid":12,"started_at":"2026-12-19T09:00:00Z"})");
  // The target holds a valid record, so only the link itself can be the reason for the refusal.
  fs::create_symlink(file("real.json"), file(kRunningFile));
  EXPECT_FALSE(info.Read(ctx)) << "a link";
  fs::remove(file(kRunningFile));
  put(kRunningFile, R"({"version":"v1.0.0","pid":0})");
  EXPECT_FALSE(info.Read(ctx)) << "pid 0";
  // The same content as a regular file is accepted, the counterpart to the link case above.
  put(kRunningFile, read("real.json"));
  EXPECT_EQ(info.Read(ctx)->Pid, 12);
}

TEST_F(Stores, TheHelperCountsAsInstalledForAJSONObjectOnly) {
  FileHelperDetector detector(file(kHelperFile));
  // The first value is the file content, with nullopt for no file; the second is the expected
  // answer.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"{}", true}, {R"({"version":1})", true}, {"null", false}, {"[]", false}, {"{", false}};
  for (const auto& [content, installed] : cases) {
    fs::remove(file(kHelperFile));
    if (content) put(kHelperFile, *content);
    EXPECT_EQ(detector.Installed(ctx), installed) << content.value_or("(missing)");
    // Container mode must answer false in every row, including those where the plain detector says
    // true.
    EXPECT_EQ(containerHelperDetector(std::make_shared<FileHelperDetector>(file(kHelperFile)), true).Installed(ctx),
              false);
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::update
