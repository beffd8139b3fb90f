#pragma once
// A small S3 client over libcurl: bucket and object requests signed with
// Signature V4, path-style or virtual-hosted addressing, plain HTTP or TLS.
// Proxies from the environment are never used. Failed calls throw an
// errors::Error whose node is a ServiceError when the service answered
// (status, code, message), or a plain error when there was no response.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/s3/credentials.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::platform::s3 {

namespace context = platform::context;
namespace errors = platform::errors;

// An answer of the service outside 2xx.
class ServiceError : public errors::Node {
 public:
  ServiceError(std::string operation, int status, std::string code, std::string message, std::string requestID)
      : operation(std::move(operation)),
        status(status),
        code(std::move(code)),
        message(std::move(message)),
        requestID(std::move(requestID)) {}
  // "S3 GetObject: HTTP 404 NoSuchKey: The specified key does not exist."
  std::string Message() const override;

  std::string operation;
  int status;
  std::string code;
  std::string message;
  std::string requestID;
};

// The HTTP status of the service's answer carried by err, or 0 when the call
// got none.
int StatusOf(const errors::Error& err);

struct ObjectInfo {
  std::optional<int64_t> ContentLength;
  std::string ContentType;
  timeutil::Time LastModified;  // zero when the answer had none
  std::string ETag;
};

// The body of a GetObject answer, read as it arrives. Destroying it ends
// the transfer.
class ObjectBody {
 public:
  virtual ~ObjectBody() = default;
  virtual const ObjectInfo& Info() const = 0;
  // Up to n bytes; 0 at the end. Throws when the transfer fails.
  virtual size_t Read(char* p, size_t n) = 0;
};

struct ListedObject {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;
  timeutil::Time LastModified;
};

struct ListPage {
  std::vector<ListedObject> Objects;
  // Set when more objects follow; pass it to the next call.
  std::string NextContinuationToken;
};

struct ClientOptions {
  std::string Region = "us-east-1";
  // The service's base address with its scheme ("http://127.0.0.1:9000");
  // empty: the AWS endpoint of the region over HTTPS.
  std::string Endpoint;
  bool PathStyle = false;
  std::shared_ptr<CredentialsProvider> Credentials;
  // Attempts per request, the first included. Connection failures, 5xx
  // answers and throttling are tried again after a growing, jittered pause.
  int MaxAttempts = 3;
  std::chrono::milliseconds RetryBase{100};
  std::chrono::milliseconds RetryCap{5000};
  // The pause between attempts; returns false when ctx ended during it.
  std::function<bool(const context::Context&, std::chrono::milliseconds)> Pause;
  // Time allowed for connecting.
  std::chrono::milliseconds ConnectTimeout{10000};
  std::function<timeutil::Time()> Now;
};

class Client {
 public:
  // Throws when the endpoint is not an http or https address or no
  // credentials provider is given.
  explicit Client(ClientOptions options);
  ~Client();

  // Every call fails with context::ErrDeadlineExceeded (wrapped) when
  // `limit` passes before the answer's headers arrived, and with the
  // context's error when ctx ends.
  void HeadBucket(const context::Context& ctx, std::string_view bucket, std::chrono::milliseconds limit);
  ObjectInfo HeadObject(const context::Context& ctx, std::string_view bucket, std::string_view key,
                        std::chrono::milliseconds limit);
  void PutObject(const context::Context& ctx, std::string_view bucket, std::string_view key, std::string_view body,
                 std::string_view contentType, std::chrono::milliseconds limit);
  // range is a Range header value ("bytes=10-"), or empty for the whole
  // object. The limit covers obtaining the answer, not reading the body.
  std::unique_ptr<ObjectBody> GetObject(const context::Context& ctx, std::string_view bucket, std::string_view key,
                                        std::string_view range, std::chrono::milliseconds limit);
  // A missing object is no error to the service (S3 answers 204).
  void DeleteObject(const context::Context& ctx, std::string_view bucket, std::string_view key,
                    std::chrono::milliseconds limit);
  ListPage ListObjectsV2(const context::Context& ctx, std::string_view bucket, std::string_view prefix,
                         std::string_view continuationToken, int maxKeys, std::chrono::milliseconds limit);

  // The address and path of a request for the bucket and key (the key
  // percent-encoded), as the client sends it.
  struct Target {
    std::string URL;   // scheme, host, path, no query
    std::string Host;  // the Host header
    std::string Path;  // encoded
  };
  Target TargetOf(std::string_view bucket, std::string_view key) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::platform::s3
