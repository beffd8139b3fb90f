#pragma once
// The image files: a flat local directory or an S3 bucket, one of them
// opened at start and shared by every media use case. The store invents
// every name it writes (a random UUID and an extension by content type);
// callers keep that name for every later read, replacement or removal, and
// only plain names (no path separators, not "." or "..") are ever looked at.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/image/image.h"
#include "platform/s3/client.h"

namespace kestrune::infrastructure::storage {

namespace image = domain::image;
namespace context = platform::context;

// The S3 settings, then the attempts per request (0: the client's default).
struct S3Options {
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string KeyPrefix;
  bool PathStyle = false;
  bool TLS = true;
  int MaxAttempts = 0;
};

// "local" (directory) or "s3" (checks the bucket first); any other driver
// fails with "unsupported storage driver %q".
std::shared_ptr<image::Storage> Open(std::string_view driver, const std::string& directory, const S3Options& s3);

// Builds the S3 store and checks its bucket with one HeadBucket request of
// at most 30 seconds.
std::shared_ptr<image::Storage> OpenS3Storage(const S3Options& options);

// The stored name's extension by content type: ".png", ".jpeg", ".webp",
// ".svg"; empty for any other type.
std::string storedExtension(std::string_view contentType);
bool isPlainName(std::string_view name);

class LocalStorage final : public image::Storage {
 public:
  explicit LocalStorage(std::string directory) : directory_(std::move(directory)) {}
  void Delete(const context::Context& ctx, std::string_view storedName) override;
  image::Blob Open(const context::Context& ctx, std::string_view storedName) override;
  std::string Put(const context::Context& ctx, std::string_view contentType, std::istream& content) override;
  void Replace(const context::Context& ctx, std::string_view storedName, std::istream& content) override;

 private:
  std::string path(std::string_view name) const;
  std::string directory_;
};

class S3Storage final : public image::Storage {
 public:
  S3Storage(std::shared_ptr<platform::s3::Client> client, std::string bucket, std::string keyPrefix)
      : client_(std::move(client)), bucket_(std::move(bucket)), keyPrefix_(std::move(keyPrefix)) {}
  void Delete(const context::Context& ctx, std::string_view storedName) override;
  image::Blob Open(const context::Context& ctx, std::string_view storedName) override;
  std::string Put(const context::Context& ctx, std::string_view contentType, std::istream& content) override;
  void Replace(const context::Context& ctx, std::string_view storedName, std::istream& content) override;

  // The object key of a stored name: the prefix followed directly by it.
  std::string key(std::string_view storedName) const { return keyPrefix_ + std::string(storedName); }

 private:
  std::shared_ptr<platform::s3::Client> client_;
  std::string bucket_;
  std::string keyPrefix_;
};

// The seekable stream over one object: reads go through the current
// answer's body; a seek costs nothing until the next read, which then asks
// for the rest of the object from the new position.
class s3Reader {
 public:
  // Opens a body from the given offset to the end of the object.
  using rangeOpener = std::function<std::unique_ptr<platform::s3::ObjectBody>(int64_t offset)>;
  s3Reader(int64_t size, std::unique_ptr<platform::s3::ObjectBody> body, rangeOpener reopen)
      : size_(size), body_(std::move(body)), reopen_(std::move(reopen)) {}

  // 0 at the end of the object. Failures of the body or of a reopen are
  // thrown.
  size_t Read(char* p, size_t n);
  // whence 0: from the start, 1: from the position, 2: from the end.
  // Throws "invalid seek whence" and "negative seek position %d".
  int64_t Seek(int64_t offset, int whence);
  void Close();

 private:
  int64_t size_;
  int64_t position_ = 0;
  int64_t bodyOffset_ = 0;
  std::unique_ptr<platform::s3::ObjectBody> body_;
  rangeOpener reopen_;
};

// A store that counts its successful opens; the rest passes through.
class ReadCountingStorage final : public image::Storage {
 public:
  explicit ReadCountingStorage(std::shared_ptr<image::Storage> storage) : storage_(std::move(storage)) {}
  void Delete(const context::Context& ctx, std::string_view name) override { storage_->Delete(ctx, name); }
  image::Blob Open(const context::Context& ctx, std::string_view name) override;
  std::string Put(const context::Context& ctx, std::string_view contentType, std::istream& content) override {
    return storage_->Put(ctx, contentType, content);
  }
  void Replace(const context::Context& ctx, std::string_view name, std::istream& content) override {
    storage_->Replace(ctx, name, content);
  }
  int64_t Opened() const { return opened_.load(); }

 private:
  std::shared_ptr<image::Storage> storage_;
  std::atomic<int64_t> opened_{0};
};

using Logger = std::function<void(std::string_view line)>;

// Runs the backfill on a counting wrapper of the store and logs "image
// metadata backfill read %d images from the bucket" when it opened any;
// the backfill's failure is thrown on unchanged.
void RunBackfillReportingReads(const std::shared_ptr<image::Storage>& storage, const Logger& logger,
                               const std::function<void(const std::shared_ptr<image::Storage>&)>& backfill);

// The text with every occurrence of the secret, then of the key id,
// replaced by "***" (empty values are left alone).
std::string redact(std::string_view text, std::string_view secret, std::string_view keyID);

// The reason of a failed bucket check, by the status of the answer.
std::string bucketFailureReason(const platform::errors::Error& err, std::string_view secret, std::string_view keyID);

// "https://" or "http://" before an endpoint without a scheme.
std::string s3Endpoint(std::string_view endpoint, bool tls);

}  // namespace kestrune::infrastructure::storage
