#pragma once
// Test-only: the S3 test bucket of scripts/test-services, under a key prefix
// of the test's own so tests never see each other's objects.
#include <optional>
#include <string>

#include "internal/infrastructure/storage/storage.h"
#include "platform/random/random.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::storage::testsupport {

// Nothing when no S3 test server is running.
inline std::optional<S3Options> TestBucket(const std::string& prefixStem) {
  auto endpoint = kestrune::testsupport::Env("KESTRUNE_TEST_S3_ENDPOINT");
  if (!endpoint) return std::nullopt;
  S3Options o;
  o.Bucket = *kestrune::testsupport::Env("KESTRUNE_TEST_S3_BUCKET");
  o.Region = "us-east-1";
  o.Endpoint = *endpoint;
  o.AccessKeyID = *kestrune::testsupport::Env("KESTRUNE_TEST_S3_ACCESS_KEY_ID");
  o.SecretAccessKey = *kestrune::testsupport::Env("KESTRUNE_TEST_S3_SECRET_ACCESS_KEY");
  o.KeyPrefix = prefixStem.empty() ? "" : prefixStem + platform::random::Hex(4) + "/";
  o.PathStyle = true;
  return o;
}

}  // namespace kestrune::infrastructure::storage::testsupport
