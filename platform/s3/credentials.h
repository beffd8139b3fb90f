#pragma once
// Where the S3 client's keys come from: given keys, or the usual chain of
// the AWS tools: the environment, the shared credentials file, the
// container's credentials endpoint, then the instance metadata service
// (IMDSv2). Temporary keys are kept until shortly before they expire.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/s3/signer.h"

namespace kestrune::platform::s3 {

// "no AWS credentials found": no source of the chain had any.
extern const errors::Error ErrNoCredentials;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Credentials Retrieve(const platform::context::Context& ctx) = 0;
};

std::shared_ptr<CredentialsProvider> StaticCredentials(std::string accessKeyID, std::string secretAccessKey,
                                                       std::string sessionToken = "");

struct CredentialChainOptions {
  // Reads a variable of the process environment (empty when unset). Read:
  // AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
  // AWS_SHARED_CREDENTIALS_FILE, AWS_PROFILE, HOME,
  // AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, AWS_CONTAINER_CREDENTIALS_FULL_URI,
  // AWS_CONTAINER_AUTHORIZATION_TOKEN, AWS_EC2_METADATA_DISABLED,
  // AWS_EC2_METADATA_SERVICE_ENDPOINT.
  std::function<std::string(const char*)> Getenv;
  // The base addresses of the two metadata services; the AWS defaults
  // unless a test points them at a local server.
  std::string ContainerEndpoint = "http://169.254.170.2";
  std::string InstanceMetadataEndpoint = "http://169.254.169.254";
  // Each metadata request: the instance service is absent on most
  // machines, so a missing one must not hold the start up for long.
  std::chrono::milliseconds MetadataTimeout{2000};
  // Temporary keys are fetched again this long before they expire.
  std::chrono::seconds RefreshMargin{300};
  std::function<timeutil::Time()> Now;
};

// The chain; a source that has nothing passes to the next, one that fails
// (a malformed file, an endpoint that answers an error) is reported with the
// others in the ErrNoCredentials failure.
std::shared_ptr<CredentialsProvider> DefaultCredentialChain(CredentialChainOptions options);
// The chain over the real environment and the AWS endpoints.
std::shared_ptr<CredentialsProvider> DefaultCredentialChain();

}  // namespace kestrune::platform::s3
