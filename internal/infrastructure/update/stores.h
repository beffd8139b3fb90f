#pragma once
// The server's side of the update state files in the data directory: one
// store per file, each serialising its own reads and writes with a lock.
// Between processes nothing is locked: every write goes to a fixed
// temporary name and is renamed over the file, so a reader sees the old or
// the new content, never a partial one.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/update/interfaces.h"

namespace kestrune::infrastructure::update {

namespace domain = kestrune::domain::update;
using platform::context::Context;

// Writes data to path + ".tmp" (created with mode, truncated when present)
// and renames it over path; a failed rename removes the temporary file.
void writeFileAtomically(const std::string& path, std::string_view data, mode_t mode);
// Encodes the record as compact JSON, then writeFileAtomically.
template <typename T>
void writeJSONAtomically(const std::string& path, const T& value, mode_t mode);
// Whether a file was removed; a missing one is (false, no error).
bool removeFile(const std::string& path);
// False for an empty path; else whether path (links followed) exists and
// is not a directory.
bool fileExists(const std::string& path);

class JSONStatusStore final : public domain::StatusStore {
 public:
  explicit JSONStatusStore(std::string path) : path_(std::move(path)) {}
  std::optional<domain::CheckResult> Load(const Context& ctx) override;
  void Save(const Context& ctx, const domain::CheckResult& result) override;

 private:
  std::string path_;
  std::mutex mu_;
};

class JSONJobStore final : public domain::JobStore {
 public:
  explicit JSONJobStore(std::string path) : path_(std::move(path)) {}
  std::optional<domain::Job> Load(const Context& ctx) override;
  void Save(const Context& ctx, const domain::Job& job) override;
  // Start-up only, before any use case exists: a job a stopped server left
  // downloading or verifying becomes failed ("download"). Never throws.
  void failInterruptedJob();

 private:
  std::optional<domain::Job> read() const;
  void write(const domain::Job& job) const;

  std::string path_;
  std::mutex mu_;
};

class JSONRestartRequestStore final : public domain::RestartRequestStore {
 public:
  explicit JSONRestartRequestStore(std::string path) : path_(std::move(path)) {}
  void Delete(const Context& ctx) override;
  // A file that does not decode throws the decode error: it still counts as
  // a pending request.
  domain::RestartRequest Read(const Context& ctx) override;
  void Write(const Context& ctx, const domain::RestartRequest& request) override;

 private:
  std::string path_;
  std::mutex mu_;
};

class JSONResultStore final : public domain::ResultStore {
 public:
  explicit JSONResultStore(std::string path) : path_(std::move(path)) {}
  void Delete(const Context& ctx) override;
  std::optional<domain::Result> Read(const Context& ctx) override;
  void Write(const Context& ctx, const domain::Result& result) override;

 private:
  std::string path_;
  std::mutex mu_;
};

// Only a regular file (never a link) with a version and a pid counts.
class JSONRunningInfoStore final : public domain::RunningInfoStore {
 public:
  explicit JSONRunningInfoStore(std::string path) : path_(std::move(path)) {}
  std::optional<domain::RunningInfo> Read(const Context& ctx) override;
  void Write(const Context& ctx, const domain::RunningInfo& info) override;

 private:
  std::string path_;
  std::mutex mu_;
};

// Used by the one-shot commands only; holds no state.
class JSONHelperStatusWriter final : public domain::HelperStatusWriter {
 public:
  bool Remove(const Context& ctx, const std::string& dataDir) override;
  void Write(const Context& ctx, const std::string& dataDir, const domain::HelperStatus& status) override;
};

// Installed while "update-helper.json" reads as a JSON object.
class FileHelperDetector final : public domain::HelperDetector {
 public:
  explicit FileHelperDetector(std::string statusPath) : statusPath_(std::move(statusPath)) {}
  bool Installed(const Context& ctx) override;

 private:
  std::string statusPath_;
};

// Never installed in container mode.
class containerHelperDetector final : public domain::HelperDetector {
 public:
  containerHelperDetector(std::shared_ptr<domain::HelperDetector> inner, bool container)
      : inner_(std::move(inner)), container_(container) {}
  bool Installed(const Context& ctx) override { return !container_ && inner_->Installed(ctx); }

 private:
  std::shared_ptr<domain::HelperDetector> inner_;
  bool container_;
};

// The job store, with an interrupted download already marked failed.
std::shared_ptr<JSONJobStore> NewJSONJobStore(std::string path);
std::shared_ptr<domain::HelperDetector> NewContainerHelperDetector(std::shared_ptr<domain::HelperDetector> inner,
                                                                   bool container);

// The file names, joined to the data directory.
inline constexpr std::string_view kStatusFile = "update-status.json";
inline constexpr std::string_view kJobFile = "update-job.json";
inline constexpr std::string_view kHelperFile = "update-helper.json";
inline constexpr std::string_view kRestartRequestFile = "update-restart-request.json";
inline constexpr std::string_view kResultFile = "update-result.json";
inline constexpr std::string_view kRunningFile = "update-running.json";

// dir + "/" + name.
std::string joinDataDir(const std::string& dir, std::string_view name);

}  // namespace kestrune::infrastructure::update

#include "platform/json/json.h"

namespace kestrune::infrastructure::update {

template <typename T>
void writeJSONAtomically(const std::string& path, const T& value, mode_t mode) {
  const std::string data = platform::json::Marshal(value);
  writeFileAtomically(path, data, mode);
}

}  // namespace kestrune::infrastructure::update
