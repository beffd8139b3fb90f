#pragma once
// What the privileged helper and the browser-update commands reach: a file
// system that never follows a symbolic link, the helper's own stores of the
// restart request and the result, systemctl, the local health probe, the
// clock, the machine probe and the systemd unit directory.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/update/interfaces.h"

namespace kestrune::infrastructure::update {

namespace domain = kestrune::domain::update;
using platform::context::Context;

// Every path is walked one element at a time, each opened with O_NOFOLLOW,
// so a link anywhere in a path fails the operation; the final entry is
// acted on by its directory and name. A missing entry throws an error
// matching fsutil::ErrNotExist.
class NoFollowFilesystem final : public domain::HelperFilesystem {
 public:
  void Chmod(const Context& ctx, const std::string& path, uint32_t mode) override;
  void Copy(const Context& ctx, const std::string& source, const std::string& destination, uint32_t mode) override;
  void CreateExclusive(const Context& ctx, const std::string& path, std::string_view bytes, uint32_t mode) override;
  domain::FileInfo Lstat(const Context& ctx, const std::string& path) override;
  std::string MakePrivateTempDir(const Context& ctx) override;
  std::string ReadFile(const Context& ctx, const std::string& path) override;
  void Remove(const Context& ctx, const std::string& path) override;
  void RemoveAll(const Context& ctx, const std::string& path) override;
  void Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) override;
};

// A restart request that is valid JSON but not of the expected types: the
// fields that did decode travel with the error.
class RequestDecodeError final : public platform::errors::Node {
 public:
  RequestDecodeError(std::string message, domain::RestartRequest partial)
      : message_(std::move(message)), Partial(std::move(partial)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;

 public:
  domain::RestartRequest Partial;
};

class FSRestartRequestStore final : public domain::RestartRequestStore {
 public:
  FSRestartRequestStore(std::shared_ptr<domain::HelperFilesystem> files, std::string path)
      : files_(std::move(files)), path_(std::move(path)) {}
  void Delete(const Context& ctx) override;
  domain::RestartRequest Read(const Context& ctx) override;
  void Write(const Context& ctx, const domain::RestartRequest& request) override;

 private:
  std::shared_ptr<domain::HelperFilesystem> files_;
  std::string path_;
};

class FSResultStore final : public domain::ResultStore {
 public:
  FSResultStore(std::shared_ptr<domain::HelperFilesystem> files, std::string path)
      : files_(std::move(files)), path_(std::move(path)) {}
  void Delete(const Context& ctx) override;
  std::optional<domain::Result> Read(const Context& ctx) override;
  void Write(const Context& ctx, const domain::Result& result) override;

 private:
  std::shared_ptr<domain::HelperFilesystem> files_;
  std::string path_;
};

// Writes through path + ".tmp": any old entry of that name is removed, the
// temporary is created exclusively and renamed over path.
void writeThroughTemporary(const Context& ctx, domain::HelperFilesystem& files, const std::string& path,
                           std::string_view data, uint32_t mode);
// Removes path; a missing entry counts as removed.
void removeThrough(const Context& ctx, domain::HelperFilesystem& files, const std::string& path);

// systemctl, found through PATH.
class SystemctlControl final : public domain::ServiceControl, public domain::UnitManager {
 public:
  explicit SystemctlControl(std::string service) : service_(std::move(service)) {}
  void Restart(const Context& ctx) override;
  bool Status(const Context& ctx) override;
  void DaemonReload(const Context& ctx) override;
  void EnableNow(const Context& ctx, std::string_view unit) override;
  void DisableNow(const Context& ctx, std::string_view unit) override;

 private:
  void run(const std::vector<std::string>& args) const;
  std::string service_;
};

// Healthy only when one GET answers 200 within the time limit.
class HTTPHealthChecker final : public domain::HealthChecker {
 public:
  HTTPHealthChecker(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {}
  bool Healthy(const Context& ctx) override;

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

class SystemClock final : public domain::Clock {
 public:
  platform::timeutil::Time Now() override;
  void Sleep(platform::timeutil::Duration d) override;
};

class SystemMachineProbe final : public domain::MachineProbe {
 public:
  bool IsRoot() override;
  std::string OS() override;
  bool SystemdRunning() override;
};

// The process logger.
class ProcessLogger final : public domain::Logger {
 public:
  void Printf(std::string_view line) override;
};

// The unit directory: reads the server's service unit, writes and removes
// the helper's units.
class SystemdUnits final : public domain::ServiceLocator, public domain::UnitWriter {
 public:
  explicit SystemdUnits(std::string directory) : directory_(std::move(directory)) {}
  std::optional<domain::ServiceDescription> Locate(const Context& ctx, std::string_view serviceName) override;
  std::optional<std::string> PortFromEnvironmentFile(const Context& ctx, const std::string& path) override;
  bool Remove(const Context& ctx, std::string_view unitFileName) override;
  void Write(const Context& ctx, std::string_view unitFileName, std::string_view text) override;

 private:
  std::string directory_;
};

// The program, data directory and environment file of a service unit's text.
domain::ServiceDescription ParseServiceUnit(std::string_view text);
// The first numeric PORT of an environment file's text.
std::optional<std::string> portFromEnvironment(std::string_view text);

}  // namespace kestrune::infrastructure::update
