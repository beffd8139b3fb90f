/*
 * Chooses the store by driver name and holds the helpers that both stores or their setup rely on.
 * The name check guards the step from a caller's name to a path or object key. The S3 setup uses
 * the endpoint and masking helpers to complete its address and to word its failures. The backfill
 * runner wraps whichever store it is given, so reads are counted without the backfill knowing.
 */
#include "internal/infrastructure/storage/storage.h"

#include <map>

#include "platform/text/text.h"

namespace kestrune::infrastructure::storage {

namespace errors = platform::errors;
namespace text = platform::text;

namespace {

// The transparent comparison lets find take a string_view without building a string. Matching is
// exact: "image/png; q=1" finds nothing.
const std::map<std::string, std::string, std::less<>>& storedExtensions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"image/png", ".png"},
      {"image/jpeg", ".jpeg"},
      {"image/webp", ".webp"},
      {"image/svg+xml", ".svg"},
  };
  return table;
}

std::string replaceAll(std::string s, std::string_view what) {
  // An unset credential has nothing to mask.
  if (what.empty()) return s;
  return text::ReplaceAll(s, what, "***");
}

}  // namespace

std::string storedExtension(std::string_view contentType) {
  auto it = storedExtensions().find(contentType);
  return it == storedExtensions().end() ? "" : it->second;
}

bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    // A NUL would end the name where the file system reads it ("x.svg\0.png"
    // opens "x.svg"); no other control character is in a name the store
    // invents either.
    auto b = static_cast<unsigned char>(ch);
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and wrongly rule out UTF-8 names.
    if (b < 0x20 || b == 0x7f || ch == '/' || ch == '\\') return false;
  }
  return true;
}

std::shared_ptr<image::Storage> Open(std::string_view driver, const std::string& directory, const S3Options& s3) {
  if (driver == "local") return std::make_shared<LocalStorage>(directory);
  if (driver == "s3") return OpenS3Storage(s3);
  throw errors::New("unsupported storage driver " + text::Quote(driver));
}

image::Blob ReadCountingStorage::Open(const context::Context& ctx, std::string_view name) {
  image::Blob blob = storage_->Open(ctx, name);
  // Counted after the inner open returns, so one that throws adds nothing.
  opened_.fetch_add(1);
  return blob;
}

void RunBackfillReportingReads(const std::shared_ptr<image::Storage>& storage, const Logger& logger,
                               const std::function<void(const std::shared_ptr<image::Storage>&)>& backfill) {
  auto counting = std::make_shared<ReadCountingStorage>(storage);
  auto report = [&] {
    if (int64_t n = counting->Opened(); n > 0) {
      logger("image metadata backfill read " + std::to_string(n) + " images from the bucket");
    }
  };
  try {
    backfill(counting);
  } catch (const std::exception&) {
    report();
    // Reads made before the failure have been logged by now.
    throw;
  }
  report();
}

std::string redact(std::string_view text, std::string_view secret, std::string_view keyID) {
  // The secret goes first because it might contain the key id: with secret "ab12" and id "ab", the
  // other order would leave "***12" readable.
  return replaceAll(replaceAll(std::string(text), secret), keyID);
}

std::string bucketFailureReason(const errors::Error& err, std::string_view secret, std::string_view keyID) {
  switch (int status = platform::s3::StatusOf(err)) {
    case 0:
      // Only this branch passes on the error's own text, hence the masking; the others use fixed
      // wording.
      return redact(err.Text(), secret, keyID);
    case 403:
      return "access denied, check the credentials and the bucket policy";
    case 404:
      return "the bucket does not exist at the configured endpoint and region";
    default:
      return "unexpected response from the storage service (HTTP " + std::to_string(status) + ")";
  }
}

std::string s3Endpoint(std::string_view endpoint, bool tls) {
  if (endpoint.empty() || endpoint.find("://") != std::string_view::npos) return std::string(endpoint);
  return (tls ? "https://" : "http://") + std::string(endpoint);
}

}  // namespace kestrune::infrastructure::storage
