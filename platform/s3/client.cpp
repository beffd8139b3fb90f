/*
 * Talks to an S3 service over HTTP, signing requests and retrying those that may succeed later. A
 * public method fills an Impl::call and hands it to send, which has start build, sign and open one
 * transfer per attempt. send returns once the headers of a 2xx answer are in; the body is still
 * unread, and the method reads it, drops it or passes it on inside an ObjectBody. Other answers
 * become a ServiceError, and failures of the connection are wrapped with the operation's name.
 */
#include "platform/s3/client.h"

#include <algorithm>
#include <cmath>

#include "platform/crypto/crypto.h"
#include "platform/random/random.h"
#include "platform/s3/transfer.h"
#include "platform/text/text.h"
#include "platform/xml/xml.h"

namespace kestrune::platform::s3 {

namespace {

using steady = std::chrono::steady_clock;

// Error answers and listings are small documents; anything larger is not
// what the service sends.
constexpr size_t kMaxDocument = 8 << 20;

struct endpoint {
  std::string scheme;
  std::string authority;  // host[:port]
  std::string basePath;   // without a trailing slash
};

endpoint parseEndpoint(const std::string& raw, const std::string& region) {
  std::string address = raw.empty() ? "https://s3." + region + ".amazonaws.com" : raw;
  auto cut = text::Cut(address, "://");
  if (!cut.found) throw errors::New("the S3 endpoint " + text::Quote(address) + " has no scheme");
  endpoint e;
  e.scheme = text::ToLower(cut.before);
  if (e.scheme != "http" && e.scheme != "https") {
    throw errors::New("the S3 endpoint " + text::Quote(address) + " is not an http or https address");
  }
  std::string_view rest = cut.after;
  size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  e.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) e.basePath = std::string(text::TrimRight(rest.substr(slash), "/"));
  if (e.authority.empty() || e.authority.find_first_of("@?#") != std::string::npos) {
    throw errors::New("the S3 endpoint " + text::Quote(address) + " has no usable host");
  }
  return e;
}

std::string hex(std::string_view body) { return crypto::Sha256Hex(body); }

// The code counts as well as the status, so a 400 with the code RequestTimeout is tried again.
bool retryableStatus(int status, std::string_view code) {
  if (status == 500 || status == 502 || status == 503 || status == 504 || status == 429) return true;
  return code == "SlowDown" || code == "Throttling" || code == "ThrottlingException" || code == "RequestTimeout";
}

// Returns a default Time for text in another form, so a bad header does not fail the request. In
// the example, field 2 "Nov" gives month 11, and fields 1, 3 and 4 give the day, year and time;
// the weekday is not checked.
timeutil::Time parseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto f = text::Fields(s);
  if (f.size() != 6 || f[5] != "GMT") return {};
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (f[2] == kMonths[i]) month = i + 1;
  }
  auto hms = text::Split(f[4], ":");
  if (month == 0 || hms.size() != 3) return {};
  try {
    return timeutil::Time::FromCivil(static_cast<int>(text::ParseInt(f[3])), month,
                                     static_cast<int>(text::ParseInt(f[1])), static_cast<int>(text::ParseInt(hms[0])),
                                     static_cast<int>(text::ParseInt(hms[1])),
                                     static_cast<int>(text::ParseInt(hms[2])));
  } catch (const std::exception&) {
    // Not a date: the object has no modification time.
    return {};
  }
}

// Reads the answer's headers, so the transfer must be past AwaitHeaders, as those returned by send
// are.
ObjectInfo infoOf(const detail::Transfer& t) {
  ObjectInfo info;
  std::string length = t.Header("content-length");
  if (!length.empty()) {
    try {
      info.ContentLength = text::ParseInt(length);
    } catch (const std::exception&) {
      // Not a number: the length stays unknown.
    }
  }
  info.ContentType = t.Header("content-type");
  info.LastModified = parseHTTPDate(t.Header("last-modified"));
  info.ETag = t.Header("etag");
  return info;
}

// Owns the transfer, so the object's bytes can be streamed after GetObject has returned.
class body final : public ObjectBody {
 public:
  explicit body(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)), info_(infoOf(*t_)) {}
  const ObjectInfo& Info() const override { return info_; }
  size_t Read(char* p, size_t n) override { return t_->Read(p, n); }

 private:
  // Declared before info_, whose initializer reads the headers through it.
  std::unique_ptr<detail::Transfer> t_;
  ObjectInfo info_;
};

}  // namespace

// Leaves out the parts that are empty: a HEAD failure reads "S3 HeadObject: HTTP 404", while an
// error document adds its code and text.
std::string ServiceError::Message() const {
  std::string out = "S3 " + operation + ": HTTP " + std::to_string(status);
  if (!code.empty()) out += " " + code;
  if (!message.empty()) out += ": " + message;
  return out;
}

// 0 means that err holds no answer from the service, as when the connection failed.
int StatusOf(const errors::Error& err) {
  const ServiceError* e = errors::As<ServiceError>(err);
  return e ? e->status : 0;
}

struct Client::Impl {
  ClientOptions o;
  endpoint ep;

  struct call {
    std::string operation;
    std::string method;
    std::string bucket;
    std::string key;
    bool bucketOnly = false;
    Pairs query;
    Pairs headers;
    // A view of the caller's data, not a copy: it must stay valid until send returns, since each
    // attempt hashes and sends it again.
    std::string_view body;
  };

  // With authority "host:9000", basePath "/base", bucket "pics" and key "a.txt", path style gives
  // host "host:9000" and path "/base/pics/a.txt". Otherwise the bucket moves into the host:
  // "pics.host:9000" and "/base/a.txt". For the bucket alone the paths are "/base/pics" and
  // "/base/".
  Target target(std::string_view bucket, std::string_view key, bool bucketOnly) const {
    Target t;
    std::string encodedKey = URIEncode(key, true);
    if (o.PathStyle) {
      t.Host = ep.authority;
      t.Path = ep.basePath + "/" + URIEncode(bucket, false);
      if (!bucketOnly) t.Path += "/" + encodedKey;
    } else {
      t.Host = std::string(bucket) + "." + ep.authority;
      t.Path = ep.basePath + "/" + (bucketOnly ? "" : encodedKey);
    }
    t.URL = ep.scheme + "://" + t.Host + t.Path;
    return t;
  }

  // Runs anew for each attempt, so a retry asks for the credentials again and is signed with the
  // current time, not that of the first try.
  std::unique_ptr<detail::Transfer> start(const context::Context& ctx, const call& c) const {
    Target t = target(c.bucket, c.key, c.bucketOnly);
    SignableRequest req;
    req.Method = c.method;
    req.Path = t.Path;
    req.Query = c.query;
    req.Headers = c.headers;
    req.Headers.emplace_back("host", t.Host);
    req.PayloadHash = hex(c.body);
    // The host and payload hash headers are added before Sign, because S3 requires both to be part
    // of what is signed.
    req.Headers.emplace_back("x-amz-content-sha256", req.PayloadHash);
    Credentials creds = o.Credentials->Retrieve(ctx);
    Signed s = Sign(req, creds, SigningOptions{o.Region, "s3", false}, o.Now ? o.Now() : timeutil::Now());

    detail::HTTPRequest http;
    http.Method = c.method;
    http.URL = t.URL;
    if (!c.query.empty()) {
      std::string q;
      // Sign was given the raw pairs; the URL needs them percent-encoded, so that an "&" or "="
      // inside a value does not split it.
      for (const auto& [name, value] : c.query) {
        if (!q.empty()) q.push_back('&');
        q += URIEncode(name, false) + "=" + URIEncode(value, false);
      }
      http.URL += "?" + q;
    }
    http.Headers = req.Headers;
    for (auto& h : s.Added) http.Headers.push_back(h);
    http.Body = c.body;
    http.ConnectTimeout = o.ConnectTimeout;
    return std::make_unique<detail::Transfer>(ctx, http);
  }

  errors::Error serviceError(const call& c, detail::Transfer& t) const {
    std::string code, message, requestID = t.Header("x-amz-request-id");
    // An answer to HEAD has no body, so the code and message stay empty and the status alone tells
    // what happened.
    if (c.method != "HEAD") {
      try {
        std::string doc = t.ReadAll(kMaxDocument);
        if (!doc.empty()) {
          xml::Element e = xml::Parse(doc);
          code = e.ChildText("Code");
          message = e.ChildText("Message");
          if (std::string id = e.ChildText("RequestId"); !id.empty()) requestID = id;
        }
      } catch (const std::exception&) {
        // An unreadable error document still leaves the status.
      }
    }
    return errors::Make<ServiceError>(c.operation, t.Status(), code, message, requestID);
  }

  // Doubles the base for each attempt, caps it, then takes a random share between half and all of
  // it, so that clients that failed together do not return together. With a base of 100 ms and a
  // cap of 1000 ms, attempt 3 waits 200 to 400 ms, and attempt 5 (1600, capped) 500 to 1000 ms.
  std::chrono::milliseconds backoff(int attempt) const {
    double base = static_cast<double>(o.RetryBase.count()) * std::pow(2.0, attempt - 1);
    double capped = std::min(base, static_cast<double>(o.RetryCap.count()));
    unsigned char r = static_cast<unsigned char>(random::Bytes(1)[0]);
    return std::chrono::milliseconds(static_cast<int64_t>(capped * (0.5 + r / 510.0)));
  }

  // False ends the retries, and send then throws the failure it already has.
  bool pause(const context::Context& ctx, std::chrono::milliseconds d) const {
    if (o.Pause) return o.Pause(ctx, d);
    return !ctx.WaitFor(d);
  }

  // Sends the call until an answer in 2xx, a final failure, or the attempts
  // run out; returns the transfer with its headers read.
  std::unique_ptr<detail::Transfer> send(const context::Context& ctx, const call& c,
                                         std::chrono::milliseconds limit) const {
    // One deadline covers all attempts and the waits between them, so a retry gets only the time
    // that is left.
    const auto deadline = steady::now() + limit;
    const int attempts = std::max(1, o.MaxAttempts);
    for (int attempt = 1;; ++attempt) {
      errors::Error failure;
      bool retryable = false;
      try {
        auto t = start(ctx, c);
        t->AwaitHeaders(deadline);
        if (t->Status() >= 200 && t->Status() < 300) return t;
        failure = serviceError(c, *t);
        const ServiceError* se = errors::As<ServiceError>(failure);
        retryable = retryableStatus(se->status, se->code);
      } catch (const std::exception& ex) {
        errors::Error e = errors::From(ex);
        // Anything but a transport error, such as a provider that throws for want of credentials,
        // leaves at once without another attempt.
        if (!detail::IsTransportError(e)) throw errors::Wrap("S3 " + c.operation, e);
        failure = errors::Wrap("S3 " + c.operation, e);
        retryable = true;
      }
      if (!retryable || attempt >= attempts || ctx.Done()) throw failure;
      auto wait = backoff(attempt);
      // A wait that would reach the deadline is not begun: the caller gets the actual failure now,
      // not a timeout later.
      if (steady::now() + wait >= deadline) throw failure;
      if (!pause(ctx, wait)) throw failure;
    }
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.Credentials) throw errors::New("no credentials provider for the S3 client");
  // Must come before the move below, which empties options.
  impl_->ep = parseEndpoint(options.Endpoint, options.Region);
  impl_->o = std::move(options);
}

Client::~Client() = default;

Client::Target Client::TargetOf(std::string_view bucket, std::string_view key) const {
  return impl_->target(bucket, key, false);
}

void Client::HeadBucket(const context::Context& ctx, std::string_view bucket, std::chrono::milliseconds limit) {
  Impl::call c{"HeadBucket", "HEAD", std::string(bucket), "", true, {}, {}, {}};
  impl_->send(ctx, c, limit);
}

ObjectInfo Client::HeadObject(const context::Context& ctx, std::string_view bucket, std::string_view key,
                              std::chrono::milliseconds limit) {
  Impl::call c{"HeadObject", "HEAD", std::string(bucket), std::string(key), false, {}, {}, {}};
  return infoOf(*impl_->send(ctx, c, limit));
}

void Client::PutObject(const context::Context& ctx, std::string_view bucket, std::string_view key,
                       std::string_view data, std::string_view contentType, std::chrono::milliseconds limit) {
  Impl::call c{"PutObject", "PUT", std::string(bucket), std::string(key), false, {}, {}, data};
  if (!contentType.empty()) c.headers.emplace_back("content-type", std::string(contentType));
  auto t = impl_->send(ctx, c, limit);
  // Reads the answer to its end. This is outside send, so a failure here is not retried.
  t->ReadAll(kMaxDocument);
}

// Retries cover the request up to its headers; a failure while the body is read reaches the reader
// of the ObjectBody. range goes out as given: "bytes=0-99" is normally answered with 206, which
// send accepts as a 2xx.
std::unique_ptr<ObjectBody> Client::GetObject(const context::Context& ctx, std::string_view bucket,
                                              std::string_view key, std::string_view range,
                                              std::chrono::milliseconds limit) {
  Impl::call c{"GetObject", "GET", std::string(bucket), std::string(key), false, {}, {}, {}};
  if (!range.empty()) c.headers.emplace_back("range", std::string(range));
  return std::make_unique<body>(impl_->send(ctx, c, limit));
}

void Client::DeleteObject(const context::Context& ctx, std::string_view bucket, std::string_view key,
                          std::chrono::milliseconds limit) {
  Impl::call c{"DeleteObject", "DELETE", std::string(bucket), std::string(key), false, {}, {}, {}};
  impl_->send(ctx, c, limit)->ReadAll(kMaxDocument);
}

// Fetches one page. To walk a whole bucket, pass NextContinuationToken back in until it comes back
// empty. A maxKeys of 0 or less leaves the page size to the service.
ListPage Client::ListObjectsV2(const context::Context& ctx, std::string_view bucket, std::string_view prefix,
                               std::string_view continuationToken, int maxKeys, std::chrono::milliseconds limit) {
  Impl::call c{"ListObjectsV2", "GET", std::string(bucket), "", true, {{"list-type", "2"}}, {}, {}};
  if (!prefix.empty()) c.query.emplace_back("prefix", std::string(prefix));
  if (!continuationToken.empty()) c.query.emplace_back("continuation-token", std::string(continuationToken));
  if (maxKeys > 0) c.query.emplace_back("max-keys", std::to_string(maxKeys));
  std::string doc = impl_->send(ctx, c, limit)->ReadAll(kMaxDocument);
  xml::Element root;
  try {
    root = xml::Parse(doc);
  } catch (const std::exception& e) {
    throw errors::Wrap("S3 ListObjectsV2: unreadable listing", errors::From(e));
  }
  ListPage page;
  for (const xml::Element& e : root.Children) {
    // The root also holds elements that describe the page itself, such as IsTruncated; they are
    // not objects.
    if (e.Name != "Contents") continue;
    ListedObject obj;
    obj.Key = e.ChildText("Key");
    try {
      obj.Size = text::ParseInt(e.ChildText("Size"));
    } catch (const std::exception&) {
      // Not a number: listed without a size.
      obj.Size = 0;
    }
    obj.ETag = e.ChildText("ETag");
    // A date that does not parse leaves LastModified at its default, and the object is still
    // listed.
    if (auto t = timeutil::ParseRFC3339(e.ChildText("LastModified"))) obj.LastModified = *t;
    page.Objects.push_back(std::move(obj));
  }
  // The token is taken only from a truncated listing, so the last page ends the walk.
  if (root.ChildText("IsTruncated") == "true") page.NextContinuationToken = root.ChildText("NextContinuationToken");
  return page;
}

}  // namespace kestrune::platform::s3
