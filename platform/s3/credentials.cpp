/*
 * Supplies the keys that requests are signed with, either a fixed set or the first set found by
 * walking a table of sources in order. A source returns keys, returns nothing to pass the turn on,
 * or throws; the chain collects what was thrown and reports it only if no later source has keys.
 * The two HTTP sources share one request helper and one parser for the JSON answer. What the chain
 * finds is cached under a mutex and fetched again shortly before it expires.
 */
#include "platform/s3/credentials.h"

#include <cstdlib>
#include <sstream>

#include "platform/fsutil/fsutil.h"
#include "platform/json/json.h"
#include "platform/s3/transfer.h"
#include "platform/sched/blocking.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::platform::s3 {

namespace context = platform::context;
namespace errors = platform::errors;
namespace fsutil = platform::fsutil;

// The chain's final failure is built on this value even when its text is extended with the reasons
// of single sources.
const errors::Error ErrNoCredentials = errors::New("no AWS credentials found");

namespace {

// How long the metadata service's session token is asked for.
constexpr std::string_view kTokenTTLSeconds = "21600";

// The keys are set once in the constructor and not written again, so Retrieve needs neither a lock
// nor the context.
class staticProvider final : public CredentialsProvider {
 public:
  explicit staticProvider(Credentials c) : c_(std::move(c)) {}
  Credentials Retrieve(const context::Context&) override { return c_; }

 private:
  Credentials c_;
};

// A plain function pointer suffices because the sources keep no state: all they need comes in
// through the options and the context. The name is put on the source's failure in the chain's
// report.
struct source {
  // Credentials, or nullopt when the source has none to offer.
  std::optional<Credentials> (*fetch)(const CredentialChainOptions&, const context::Context&);
  const char* name;
};

std::optional<Credentials> fromEnvironment(const CredentialChainOptions& o, const context::Context&) {
  std::string id = o.Getenv("AWS_ACCESS_KEY_ID");
  std::string secret = o.Getenv("AWS_SECRET_ACCESS_KEY");
  if (id.empty() && secret.empty()) return std::nullopt;
  // Half a pair is an error and not an absence, so that the mistake gets reported. It does not
  // stop the chain: later sources are still tried.
  if (id.empty() || secret.empty()) {
    throw errors::New("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together");
  }
  // The session token may be empty. Without an expiry the chain keeps these keys for its whole
  // life, so later changes to the variables go unnoticed.
  return Credentials{id, secret, o.Getenv("AWS_SESSION_TOKEN"), std::nullopt};
}

std::optional<Credentials> fromSharedFile(const CredentialChainOptions& o, const context::Context&) {
  std::string path = o.Getenv("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    std::string home = o.Getenv("HOME");
    if (home.empty()) return std::nullopt;
    path = home + "/.aws/credentials";
  }
  std::string content;
  try {
    content = fsutil::ReadFile(path);
  } catch (const errors::Error&) {
    // A file that can't be read counts as a source with nothing to offer, as many machines have
    // none.
    return std::nullopt;
  }
  std::istringstream in(content);
  std::string profile = o.Getenv("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::string line, section;
  Credentials c;
  // Tells a profile that is absent, which passes to the next source, from one that is present but
  // incomplete, which is an error.
  bool seen = false;
  while (std::getline(in, line)) {
    std::string_view l = text::TrimSpace(line);
    // Only a marker at the start of a line makes it a comment; a # further on stays part of the
    // value.
    if (l.empty() || l.starts_with('#') || l.starts_with(';')) continue;
    if (l.starts_with('[') && l.ends_with(']')) {
      // Copied into a string because the view points into line, which the next getline overwrites.
      // "[ work ]" gives "work", and the comparison with the profile is case-sensitive, unlike
      // that of the setting names below.
      section = std::string(text::TrimSpace(l.substr(1, l.size() - 2)));
      if (section == profile) seen = true;
      continue;
    }
    if (section != profile) continue;
    auto kv = text::Cut(l, "=");
    if (!kv.found) continue;
    std::string key = text::ToLower(text::TrimSpace(kv.before));
    std::string value(text::TrimSpace(kv.after));
    // Unknown settings are ignored. If a setting or a whole section appears twice, the later value
    // wins.
    if (key == "aws_access_key_id") c.AccessKeyID = value;
    if (key == "aws_secret_access_key") c.SecretAccessKey = value;
    if (key == "aws_session_token") c.SessionToken = value;
  }
  if (!seen) return std::nullopt;
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    throw errors::New("the profile " + text::Quote(profile) + " of " + path + " lacks a key id or secret");
  }
  return c;
}

// Makes one request and returns its body whatever the status, so callers must check status before
// they use the result. MetadataTimeout bounds the connecting and, separately, the wait for the
// headers.
std::string fetch(const CredentialChainOptions& o, const context::Context& ctx, const std::string& method,
                  const std::string& address, const Pairs& headers, int* status) {
  detail::HTTPRequest req;
  req.Method = method;
  req.URL = address;
  req.Headers = headers;
  req.ConnectTimeout = o.MetadataTimeout;
  detail::Transfer t(ctx, req);
  t.AwaitHeaders(std::chrono::steady_clock::now() + o.MetadataTimeout);
  *status = t.Status();
  return t.ReadAll(1 << 20);
}

// Reads the answer format that both HTTP sources share; where names the source in the error text.
Credentials parseDocument(const std::string& doc, const char* where) {
  json::Value v;
  try {
    v = json::Parse(doc);
  } catch (const std::exception&) {
    throw errors::New(std::string("the ") + where + " answered something other than JSON");
  }
  // A missing field, a field that is not a string and a document that is not an object all give
  // "", so the one check for empty keys below covers them.
  auto str = [&v](const char* key) -> std::string {
    const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
    return f && f->IsString() ? f->AsString() : "";
  };
  Credentials c{str("AccessKeyId"), str("SecretAccessKey"), str("Token"), std::nullopt};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    throw errors::New(std::string("the ") + where + " answered no key id or secret");
  }
  // When the answer has no expiry, Expires stays empty and the chain never refreshes these keys.
  if (auto t = timeutil::ParseRFC3339(str("Expiration"))) c.Expires = *t;
  return c;
}

// The container endpoint is reached over plain HTTP only on loopback or on
// the addresses the container services use; anything else must be HTTPS,
// since the answer is a secret.
bool acceptableContainerAddress(const std::string& address) {
  url::URL u;
  try {
    u = url::Parse(address);
  } catch (const std::exception&) {
    // Not an address at all.
    return false;
  }
  if (u.Scheme == "https") return true;
  if (u.Scheme != "http") return false;
  std::string host = u.Hostname();
  return host == "localhost" || host == "::1" || host.starts_with("127.") || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

std::optional<Credentials> fromContainer(const CredentialChainOptions& o, const context::Context& ctx) {
  std::string relative = o.Getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = o.Getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string address;
  if (!relative.empty()) {
    address = o.ContainerEndpoint + relative;
  } else if (!full.empty()) {
    if (!acceptableContainerAddress(full)) {
      throw errors::New("AWS_CONTAINER_CREDENTIALS_FULL_URI must be an https address or a local one");
    }
    address = full;
  } else {
    return std::nullopt;
  }
  Pairs headers;
  if (std::string token = o.Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN"); !token.empty()) {
    headers.emplace_back("Authorization", token);
  }
  int status = 0;
  std::string doc = fetch(o, ctx, "GET", address, headers, &status);
  // Reaching this point means a variable named the endpoint, so a bad answer is a failure and not
  // a missing source.
  if (status != 200) throw errors::New("the container credentials endpoint answered HTTP " + std::to_string(status));
  return parseDocument(doc, "container credentials endpoint");
}

// Takes three requests in a fixed order: a session token, the name of the role, then that role's
// keys. The token goes into the header of the later two and is not kept, so each refresh asks for
// a new one.
std::optional<Credentials> fromInstance(const CredentialChainOptions& o, const context::Context& ctx) {
  if (text::EqualFold(o.Getenv("AWS_EC2_METADATA_DISABLED"), "true")) return std::nullopt;
  std::string base = o.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = o.InstanceMetadataEndpoint;
  // The paths below begin with a slash, so one at the end of the base would be doubled.
  base = std::string(text::TrimRight(base, "/"));
  int status = 0;
  std::string token;
  try {
    token = fetch(o, ctx, "PUT", base + "/latest/api/token",
                  {{"X-aws-ec2-metadata-token-ttl-seconds", std::string(kTokenTTLSeconds)}}, &status);
  } catch (const std::exception& ex) {
    errors::Error e = errors::From(ex);
    // On this first request, no connection or no timely answer means that the machine has no such
    // service. Later requests have no such exception, since by then the service has proved to be
    // there. A cancellation is rethrown, which lets the chain stop.
    if (detail::IsTransportError(e) || errors::Is(e, context::ErrDeadlineExceeded)) return std::nullopt;
    throw;
  }
  if (status != 200)
    throw errors::New("the instance metadata service refused a session token (HTTP " + std::to_string(status) + ")");
  Pairs auth = {{"X-aws-ec2-metadata-token", std::string(text::TrimSpace(token))}};
  std::string roles = fetch(o, ctx, "GET", base + "/latest/meta-data/iam/security-credentials/", auth, &status);
  // The service is there but has no role to offer, so the chain moves on.
  if (status == 404) return std::nullopt;
  if (status != 200) throw errors::New("the instance metadata service answered HTTP " + std::to_string(status));
  // The answer lists one role per line and the first is used: "app\nother\n" gives "app".
  std::string role(text::TrimSpace(text::Split(text::TrimSpace(roles), "\n")[0]));
  if (role.empty()) return std::nullopt;
  std::string doc = fetch(o, ctx, "GET", base + "/latest/meta-data/iam/security-credentials/" + role, auth, &status);
  if (status != 200) throw errors::New("the instance metadata service answered HTTP " + std::to_string(status));
  return parseDocument(doc, "instance metadata service");
}

// The order is the precedence: keys in the environment win over the file, and the file is tried
// before any network request.
constexpr source kSources[] = {
    {fromEnvironment, "environment"},
    {fromSharedFile, "shared credentials file"},
    {fromContainer, "container credentials endpoint"},
    {fromInstance, "instance metadata service"},
};

class chainProvider final : public CredentialsProvider {
 public:
  explicit chainProvider(CredentialChainOptions o) : o_(std::move(o)) {
    // Filled in here so that the sources can call Getenv without testing it. A null from
    // std::getenv must become "", as a std::string can't be built from a null pointer.
    if (!o_.Getenv)
      o_.Getenv = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? v : "";
      };
    if (!o_.Now) o_.Now = [] { return timeutil::Now(); };
  }

  Credentials Retrieve(const context::Context& ctx) override {
    // The lock is held across the files and requests of a refresh: taking
    // it is a wait even where what is cached is still good.
    sched::AssertMayWait();
    // Callers that arrive during a refresh wait here and then find the new keys in the cache, so
    // one refresh serves them all.
    std::lock_guard lock(mu_);
    // With the default margin of 300 seconds, keys that expire at 12:00:00 are used until just
    // before 11:55:00; at 11:55:00 the sum equals the expiry, the comparison fails and they are
    // fetched again.
    if (cached_ && (!cached_->Expires || o_.Now().Add(o_.RefreshMargin) < *cached_->Expires)) return *cached_;
    std::vector<errors::Error> failures;
    for (const source& s : kSources) {
      try {
        if (auto c = s.fetch(o_, ctx)) {
          cached_ = *c;
          return *c;
        }
      } catch (const std::exception& ex) {
        errors::Error e = errors::From(ex);
        // A cancelled caller no longer wants an answer, so the remaining sources are not tried.
        // Any other failure, a passed deadline included, is noted and the next source gets its
        // turn.
        if (errors::Is(e, context::ErrCanceled)) throw;
        failures.push_back(errors::Wrap(s.name, e));
      }
    }
    // No failures means each source simply had nothing, and the plain error says so. Otherwise the
    // reasons follow its text in table order, each after "; ".
    if (failures.empty()) throw ErrNoCredentials;
    std::string text = ErrNoCredentials.Text();
    for (const auto& f : failures) text += "; " + f.Text();
    throw errors::WithText(text, ErrNoCredentials);
  }

 private:
  CredentialChainOptions o_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> StaticCredentials(std::string accessKeyID, std::string secretAccessKey,
                                                       std::string sessionToken) {
  return std::make_shared<staticProvider>(
      Credentials{std::move(accessKeyID), std::move(secretAccessKey), std::move(sessionToken), std::nullopt});
}

// Each call makes a chain with a cache of its own; clients share fetched keys only by sharing the
// returned pointer.
std::shared_ptr<CredentialsProvider> DefaultCredentialChain(CredentialChainOptions options) {
  return std::make_shared<chainProvider>(std::move(options));
}

std::shared_ptr<CredentialsProvider> DefaultCredentialChain() {
  return DefaultCredentialChain(CredentialChainOptions{});
}

}  // namespace kestrune::platform::s3
