#pragma once
// Self-update: the records that the release check, the background download,
// the restart request and the privileged helper exchange (several of them are
// JSON state files in the data directory), the version ordering, the reading
// of release notes, the rules that turn stored state into the status shown to
// administrators, the checks for installing the helper, the texts of its two
// systemd units and the checksum helpers. FileSHA256 is the only function
// here that touches the file system.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::update {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;

class MachineProbe;

// ---- errors ----

extern const errors::Error ErrNoReleaseFound;           // "no release found"
extern const errors::Error errInvalidVersion;           // "invalid version"
extern const errors::Error ErrReleaseFeedUnavailable;   // "release feed unavailable"
extern const errors::Error errBrowserUpdatesNeedLinux;  // "Browser updates need Linux with systemd."
extern const errors::Error
    errBrowserUpdatesNeedSystemd;         // "Browser updates need systemd, which this machine is not running."
extern const errors::Error errRunAsRoot;  // "Run this command as root, for example with sudo."
extern const errors::Error
    ErrServiceNotFound;  // "Could not find the Kestrune service. Pass --service, --binary and --data-dir."
extern const errors::Error ErrDataDirNotFound;           // "Could not find the data directory. Pass --data-dir."
extern const errors::Error errInvalidPort;               // "The port must be a number between 1 and 65535."
extern const errors::Error ErrCannotApplyUpdates;        // "this server cannot apply updates"
extern const errors::Error ErrUpdateJobRunning;          // "an update job is already running or ready"
extern const errors::Error ErrNothingToUpdate;           // "there is nothing to update"
extern const errors::Error ErrUpdateCannotBeDownloaded;  // "the update cannot be downloaded"
extern const errors::Error ErrRestartPending;            // "a restart is already pending or running"
extern const errors::Error ErrRestartMismatch;           // "the requested restart does not match the current state"
extern const errors::Error ErrNoRestartRequest;          // "there is no restart request"
extern const errors::Error errSymbolicLink;              // "a symbolic link was found where a regular file is required"
extern const errors::Error errInvalidRestartVersion;     // "the restart request names an invalid version"
extern const errors::Error ErrHelperNeedsLinux;          // "the privileged helper needs Linux"

// A symbolic link found where the helper requires a regular file.
class SymlinkError : public errors::Node {
 public:
  explicit SymlinkError(std::string path) : Path(std::move(path)) {}
  std::string Message() const override { return Path + " is a symbolic link"; }
  bool Matches(const errors::Error& target) const override { return target == errSymbolicLink; }

  std::string Path;
};

// ---- states and outcomes ----

inline constexpr std::string_view StateIdle = "idle";
inline constexpr std::string_view StateDownloading = "downloading";
inline constexpr std::string_view StateVerifying = "verifying";
inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateFailed = "failed";
inline constexpr std::string_view StateRestarting = "restarting";
inline constexpr std::string_view StateSucceeded = "succeeded";

inline constexpr std::string_view OutcomeRunning = "running";
inline constexpr std::string_view OutcomeSucceeded = "succeeded";
inline constexpr std::string_view OutcomeFailed = "failed";
inline constexpr std::string_view OutcomeRolledBack = "rolled_back";

inline constexpr std::string_view KindUpdate = "update";    // install the staged release
inline constexpr std::string_view KindRestart = "restart";  // restart only

// ---- records ----
// The JSON records are written with WriteJSON and read back with FromJSON,
// which matches keys as JSON decoding matches record fields (case-insensitive,
// missing keys and nulls keep the zero value) and throws errors::Error on a
// value of the wrong type.

struct Progress {
  int Percent = 0;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct ReleaseNotes {
  std::string Version;
  timeutil::Time ReleasedAt;
  std::optional<std::vector<std::string>> Items;  // absent is written as null

  void WriteJSON(json::Writer& w) const;
  static ReleaseNotes FromJSON(const json::Value& v);
  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};

struct Asset {
  std::string Name;
  std::string URL;
  int64_t Size = 0;  // declared byte count; 0 or less when not declared

  void WriteJSON(json::Writer& w) const;
  static Asset FromJSON(const json::Value& v);
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Release {
  std::string Tag;
  std::string URL;  // the release page; only an https address is kept
  timeutil::Time PublishedAt;
  ReleaseNotes Notes;
  std::vector<Asset> Assets;
  std::string URLRefused{};  // why the feed's page address was left out, if it was

  friend bool operator==(const Release&, const Release&) = default;
};

// The stored result of the last release check.
struct CheckResult {
  std::string Latest;
  std::string ReleaseURL;
  ReleaseNotes Notes;
  std::vector<Asset> Assets;
  timeutil::Time CheckedAt;
  std::string ReleaseURLRefused{};  // see Release::URLRefused

  void WriteJSON(json::Writer& w) const;
  static CheckResult FromJSON(const json::Value& v);
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// The download job.
struct Job {
  std::string Tag;
  std::string State;  // "downloading", "verifying", "ready" or "failed"
  std::string Error;  // a failure code such as "download"
  timeutil::Time StartedAt;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;  // not above 0 while the size is unknown
  std::string StagedBinary;

  // Downloading or verifying.
  bool IsRunning() const;
  // Running or ready: a ready job blocks a new download.
  bool Occupies() const;
  // Only while downloading with a known size.
  std::optional<update::Progress> Progress() const;

  void WriteJSON(json::Writer& w) const;
  static Job FromJSON(const json::Value& v);
  friend bool operator==(const Job&, const Job&) = default;
};

// Its appearance as a file starts the helper.
struct RestartRequest {
  std::string Kind;  // "update" or "restart"
  std::string Tag;   // left out of the JSON when empty
  timeutil::Time RequestedAt;
  uint32_t RequestedBy = 0;  // user id

  void WriteJSON(json::Writer& w) const;
  static RestartRequest FromJSON(const json::Value& v);
  friend bool operator==(const RestartRequest&, const RestartRequest&) = default;
};

// Written by the helper.
struct Result {
  std::string Outcome;  // "running", "succeeded", "failed" or "rolled_back"
  std::string Kind;
  std::string Tag;
  std::string FromVersion;
  timeutil::Time StartedAt;
  std::optional<timeutil::Time> FinishedAt;

  bool IsRunning() const;
  // One of the four outcomes.
  bool IsKnown() const;

  void WriteJSON(json::Writer& w) const;
  static Result FromJSON(const json::Value& v);
  friend bool operator==(const Result&, const Result&) = default;
};

// Written by the server when it starts listening.
struct RunningInfo {
  std::string Version;
  int Pid = 0;
  timeutil::Time StartedAt;

  // Another process, or the same process started after since.
  bool IsNewerThan(const RunningInfo& previous, timeutil::Time since) const;

  void WriteJSON(json::Writer& w) const;
  static RunningInfo FromJSON(const json::Value& v);
  friend bool operator==(const RunningInfo&, const RunningInfo&) = default;
};

// Written when browser updates are enabled.
struct HelperStatus {
  int Version = 0;  // the enabling command writes 1
  std::string Service;
  std::string Binary;
  std::string DataDir;
  timeutil::Time InstalledAt;

  void WriteJSON(json::Writer& w) const;
  static HelperStatus FromJSON(const json::Value& v);
  friend bool operator==(const HelperStatus&, const HelperStatus&) = default;
};

// The answer of the update status route.
struct UpdateStatus {
  std::string Current;
  std::string Latest;  // empty before any check
  bool Available = false;
  std::optional<std::string> ReleaseURL;
  std::optional<ReleaseNotes> Notes;
  std::optional<timeutil::Time> CheckedAt;
  bool CanApply = false;
  std::string State;
  std::optional<update::Progress> Progress;
  std::optional<std::string> Error;
  std::optional<timeutil::Time> StartedAt;
  std::optional<timeutil::Time> FinishedAt;
  bool Container = false;
  // Why the release has no page address though the feed gave one; absent
  // when it was kept (or there was no check). Written after release_url.
  std::optional<std::string> ReleaseURLRefused;

  UpdateStatus WithJob(const Job& job) const;
  UpdateStatus WithRestartRequest(const RestartRequest& request) const;
  UpdateStatus WithResult(const Result& result, std::string_view currentVersion, timeutil::Time now) const;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// The helper's paths, joined with forward slashes and cleaned.
struct HelperLayout {
  std::string DataDir;
  std::string BinaryPath;

  std::string UpdatesDir() const;
  std::string StagedDir(std::string_view tag) const;
  std::string RestartRequestPath() const;
  std::string ResultPath() const;
  std::string ResultTempPath() const;
  std::string PreviousPath() const;
};

// What the command that enables browser updates was given or found.
struct InstallOptions {
  std::string Service;
  std::string Binary;
  std::string DataDir;
  std::string Port;
};

// What was found about the installed service.
struct ServiceDescription {
  std::string Name;
  std::string BinaryPath;
  std::string DataDir;
  std::string EnvironmentFile;
  friend bool operator==(const ServiceDescription&, const ServiceDescription&) = default;
};

struct Platform {
  std::string OS;
  std::string Arch;
};

// What a path itself is, without following a link.
struct FileInfo {
  bool IsSymlink = false;
  bool IsDir = false;
  bool IsRegular = false;
};

// Bytes done and the total.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// ---- versions ----

struct Version {
  std::vector<int64_t> Numbers;
  std::optional<std::vector<std::string>> PreRelease;  // absent when there is none
  friend bool operator==(const Version&, const Version&) = default;
};

// Throws errInvalidVersion. Build metadata is not supported.
Version ParseVersion(std::string_view text);
// Whether the candidate is newer than the current version; false when either
// does not parse.
bool IsNewer(std::string_view current, std::string_view candidate);
// The newest release with a parsable tag (of equal versions the first
// listed); throws ErrNoReleaseFound.
Release Newest(const std::vector<Release>& releases);

// ---- status ----

UpdateStatus NewStatus(std::string_view currentVersion, const std::optional<CheckResult>& check);

// ---- checks and texts ----

// Linux, then systemd, then root.
void CheckInstallEnvironment(MachineProbe& probe);
// Throws errInvalidPort unless the text is a whole number from 1 to 65535.
void ValidatePort(std::string_view port);
// The unit kestrune-update.service.
std::string RenderServiceUnit(std::string_view serviceName, std::string_view binaryPath, std::string_view dataDir,
                              std::string_view port);
// The unit kestrune-update.path. The binary path of the second form is not
// used.
std::string RenderPathUnit(std::string_view dataDir);
std::string RenderPathUnit(std::string_view dataDir, std::string_view binaryPath);
// Throws errInvalidRestartVersion unless the tag is a v-version newer than
// the current one.
void ValidateRestartTag(std::string_view tag, std::string_view currentVersion);
// The list items of a release body, reduced to plain text.
ReleaseNotes BuildNotes(std::string_view version, timeutil::Time releasedAt, std::string_view body);

// ---- downloads ----

// The reason a release page address is left out: the application shows it
// as a link, and a feed may send any scheme (javascript:, data:, plain http).
inline constexpr std::string_view ReleaseURLNotHTTPS = "the release page address is not an https address";
// An https address with a host: the only release page address kept.
bool IsReleasePageURL(std::string_view address);
// An https address on exactly the expected host (with its port).
bool IsAllowedAssetURL(std::string_view address, std::string_view expectedHost);
// The lower-cased digest listed for the asset, if any.
std::optional<std::string> ChecksumFor(std::string_view checksums, std::string_view assetName);
// Lower-case hexadecimal SHA-256 of a file; throws the open or read error.
std::string FileSHA256(const std::string& path);
std::string SHA256Hex(std::string_view bytes);

}  // namespace kestrune::domain::update
