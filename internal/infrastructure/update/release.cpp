/*
 * Turns the release feed into domain releases and brings a chosen asset onto disk, where its
 * checksums can be verified and its program asked for its version. The classes hold no pointers to
 * each other; what one leaves for the next is a file, named by a path the caller passes along.
 * Order matters: Prepare empties a tag's directory, so it has to run before Fetch writes there,
 * and MakeExecutable has to run before Version because assets are created without execute
 * permission. Failures are thrown, and a failed download removes the file it had opened.
 */
#include "internal/infrastructure/update/release.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/fetch/fetch.h"
#include "platform/fsutil/fsutil.h"
#include "platform/json/json.h"
#include "platform/sched/blocking.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

// POSIX leaves this declaration to the program. Version passes it on, so the staged program runs
// with the server's environment.
extern char** environ;

namespace kestrune::infrastructure::update {

namespace errors = platform::errors;
namespace fetch = platform::fetch;
namespace fsutil = platform::fsutil;
namespace json = platform::json;
namespace text = platform::text;
namespace timeutil = platform::timeutil;

namespace {

// Fixed errors thrown as they are, with two exceptions: errAssetStatus is wrapped to add the
// status number, and errFeedBodyCap is handed to the feed's sink so that fetch can recognise it.
const errors::Error errBadPublicKey = errors::New("the public key is not a base64 encoded 32 byte ed25519 key");
const errors::Error errAssetNotAllowed = errors::New("the asset url is not https on the release feed host");
const errors::Error errTooManyRedirects = errors::New("the asset url redirected too many times");
const errors::Error errAssetStatus = errors::New("the asset server answered with an error status");
const errors::Error errAssetTooLarge = errors::New("the asset is larger than its size cap");
const errors::Error errBadSignature = errors::New("the signature is not a base64 encoded ed25519 signature");
const errors::Error errSignatureMismatch = errors::New("the signature does not match the checksums file");
const errors::Error errFeedBodyCap = errors::New("unexpected EOF");

// Starts with a slash because the feed's constructor strips trailing ones from the base URL it is
// appended to.
constexpr std::string_view kReleasesPath = "/api/v1/repos/brenholt/Kestrune/releases";

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A missing or null member reads as "", so optional fields need no check by the caller. A member
// of another type throws, which makes fetch reject the whole list and not just the one release.
std::string stringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (!m || m->IsNull()) return "";
  if (!m->IsString())
    throw errors::New("json: cannot unmarshal into the field " + std::string(key) + " of type string");
  return m->AsString();
}

domain::Release toRelease(const json::Value& item) {
  domain::Release r;
  r.Tag = stringMember(item, "tag_name");
  // The application links to the page: it is kept only as an https address.
  const std::string page = stringMember(item, "html_url");
  // An empty address is kept without a refusal text, so URLRefused is set only when the feed did
  // send an address and it was not acceptable.
  if (page.empty() || domain::IsReleasePageURL(page)) {
    r.URL = page;
  } else {
    r.URLRefused = std::string(domain::ReleaseURLNotHTTPS);
  }
  const std::string published = stringMember(item, "published_at");
  // Without a publishing time the field keeps its default; a time that is present but malformed
  // throws.
  if (!published.empty()) {
    auto t = timeutil::ParseRFC3339(published);
    if (!t) throw errors::New("parsing time " + text::Quote(published) + ": cannot parse");
    r.PublishedAt = *t;
  }
  // Needs Tag and PublishedAt already filled in, so it comes after both.
  r.Notes = domain::BuildNotes(r.Tag, r.PublishedAt, stringMember(item, "body"));
  if (const json::Value* assets = item.Find("assets"); assets && assets->IsArray()) {
    for (const auto& a : assets->AsArray()) {
      domain::Asset asset;
      asset.Name = stringMember(a, "name");
      asset.URL = stringMember(a, "browser_download_url");
      // The size is only what the feed claims. It goes to the progress reports as the total and
      // plays no part in the size cap.
      if (const json::Value* size = a.Find("size"); size && size->IsNumber()) {
        asset.Size = static_cast<int64_t>(size->AsNumber());
      }
      r.Assets.push_back(std::move(asset));
    }
  }
  return r;
}

// Streams the asset into its file and reports each write.
class assetSink final : public fetch::Sink {
 public:
  // Keeps references to the fetcher, the asset and the progress function, so all three must
  // outlive the sink. Fetch ensures this by making the sink a local variable.
  assetSink(const HTTPAssetFetcher& fetcher, const domain::Asset& asset, std::string destination,
            const domain::ProgressFunc& report, int64_t cap)
      : fetcher_(fetcher), asset_(asset), destination_(std::move(destination)), report_(report), cap_(cap) {}
  // Last resort when finish was not reached; a close error is lost here, which is why Fetch calls
  // finish itself.
  ~assetSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Refuses on status and announced length before opening anything, so such an answer neither
  // creates nor truncates the destination. A length that is absent or understated is caught by
  // Write.
  void Begin(const fetch::Head& head) override {
    if (head.status != 200) throw errorStatus(head.status);
    if (head.contentLength && *head.contentLength > cap_) throw errAssetTooLarge;
    fd_ = fetcher_.openFile(destination_);
    opened_ = true;
  }

  void Write(std::string_view chunk) override {
    // At most cap + 1 bytes are written before the refusal.
    if (done_ + static_cast<int64_t>(chunk.size()) > cap_) {
      chunk = chunk.substr(0, static_cast<size_t>(cap_ + 1 - done_));
      tooLarge_ = true;
    }
    // write may take only part of the chunk, so the loop advances by what was accepted and done_
    // counts only bytes the kernel took.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        if (report_) report_(done_, asset_.Size);
        throw fsutil::PathError("write", destination_, e);
      }
      done_ += n;
      chunk.remove_prefix(static_cast<size_t>(n));
      if (report_) report_(done_, asset_.Size);
    }
    if (tooLarge_) throw errAssetTooLarge;
  }

  // Closes the file; a close error is thrown.
  void finish() {
    if (fd_ < 0) return;
    const int fd = fd_;
    // Cleared before closing, so neither a second finish nor the destructor closes a number that
    // may by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) throw fsutil::PathError("close", destination_, errno);
  }
  // Stays true after finish: it tells whether the destination was touched, not whether it is still
  // open.
  bool opened() const { return opened_; }

 private:
  static errors::Error errorStatus(int status) {
    return errors::WithText(errAssetStatus.Text() + ": " + std::to_string(status), errAssetStatus);
  }

  const HTTPAssetFetcher& fetcher_;
  const domain::Asset& asset_;
  std::string destination_;
  const domain::ProgressFunc& report_;
  int64_t cap_;
  int fd_ = -1;
  int64_t done_ = 0;
  bool tooLarge_ = false;
  bool opened_ = false;
};

}  // namespace

std::string ParsePublicKey(std::string_view keyText) {
  std::string key;
  try {
    key = platform::encoding::Base64Decode(text::TrimSpace(keyText));
  } catch (const errors::Error&) {
    throw errBadPublicKey;
  }
  // Valid base64 of the wrong length gets the same error as text that does not decode. 32 bytes
  // take 44 characters, the last one "=".
  if (key.size() != 32) throw errBadPublicKey;
  return key;
}

// ---- feed ----

GiteaReleaseFeed::GiteaReleaseFeed(std::string feedURL) : baseURL_(std::move(feedURL)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::vector<domain::Release> GiteaReleaseFeed::fetch(const Context& ctx) const {
  fetch::Options options;
  options.timeout = kTimeout;
  fetch::StringSink sink(kMaxBody, errFeedBodyCap);
  bool cut = false;
  try {
    fetch::Get(ctx, baseURL_ + std::string(kReleasesPath), options, sink);
  } catch (const errors::Error& err) {
    // An oversized body is only noted here, so that the status check below comes first: a huge
    // error page is reported by its status, not as a cut-off list.
    if (err == errFeedBodyCap) {
      cut = true;
    } else {
      throw errors::WithText(domain::ErrReleaseFeedUnavailable.Text() + ": " + err.Text(),
                             domain::ErrReleaseFeedUnavailable, err);
    }
  }
  if (sink.head().status != 200) {
    throw errors::WithText(domain::ErrReleaseFeedUnavailable.Text() + ": status " + std::to_string(sink.head().status),
                           domain::ErrReleaseFeedUnavailable);
  }
  std::vector<domain::Release> releases;
  try {
    // Thrown inside the try so that it gets the same wrapping as a parse error. A cut body is
    // never parsed, not even in part.
    if (cut) throw errFeedBodyCap;
    const json::Value list = json::Parse(sink.body());
    if (!list.IsArray()) throw errors::New("json: cannot unmarshal the answer into a list of releases");
    for (const auto& item : list.AsArray()) {
      if (!item.IsObject()) throw errors::New("json: cannot unmarshal a release that is not an object");
      const json::Value* draft = item.Find("draft");
      // Drafts are skipped before conversion, so a malformed field in a draft cannot fail the
      // list. A draft member that is missing or not a boolean counts as published.
      if (draft && draft->IsBool() && draft->AsBool()) continue;
      releases.push_back(toRelease(item));
    }
  } catch (const errors::Error& err) {
    throw errors::WithText(domain::ErrReleaseFeedUnavailable.Text() + ": " + err.Text(),
                           domain::ErrReleaseFeedUnavailable, err);
  }
  return releases;
}

// Drafts are already gone when the newest is chosen, and errors from fetch pass through unchanged.
domain::Release GiteaReleaseFeed::Latest(const Context& ctx) { return domain::Newest(fetch(ctx)); }

// ---- assets ----

std::string urlHost(std::string_view address) {
  try {
    return platform::url::Parse(address).Host;
  } catch (const errors::Error&) {
    // As an allowed host, the empty string makes isAllowed refuse every address.
    return "";
  }
}

int64_t assetSizeCap(std::string_view name) {
  // The whole name is compared, so "checksums.txt.sig" falls through to the signature cap of 1024.
  // The cap itself is still accepted: 65536 bytes pass, 65537 do not.
  if (name == "checksums.txt") return 64 << 10;
  if (name.ends_with(".sig")) return 1024;
  return 200 << 20;
}

int createAssetFile(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) fsutil::MkdirAll(parent.string(), 0777);
  // Truncating keeps the tail of a longer, older file from surviving behind a shorter download.
  // The caller owns the descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw fsutil::PathError("open", path, errno);
  return fd;
}

std::shared_ptr<HTTPAssetFetcher> NewHTTPAssetFetcher(std::string_view feedURL,
                                                      const std::vector<HTTPAssetFetcher::Option>& options) {
  auto f = std::make_shared<HTTPAssetFetcher>();
  f->allowedHost = urlHost(feedURL);
  f->openFile = createAssetFile;
  // Options run after the defaults are set, so they can replace the host, the opener or the
  // limits, and a later option overrides an earlier one.
  for (const auto& option : options) option(*f);
  return f;
}

bool HTTPAssetFetcher::isAllowed(std::string_view address) const {
  if (allowedHost.empty()) return false;
  platform::url::URL u;
  try {
    u = platform::url::Parse(address);
  } catch (const errors::Error&) {
    return false;
  }
  if (u.Host != allowedHost) return false;
  return u.Scheme == "https" || (allowInsecure && u.Scheme == "http");
}

void HTTPAssetFetcher::Fetch(const Context& ctx, const domain::Asset& asset, const std::string& destination,
                             const domain::ProgressFunc& progress) {
  if (!isAllowed(asset.URL)) throw errAssetNotAllowed;
  fetch::Options options;
  options.timeout = timeout;
  options.maxRedirects = kMaxRedirects;
  options.tooManyRedirects = errTooManyRedirects;
  // Applies the rule for the first address to redirect targets too; otherwise an allowed address
  // could lead the download to another host or to plain http.
  options.checkRedirect = [this](std::string_view target) {
    if (!isAllowed(target)) throw errAssetNotAllowed;
  };
  const int64_t cap = sizeCap > 0 ? sizeCap : assetSizeCap(asset.Name);
  assetSink sink(*this, asset, destination, progress, cap);
  bool opened = false;
  try {
    fetch::Get(ctx, asset.URL, options, sink);
    // finish belongs to the try because a close error also means the file may be incomplete. The
    // descriptor is already given up by then, so the second finish below does nothing.
    opened = sink.opened();
    sink.finish();
  } catch (...) {
    // Clean-up after a failure, whatever it is: a half-written file goes.
    opened = opened || sink.opened();
    try {
      sink.finish();
    } catch (const std::exception&) {
      // The transfer's own error is the one reported.
    }
    // Only a file this call opened is removed; after an earlier refusal, whatever already stood at
    // the destination stays.
    if (opened) ::unlink(destination.c_str());
    throw;
  }
}

// ---- signature ----

void Ed25519SignatureVerifier::Verify(const Context&, const std::string& checksumsPath,
                                      const std::string& signaturePath) {
  // The signature covers the exact bytes of the checksums file, so these are not trimmed. Only the
  // signature's base64 text may have white space around it.
  const std::string checksums = fsutil::ReadFile(checksumsPath);
  const std::string signatureText = fsutil::ReadFile(signaturePath);
  std::string signature;
  try {
    signature = platform::encoding::Base64Decode(text::TrimSpace(signatureText));
  } catch (const errors::Error&) {
    throw errBadSignature;
  }
  if (signature.size() != 64) throw errBadSignature;
  if (!platform::crypto::Ed25519Verify(key_, checksums, signature)) throw errSignatureMismatch;
}

// ---- staged program ----

namespace {

// The wait status of the child once it has ended, or nothing when the
// deadline passes first (the child is left running).
std::optional<int> exitStatusBefore(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Never below zero, because poll takes a negative timeout as waiting without end.
  auto left = [&] {
    return std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  int status = 0;
  // The child has not been waited for yet, so its pid cannot have passed to another process.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // The descriptor turns readable when the child ends.
    int ready;
    do {
      pollfd p{fd, POLLIN, 0};
      ready = ::poll(&p, 1, static_cast<int>(left()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    // Returning here leaves the child unreaped, so the caller must still kill it and wait for it.
    if (ready <= 0) return std::nullopt;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  // A kernel without process descriptors: look now and then.
  for (;;) {
    // With WNOHANG, 0 means the child is still running. The pauses are at most 10 ms, so its end
    // is noticed soon after.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (left() == 0) return std::nullopt;
    ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left(), 10)));
  }
}

}  // namespace

std::string ExecStagedBinaryRunner::Version(const Context&, const std::string& path) {
  platform::sched::AssertMayWait();  // for the program to answer
  int out[2];
  // Both ends are close-on-exec; the child keeps only the copy made on its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw fsutil::PathError("pipe", path, errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The downloaded program gets none of the server's connections or files,
  // not even those a library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A process group of its own, so the time limit ends its children too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid, which is what lets the kill below
  // address it as -pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string arg0 = path;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  // The path is used as given, without a search through PATH. The error comes back as the return
  // value and not in errno.
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw errors::New("fork/exec " + path + ": " + fsutil::ErrnoText(spawned));
  }
  std::string output;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // Reading ends when no process holds the write end any more, which is why the parent closed its
  // own copy above. A child process that keeps the output open holds the loop until the deadline.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      break;
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // A program may close its output and run on: the limit holds for its end
  // as well.
  std::optional<int> ended;
  // The same deadline goes on: with a limit of 15 s, output that ends after 14 s leaves the
  // program 1 s to exit.
  if (!timedOut) ended = exitStatusBefore(pid, deadline);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait needs no limit; it keeps the child from remaining as
    // a zombie. Any output already read is dropped.
    int killed = 0;
    while (::waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
    }
    throw errors::New("signal: killed");
  }
  const int status = *ended;
  if (WIFSIGNALED(status)) throw errors::New("signal: " + std::string(strsignal(WTERMSIG(status))));
  // 127 is the customary status for a program that could not be run. With output present it is
  // treated as the program's own status and reported as "exit status 127".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.empty()) {
    throw errors::New("fork/exec " + path + ": the program could not be started");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw errors::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return trimmed(output);
}

// ---- staging ----

void OSStagingArea::MakeExecutable(const Context&, const std::string& path) {
  // Files from createAssetFile have mode 0644 at most, and chmod, unlike open, is not narrowed by
  // the umask.
  if (::chmod(path.c_str(), 0755) != 0) throw fsutil::PathError("chmod", path, errno);
}

std::string OSStagingArea::PathFor(std::string_view tag, std::string_view fileName) {
  // Works on the text alone and touches no disk: root "data//staging/", tag "v1.2.0" and
  // "checksums.txt" give "data/staging/v1.2.0/checksums.txt".
  return (std::filesystem::path(root_) / std::string(tag) / std::string(fileName)).lexically_normal().string();
}

void OSStagingArea::Prepare(const Context&, std::string_view tag) {
  const auto dir = std::filesystem::path(root_) / std::string(tag);
  std::error_code ec;
  // Leftovers of an earlier attempt go first, so files of two downloads never mix. A directory
  // that does not exist is no error.
  std::filesystem::remove_all(dir, ec);
  if (ec) throw fsutil::PathError("unlinkat", dir.string(), ec.value());
  fsutil::MkdirAll(dir.string(), 0755);
}

std::string OSStagingArea::ReadChecksums(const Context&, const std::string& path) { return fsutil::ReadFile(path); }

void OSStagingArea::Remove(const Context&, std::string_view tag) {
  const auto dir = std::filesystem::path(root_) / std::string(tag);
  std::error_code ec;
  // Removing a tag that was never staged succeeds, so this can be repeated.
  std::filesystem::remove_all(dir, ec);
  if (ec) throw fsutil::PathError("unlinkat", dir.string(), ec.value());
}

int64_t OSStagingArea::Size(const Context&, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw fsutil::PathError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

domain::Platform BuildPlatform() {
  // Decided when the server is compiled, not by asking the machine: an amd64 build run under
  // emulation on an arm64 machine still reports amd64.
  domain::Platform p;
#if defined(__linux__)
  p.OS = "linux";
#elif defined(__APPLE__)
  p.OS = "darwin";
#elif defined(_WIN32)
  p.OS = "windows";
#else
  p.OS = "unknown";
#endif
#if defined(__x86_64__)
  p.Arch = "amd64";
#elif defined(__aarch64__)
  p.Arch = "arm64";
#elif defined(__i386__)
  p.Arch = "386";
#elif defined(__arm__)
  p.Arch = "arm";
#else
  p.Arch = "unknown";
#endif
  return p;
}

std::string ProgramAssetName(std::string_view tag, const domain::Platform& platform) {
  // The tag goes in unchanged, with its "v" if it has one: "v1.2.0" on linux and amd64 gives
  // "kestrune_v1.2.0_linux_amd64".
  std::string name = "kestrune_" + std::string(tag) + "_" + platform.OS + "_" + platform.Arch;
  if (platform.OS == "windows") name += ".exe";
  return name;
}

}  // namespace kestrune::infrastructure::update
