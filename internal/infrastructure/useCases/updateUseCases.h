#pragma once
// The server's update use cases: the release check, the status built from
// the state files, the restart request, the running-version record and the
// start of a download (whose slow part runs on a task of its own).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/domain/audit/audit.h"
#include "internal/domain/update/interfaces.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace update = domain::update;
namespace timeutil = platform::timeutil;
using UpdateClock = std::function<timeutil::Time()>;

// Joins the state files into the status an administrator sees; never fails
// (an unreadable file counts as absent, a damaged restart request as
// pending).
struct updateStatusBuilder {
  std::shared_ptr<update::StatusStore> store;
  std::shared_ptr<update::JobStore> jobs;
  std::shared_ptr<update::ResultStore> results;
  std::shared_ptr<update::RestartRequestStore> requests;
  std::string currentVersion;
  UpdateClock now;

  update::UpdateStatus baseStatus(const platform::context::Context& ctx) const;
  update::UpdateStatus build(const platform::context::Context& ctx, bool canApply) const;
};

class CheckForUpdateUseCase {
 public:
  CheckForUpdateUseCase(std::shared_ptr<update::ReleaseFeed> feed, std::shared_ptr<update::StatusStore> store,
                        std::string currentVersion, std::shared_ptr<domain::audit::Recorder> recorder, UpdateClock now);
  // Asks the feed, stores the result and answers the status of that check.
  update::UpdateStatus Check(const platform::context::Context& ctx);

 private:
  std::shared_ptr<update::ReleaseFeed> feed;
  std::shared_ptr<update::StatusStore> store;
  std::string currentVersion;
  UpdateClock now;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

class GetUpdateStatusUseCase {
 public:
  GetUpdateStatusUseCase(updateStatusBuilder status, std::shared_ptr<update::HelperDetector> helper, bool container)
      : status(std::move(status)), helper(std::move(helper)), container(container) {}
  // mayApply: the caller holds system.apply_updates.
  update::UpdateStatus GetStatus(const platform::context::Context& ctx, bool mayApply);

 private:
  updateStatusBuilder status;
  std::shared_ptr<update::HelperDetector> helper;
  bool container;
};

class RequestRestartUseCase {
 public:
  RequestRestartUseCase(std::shared_ptr<update::JobStore> jobs, std::shared_ptr<update::HelperDetector> helper,
                        std::shared_ptr<update::ResultStore> results,
                        std::shared_ptr<update::RestartRequestStore> requests, updateStatusBuilder status,
                        UpdateClock now, std::shared_ptr<domain::audit::Recorder> recorder)
      : jobs(std::move(jobs)),
        helper(std::move(helper)),
        results(std::move(results)),
        requests(std::move(requests)),
        status(std::move(status)),
        now(std::move(now)),
        recorder(std::move(recorder)) {}
  // kind: "update", "restart" or empty for whatever is due.
  update::UpdateStatus Request(const platform::context::Context& ctx, uint32_t userID, const std::string& kind);

 private:
  update::UpdateStatus request(const platform::context::Context& ctx, uint32_t userID, const std::string& kind,
                               domain::audit::Event& event);

  std::shared_ptr<update::JobStore> jobs;
  std::shared_ptr<update::HelperDetector> helper;
  std::shared_ptr<update::ResultStore> results;
  std::shared_ptr<update::RestartRequestStore> requests;
  updateStatusBuilder status;
  UpdateClock now;
  std::shared_ptr<domain::audit::Recorder> recorder;
  std::mutex mu;
};

class RecordRunningInfoUseCase {
 public:
  RecordRunningInfoUseCase(std::shared_ptr<update::RunningInfoStore> store, std::string version, int pid,
                           UpdateClock now)
      : store(std::move(store)), version(std::move(version)), pid(pid), now(std::move(now)) {}
  // Writes the running-version file; the caller logs a failure and serves on.
  void Record();

 private:
  std::shared_ptr<update::RunningInfoStore> store;
  std::string version;
  int pid;
  UpdateClock now;
};

// The dependencies of a download, in their fixed order.
struct StartUpdateDownloadDeps {
  std::shared_ptr<update::StatusStore> store;
  std::shared_ptr<update::JobStore> jobs;
  std::shared_ptr<update::HelperDetector> helper;
  std::shared_ptr<update::ResultStore> results;
  std::shared_ptr<update::RestartRequestStore> requests;
  std::shared_ptr<update::AssetFetcher> fetcher;
  std::shared_ptr<update::SignatureVerifier> verifier;
  std::shared_ptr<update::StagedBinaryRunner> runner;
  std::shared_ptr<update::DatabaseBackup> backup;
  std::shared_ptr<update::StagingArea> staging;
  std::shared_ptr<update::Logger> logger;
  std::string currentVersion;
  update::Platform platform;
  std::string feedURL;
  UpdateClock now;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

class StartUpdateDownloadUseCase : public std::enable_shared_from_this<StartUpdateDownloadUseCase> {
 public:
  explicit StartUpdateDownloadUseCase(StartUpdateDownloadDeps deps);
  // Checks in the request, then downloads, verifies and stages on a task of
  // its own; the answer already shows the download.
  update::UpdateStatus Start(const platform::context::Context& ctx);

  // Runs the task itself instead of detaching it (tests wait on it).
  using TaskRunner = std::function<void(std::function<void()>)>;
  void setTaskRunner(TaskRunner runner) { startTask = std::move(runner); }

 private:
  struct assets {
    update::Asset program, checksums, signature;
  };
  update::UpdateStatus start(const platform::context::Context& ctx);
  assets preflight(const update::CheckResult& check) const;
  void run(const platform::context::Context& ctx, update::Job job, const assets& files);
  void execute(const platform::context::Context& ctx, update::Job& job, const assets& files);
  void verify(const platform::context::Context& ctx, const update::Job& job, const assets& files,
              const std::string& checksumsPath, const std::string& signaturePath, const std::string& programPath);
  void fail(const platform::context::Context& ctx, const platform::errors::Error& err, update::Job& job);

  update::StatusStore& store() const { return *d.store; }
  StartUpdateDownloadDeps d;
  std::string feedHost;
  updateStatusBuilder status;
  TaskRunner startTask;
  std::mutex mu;
};

std::shared_ptr<StartUpdateDownloadUseCase> NewStartUpdateDownloadUseCase(StartUpdateDownloadDeps deps);

}  // namespace kestrune::infrastructure::useCases
