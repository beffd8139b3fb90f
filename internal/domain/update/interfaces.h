#pragma once
// What the self-update use cases use to reach the network, the file system,
// the service manager and the database. The server process and the
// privileged helper each plug in their own implementations; the helper's
// restart request and result stores go through a file system that refuses to
// follow symbolic links.
//
// Methods that reach the network, other processes, the database or the state
// files take the caller's context first. The clock, the logger, the machine
// probe and StagingArea::PathFor are local and take none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/update/update.h"
#include "platform/context/context.h"

namespace kestrune::domain::update {

using platform::context::Context;

// ---- release and download ----

class ReleaseFeed {
 public:
  virtual ~ReleaseFeed() = default;
  // The newest release (Newest of the listed releases, drafts left out).
  // ErrReleaseFeedUnavailable joined with the cause when the feed cannot be
  // read; ErrNoReleaseFound when no tag is a version.
  virtual Release Latest(const Context& ctx) = 0;
};

class AssetFetcher {
 public:
  virtual ~AssetFetcher() = default;
  // Downloads the asset to the path over https from the feed's host only
  // (IsAllowedAssetURL), within a size cap; progress may be empty.
  virtual void Fetch(const Context& ctx, const Asset& asset, const std::string& destination,
                     const ProgressFunc& progress) = 0;
};

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // Succeeds only when the signature file holds a base64 ed25519 signature
  // of the checksums file made with the built-in release key.
  virtual void Verify(const Context& ctx, const std::string& checksumsPath, const std::string& signaturePath) = 0;
};

class StagedBinaryRunner {
 public:
  virtual ~StagedBinaryRunner() = default;
  // The trimmed output of the binary run with --version (at most 15 s).
  virtual std::string Version(const Context& ctx, const std::string& path) = 0;
};

class StagingArea {
 public:
  virtual ~StagingArea() = default;
  // Mode 0755.
  virtual void MakeExecutable(const Context& ctx, const std::string& path) = 0;
  // The staging directory of the tag joined with the file name.
  virtual std::string PathFor(std::string_view tag, std::string_view fileName) = 0;
  // Empties and re-creates the staging directory of the tag (mode 0755).
  virtual void Prepare(const Context& ctx, std::string_view tag) = 0;
  virtual std::string ReadChecksums(const Context& ctx, const std::string& path) = 0;
  // Removes the staging directory of the tag with its content.
  virtual void Remove(const Context& ctx, std::string_view tag) = 0;
  virtual int64_t Size(const Context& ctx, const std::string& path) = 0;
};

class DatabaseBackup {
 public:
  virtual ~DatabaseBackup() = default;
  // Writes one backup of the database and returns the path of the new file.
  virtual std::string Backup(const Context& ctx) = 0;
};

// ---- state of the server side ----
// Each store keeps one JSON file in the data directory and writes it
// atomically.

class StatusStore {
 public:
  virtual ~StatusStore() = default;
  virtual std::optional<CheckResult> Load(const Context& ctx) = 0;
  virtual void Save(const Context& ctx, const CheckResult& result) = 0;
};

class JobStore {
 public:
  virtual ~JobStore() = default;
  // A ready job whose staged binary no longer exists counts as no job.
  virtual std::optional<Job> Load(const Context& ctx) = 0;
  virtual void Save(const Context& ctx, const Job& job) = 0;
};

class RunningInfoStore {
 public:
  virtual ~RunningInfoStore() = default;
  virtual std::optional<RunningInfo> Read(const Context& ctx) = 0;
  virtual void Write(const Context& ctx, const RunningInfo& info) = 0;
};

class RestartRequestStore {
 public:
  virtual ~RestartRequestStore() = default;
  virtual void Delete(const Context& ctx) = 0;
  // ErrNoRestartRequest when there is none; on the helper side a symbolic
  // link gives a SymlinkError and anything but a regular file fails.
  virtual RestartRequest Read(const Context& ctx) = 0;
  // Writing the request starts the helper through the path unit.
  virtual void Write(const Context& ctx, const RestartRequest& request) = 0;
};

class ResultStore {
 public:
  virtual ~ResultStore() = default;
  virtual void Delete(const Context& ctx) = 0;
  // The last result when present, readable and of a known outcome.
  virtual std::optional<Result> Read(const Context& ctx) = 0;
  virtual void Write(const Context& ctx, const Result& result) = 0;
};

class HelperDetector {
 public:
  virtual ~HelperDetector() = default;
  // The helper status file exists and holds a non-empty JSON object; always
  // false in container mode.
  virtual bool Installed(const Context& ctx) = 0;
};

// ---- machine, service and helper ----

class MachineProbe {
 public:
  virtual ~MachineProbe() = default;
  virtual bool IsRoot() = 0;
  // "linux" on Linux.
  virtual std::string OS() = 0;
  // /run/systemd/system exists.
  virtual bool SystemdRunning() = 0;
};

class ServiceLocator {
 public:
  virtual ~ServiceLocator() = default;
  // Reads the installed unit <name>.service and takes the binary, data
  // directory and environment file from it; nothing when there is none.
  virtual std::optional<ServiceDescription> Locate(const Context& ctx, std::string_view serviceName) = 0;
  // The PORT of an environment file; nothing when the path is empty or the
  // file unreadable or without PORT.
  virtual std::optional<std::string> PortFromEnvironmentFile(const Context& ctx, const std::string& path) = 0;
};

class UnitWriter {
 public:
  virtual ~UnitWriter() = default;
  // Whether there was a unit file to remove.
  virtual bool Remove(const Context& ctx, std::string_view unitFileName) = 0;
  virtual void Write(const Context& ctx, std::string_view unitFileName, std::string_view text) = 0;
};

class UnitManager {
 public:
  virtual ~UnitManager() = default;
  virtual void DaemonReload(const Context& ctx) = 0;
  // Disables and stops the unit.
  virtual void DisableNow(const Context& ctx, std::string_view unit) = 0;
  // Enables and starts the unit.
  virtual void EnableNow(const Context& ctx, std::string_view unit) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual void Restart(const Context& ctx) = 0;
  // Whether the service is active.
  virtual bool Status(const Context& ctx) = 0;
};

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  // The health probe on the local host answered 200.
  virtual bool Healthy(const Context& ctx) = 0;
};

class HelperStatusWriter {
 public:
  virtual ~HelperStatusWriter() = default;
  // Whether there was a status file to remove.
  virtual bool Remove(const Context& ctx, const std::string& dataDir) = 0;
  virtual void Write(const Context& ctx, const std::string& dataDir, const HelperStatus& status) = 0;
};

// File operations of the helper; none follows a symbolic link. Off Linux
// every operation fails with ErrHelperNeedsLinux.
class HelperFilesystem {
 public:
  virtual ~HelperFilesystem() = default;
  virtual void Chmod(const Context& ctx, const std::string& path, uint32_t mode) = 0;
  // Copies a regular file.
  virtual void Copy(const Context& ctx, const std::string& source, const std::string& destination, uint32_t mode) = 0;
  // Creates a new file; fails when it exists.
  virtual void CreateExclusive(const Context& ctx, const std::string& path, std::string_view bytes, uint32_t mode) = 0;
  virtual FileInfo Lstat(const Context& ctx, const std::string& path) = 0;
  // A new directory only the helper can use.
  virtual std::string MakePrivateTempDir(const Context& ctx) = 0;
  // Reads a regular file.
  virtual std::string ReadFile(const Context& ctx, const std::string& path) = 0;
  virtual void Remove(const Context& ctx, const std::string& path) = 0;
  virtual void RemoveAll(const Context& ctx, const std::string& path) = 0;
  virtual void Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual timeutil::Time Now() = 0;
  virtual void Sleep(timeutil::Duration d) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line to the process log; callers format the line.
  virtual void Printf(std::string_view line) = 0;
};

}  // namespace kestrune::domain::update
