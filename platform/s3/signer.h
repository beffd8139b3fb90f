#pragma once
// AWS Signature Version 4 for request headers. The signer sees a request as
// it goes on the wire (the path already percent-encoded, the query as
// decoded pairs) and adds the date, the session token and the
// Authorization header to it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/timeutil/timeutil.h"

namespace kestrune::platform::s3 {

namespace timeutil = platform::timeutil;

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // When temporary credentials stop working; absent for long-term keys.
  std::optional<timeutil::Time> Expires;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SignableRequest {
  std::string Method;
  // The path as sent, percent-encoded ("/bucket/a%20b.png").
  std::string Path = "/";
  // Decoded names and values; encoded and sorted by the signer.
  Pairs Query;
  // Names in any case; "host" must be among them. Repeated names are joined
  // with commas in their order.
  Pairs Headers;
  // The hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"; when empty the
  // x-amz-content-sha256 header is used, else the hash of the empty body.
  std::string PayloadHash;
};

struct SigningOptions {
  std::string Region;
  std::string Service;
  // S3 signs the path exactly as sent; every other service normalises it
  // ("." and ".." segments, repeated slashes) and encodes it once more.
  bool EscapePath = true;
};

struct Signed {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Signature;  // hex
  std::string SignedHeaders;
  std::string Authorization;
  // The headers to add to the request: x-amz-date, x-amz-security-token
  // when there is a session token, then authorization.
  Pairs Added;
};

// RFC 3986 encoding of everything but the unreserved characters (and of "/"
// unless keepSlash).
std::string URIEncode(std::string_view s, bool keepSlash);

// Signs the request at the given time. An x-amz-date header already present
// is replaced by the signing time.
Signed Sign(const SignableRequest& request, const Credentials& credentials, const SigningOptions& options,
            timeutil::Time at);

}  // namespace kestrune::platform::s3
