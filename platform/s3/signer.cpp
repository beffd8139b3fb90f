#include "platform/s3/signer.h"

#include <algorithm>
#include <array>
#include <map>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/text/text.h"

namespace kestrune::platform::s3 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Headers that proxies and clients change on the way, so a signature over
// them would break (the set the AWS SDKs leave out).
constexpr std::array<std::string_view, 15> kUnsignable = {
    "authorization", "cache-control",     "connection", "expect",     "from",
    "keep-alive",    "max-forwards",      "pragma",     "referer",    "te",
    "trailer",       "transfer-encoding", "upgrade",    "user-agent", "x-amzn-trace-id",
};

// Headers the signer writes itself; a caller's copy is dropped.
constexpr std::array<std::string_view, 3> kGenerated = {"authorization", "x-amz-date", "date"};

bool contains(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Trimmed, with every run of white space made one space.
std::string normalizeValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : text::TrimSpace(v)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string canonicalPath(std::string_view path, bool escape) {
  if (!escape) return path.empty() ? "/" : std::string(path);
  std::vector<std::string> segments;
  for (const std::string& segment : text::Split(path, "/")) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string normalized = path.starts_with('/') ? "/" : "";
  normalized += text::Join(segments, "/");
  if (!segments.empty() && path.ends_with('/')) normalized.push_back('/');
  return URIEncode(normalized, true);
}

std::string canonicalQuery(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query) {
    if (text::ToLower(name) == "x-amz-signature") continue;
    encoded.emplace_back(URIEncode(name, false), URIEncode(value, false));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string datePart(std::string_view longDate) { return std::string(longDate.substr(0, 8)); }

std::string longDateOf(timeutil::Time at) {
  timeutil::Time::Civil c = at.UTC();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

}  // namespace

std::string URIEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Signed Sign(const SignableRequest& request, const Credentials& credentials, const SigningOptions& options,
            timeutil::Time at) {
  const std::string longDate = longDateOf(at);
  const std::string shortDate = datePart(longDate);
  const std::string scope = shortDate + "/" + options.Region + "/" + options.Service + "/aws4_request";

  Signed out;
  out.Added.emplace_back("x-amz-date", longDate);
  if (!credentials.SessionToken.empty()) out.Added.emplace_back("x-amz-security-token", credentials.SessionToken);

  // Name to value, in name order; repeated names joined with commas.
  std::map<std::string, std::string> headers;
  std::string payloadHash = request.PayloadHash;
  auto add = [&headers](const std::string& name, std::string_view value) {
    std::string v = normalizeValue(value);
    auto [it, fresh] = headers.try_emplace(name, v);
    if (!fresh) it->second.append(",").append(v);
  };
  for (const auto& [rawName, value] : request.Headers) {
    const std::string name = text::ToLower(rawName);
    if (contains(kGenerated, name)) continue;
    if (name == "x-amz-content-sha256" && payloadHash.empty()) payloadHash = std::string(text::TrimSpace(value));
    if (name == "x-amz-security-token" && !credentials.SessionToken.empty()) continue;
    if (contains(kUnsignable, name) || name.starts_with("proxy-") || name.starts_with("sec-")) continue;
    add(name, value);
  }
  for (const auto& [name, value] : out.Added) add(name, value);
  if (payloadHash.empty()) payloadHash = std::string(kEmptyHash);

  std::string canonicalHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders.append(name).append(":").append(value).append("\n");
    if (!out.SignedHeaders.empty()) out.SignedHeaders.push_back(';');
    out.SignedHeaders.append(name);
  }

  out.CanonicalRequest = request.Method + "\n" + canonicalPath(request.Path, options.EscapePath) + "\n" +
                         canonicalQuery(request.Query) + "\n" + canonicalHeaders + "\n" + out.SignedHeaders + "\n" +
                         payloadHash;
  out.StringToSign =
      std::string(kAlgorithm) + "\n" + longDate + "\n" + scope + "\n" + crypto::Sha256Hex(out.CanonicalRequest);

  const std::string kDate = crypto::HmacSha256("AWS4" + credentials.SecretAccessKey, shortDate);
  const std::string kRegion = crypto::HmacSha256(kDate, options.Region);
  const std::string kService = crypto::HmacSha256(kRegion, options.Service);
  const std::string kSigning = crypto::HmacSha256(kService, "aws4_request");
  out.Signature = crypto::HmacSha256Hex(kSigning, out.StringToSign);
  out.Authorization = std::string(kAlgorithm) + " Credential=" + credentials.AccessKeyID + "/" + scope +
                      ", SignedHeaders=" + out.SignedHeaders + ", Signature=" + out.Signature;
  out.Added.emplace_back("authorization", out.Authorization);
  return out;
}

}  // namespace kestrune::platform::s3
