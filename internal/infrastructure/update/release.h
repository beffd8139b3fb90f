#pragma once
// Reaching the releases: the release feed, the asset downloads with their
// host, redirect and size rules, the signature check with the built-in
// release key, the staging directories and the staged program's --version.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/update/interfaces.h"

namespace kestrune::infrastructure::update {

namespace domain = kestrune::domain::update;
using platform::context::Context;

// The 32 bytes of the base64 text of an ed25519 public key (white space
// around it ignored).
std::string ParsePublicKey(std::string_view text);

class GiteaReleaseFeed final : public domain::ReleaseFeed {
 public:
  // The feed URL with every trailing "/" removed.
  explicit GiteaReleaseFeed(std::string feedURL);
  domain::Release Latest(const Context& ctx) override;
  // Every release that is not a draft, in feed order.
  std::vector<domain::Release> fetch(const Context& ctx) const;
  const std::string& baseURL() const { return baseURL_; }

  // Each request, redirects and body included.
  static constexpr std::chrono::seconds kTimeout{10};
  // The release list is read from at most this much of the body.
  static constexpr int64_t kMaxBody = 4 << 20;

 private:
  std::string baseURL_;
};

// The host with its port as written in the URL; empty when it does not parse.
std::string urlHost(std::string_view url);

// The cap of an asset without a fetcher-wide cap: 64 KiB for checksums.txt,
// 1 KiB for a signature, 200 MiB for the program.
int64_t assetSizeCap(std::string_view name);

class HTTPAssetFetcher final : public domain::AssetFetcher {
 public:
  using Option = std::function<void(HTTPAssetFetcher&)>;
  using FileOpener = std::function<int(const std::string& path)>;

  void Fetch(const Context& ctx, const domain::Asset& asset, const std::string& destination,
             const domain::ProgressFunc& progress) override;

  std::string allowedHost;
  bool allowInsecure = false;  // also plain http on the allowed host
  int64_t sizeCap = 0;         // 0 or less: the per-name caps
  std::chrono::milliseconds timeout{600000};
  // Opens the destination for writing and returns its descriptor.
  FileOpener openFile;

  // Redirects followed; the next one fails.
  static constexpr int kMaxRedirects = 4;

 private:
  bool isAllowed(std::string_view url) const;
};

// The fetcher for the feed URL's host with the options applied in order.
std::shared_ptr<HTTPAssetFetcher> NewHTTPAssetFetcher(std::string_view feedURL,
                                                      const std::vector<HTTPAssetFetcher::Option>& options = {});
// Creates the missing parents (0777 before the umask) and opens the file
// for writing (0644, truncated).
int createAssetFile(const std::string& path);

class Ed25519SignatureVerifier final : public domain::SignatureVerifier {
 public:
  explicit Ed25519SignatureVerifier(std::string key) : key_(std::move(key)) {}
  void Verify(const Context& ctx, const std::string& checksumsPath, const std::string& signaturePath) override;

 private:
  std::string key_;
};

class ExecStagedBinaryRunner final : public domain::StagedBinaryRunner {
 public:
  std::string Version(const Context& ctx, const std::string& path) override;
  std::chrono::milliseconds limit{15000};
};

class OSStagingArea final : public domain::StagingArea {
 public:
  explicit OSStagingArea(std::string root) : root_(std::move(root)) {}
  void MakeExecutable(const Context& ctx, const std::string& path) override;
  std::string PathFor(std::string_view tag, std::string_view fileName) override;
  void Prepare(const Context& ctx, std::string_view tag) override;
  std::string ReadChecksums(const Context& ctx, const std::string& path) override;
  void Remove(const Context& ctx, std::string_view tag) override;
  int64_t Size(const Context& ctx, const std::string& path) override;

 private:
  std::string root_;
};

// The operating system and processor names the release assets use.
domain::Platform BuildPlatform();
// "kestrune_" + tag + "_" + OS + "_" + Arch, ".exe" on windows.
std::string ProgramAssetName(std::string_view tag, const domain::Platform& platform);

}  // namespace kestrune::infrastructure::update
