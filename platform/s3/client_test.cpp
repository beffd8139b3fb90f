/*
 * Runs the S3 client in two ways: against a real test service named by environment variables, and
 * against small loopback servers that fail on purpose. Tests of the first kind open with
 * REQUIRE_S3 and skip when no service is configured; they take their client from clientFor and
 * keep their keys apart with prefix. The others build ClientOptions by hand, so they can set the
 * attempt count or replace the pause between attempts. Expected failures are caught as
 * errors::Error and judged by StatusOf, where 0 means that no answer came.
 */
#include "platform/s3/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/http/testclient.h"
#include "platform/random/random.h"
#include "testsupport/testsupport.h"

namespace kestrune::platform::s3 {
namespace {

namespace http = platform::http;
using std::chrono::milliseconds;

// Far longer than a call here should take. The cancellation test relies on that: a deadline that
// passed first would give a different error from the one it expects.
constexpr milliseconds kLimit{30000};

// Holds two endpoints for one service, as each addressing style needs its own base address;
// clientFor picks between them.
struct service {
  std::string endpoint, hostEndpoint, bucket, id, secret;
};

// The S3 test server of scripts/test-services.
std::optional<service> testService() {
  // The endpoint alone decides whether the service tests run. Whoever sets it must set the other
  // four variables too, since they are dereferenced without a check.
  auto endpoint = testsupport::Env("KESTRUNE_TEST_S3_ENDPOINT");
  if (!endpoint) return std::nullopt;
  return service{*endpoint, *testsupport::Env("KESTRUNE_TEST_S3_HOST_ENDPOINT"),
                 *testsupport::Env("KESTRUNE_TEST_S3_BUCKET"), *testsupport::Env("KESTRUNE_TEST_S3_ACCESS_KEY_ID"),
                 *testsupport::Env("KESTRUNE_TEST_S3_SECRET_ACCESS_KEY")};
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. There is no enclosing block, so the reference and the optional it points
// into stay in scope for the rest of the test.
#define REQUIRE_S3(svc)                                     \
  auto svc##Opt = testService();                            \
  if (!svc##Opt) {                                          \
    GTEST_SKIP() << "KESTRUNE_TEST_S3_ENDPOINT is not set"; \
  }                                                         \
  const service& svc = *svc##Opt

Client clientFor(const service& s, bool pathStyle) {
  ClientOptions o;
  o.Endpoint = pathStyle ? s.endpoint : s.hostEndpoint;
  o.PathStyle = pathStyle;
  o.Credentials = StaticCredentials(s.id, s.secret);
  return Client(o);
}

// A Read of 0 bytes ends the loop, so chunk must be above zero or the result is empty at once. A
// short read is fine: just the k bytes delivered are appended.
std::string readAll(ObjectBody& b, size_t chunk = 65536) {
  std::string out, buf(chunk, '\0');
  while (size_t k = b.Read(buf.data(), buf.size())) out.append(buf.data(), k);
  return out;
}

// Each test writes below a prefix of its own.
std::string prefix() { return "t-" + random::Hex(6) + "/"; }

TEST(S3Client, StoresReadsAndRemovesObjectsInBothAddressingStyles) {
  REQUIRE_S3(s);
  for (bool pathStyle : {true, false}) {
    SCOPED_TRACE(pathStyle ? "path style" : "virtual-hosted");
    Client c = clientFor(s, pathStyle);
    // The space, plus, equals sign and non-ASCII letter have to be encoded alike in the address
    // and in the signature, or the service refuses the request. The prefix is drawn inside the
    // loop, which gives each style a key of its own.
    const std::string key = prefix() + "a b+c=é.jpeg";
    const auto ctx = context::Background();
    c.HeadBucket(ctx, s.bucket, kLimit);
    c.PutObject(ctx, s.bucket, key, "hello, bucket", "image/jpeg", kLimit);

    ObjectInfo head = c.HeadObject(ctx, s.bucket, key, kLimit);
    EXPECT_EQ(head.ContentType, "image/jpeg");
    EXPECT_EQ(head.ContentLength, 13);
    EXPECT_FALSE(head.LastModified.IsZero());

    auto whole = c.GetObject(ctx, s.bucket, key, "", kLimit);
    EXPECT_EQ(whole->Info().ContentLength, 13);
    EXPECT_EQ(readAll(*whole), "hello, bucket");
    // Offsets count from 0: "hello, " fills bytes 0 to 6, so "bytes=7-" yields the last 6 of the
    // 13 bytes.
    auto tail = c.GetObject(ctx, s.bucket, key, "bytes=7-", kLimit);
    EXPECT_EQ(readAll(*tail), "bucket");

    c.DeleteObject(ctx, s.bucket, key, kLimit);
    try {
      c.HeadObject(ctx, s.bucket, key, kLimit);
      ADD_FAILURE() << "the object is still there";
    } catch (const errors::Error& e) {
      EXPECT_EQ(StatusOf(e), 404);
    }
    // Removing what is gone is no error.
    c.DeleteObject(ctx, s.bucket, key, kLimit);
  }
}

TEST(S3Client, StreamsALargeObjectToASlowReader) {
  REQUIRE_S3(s);
  Client c = clientFor(s, true);
  const std::string key = prefix() + "large";
  std::string data(5 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; i >> 12 shifts the pattern by one for each 4096-byte
  // block, so a lost or swapped block shows. Byte 0 is 0, for example, while byte 4096 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
  c.PutObject(context::Background(), s.bucket, key, data, "application/octet-stream", kLimit);
  auto body = c.GetObject(context::Background(), s.bucket, key, "", kLimit);
  // Small reads make the transfer pause and resume many times.
  EXPECT_EQ(readAll(*body, 777), data);
}

TEST(S3Client, ReportsTheServicesAnswer) {
  REQUIRE_S3(s);
  struct row {
    const char* name;
    std::function<void()> call;
    int status;
    const char* code;
  };
  Client good = clientFor(s, true);
  ClientOptions unknown;
  unknown.Endpoint = s.endpoint;
  unknown.PathStyle = true;
  // The secret is the real one, so the refusal turns on the unknown key id alone.
  unknown.Credentials = StaticCredentials("NOT-A-KEY", s.secret);
  Client badKey(unknown);
  const auto ctx = context::Background();
  const row rows[] = {
      {"missing object", [&] { good.GetObject(ctx, s.bucket, prefix() + "none", "", kLimit); }, 404, "NoSuchKey"},
      {"missing bucket", [&] { good.HeadBucket(ctx, "no-such-bucket-" + random::Hex(4), kLimit); }, 404, ""},
      {"unknown key", [&] { badKey.PutObject(ctx, s.bucket, prefix() + "x", "x", "text/plain", kLimit); }, 403,
       "InvalidAccessKeyId"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      r.call();
      ADD_FAILURE() << "no failure";
    } catch (const errors::Error& e) {
      EXPECT_EQ(StatusOf(e), r.status) << e.Text();
      const ServiceError* se = errors::As<ServiceError>(e);
      // Ends the whole test on a null pointer, since the next check dereferences it.
      ASSERT_NE(se, nullptr);
      // The missing-bucket row leaves its code empty: the answer to a HEAD request has no body
      // that could carry one.
      if (*r.code) {
        EXPECT_EQ(se->code, r.code);
      }
    }
  }
}

TEST(S3Client, ListsInPages) {
  REQUIRE_S3(s);
  Client c = clientFor(s, false);
  const std::string p = prefix();
  // Stored out of order, so the sorted result has to come from the listing. Each body is its
  // one-letter name, hence the size of 1 checked below.
  for (const char* name : {"e", "a", "c", "b", "d"})
    c.PutObject(context::Background(), s.bucket, p + name, name, "", kLimit);
  std::vector<std::string> keys;
  std::string token;
  int pages = 0;
  do {
    ListPage page = c.ListObjectsV2(context::Background(), s.bucket, p, token, 2, kLimit);
    for (const auto& o : page.Objects) {
      keys.push_back(o.Key.substr(p.size()));
      EXPECT_EQ(o.Size, 1);
    }
    token = page.NextContinuationToken;
    // Five keys at two per page come as 2, 2 and 1, which makes three pages. The bound of 10 ends
    // the loop should the token never become empty.
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(S3Client, AddressesBucketsAsConfigured) {
  ClientOptions o;
  o.Credentials = StaticCredentials("a", "b");
  o.Region = "eu-west-3";
  EXPECT_EQ(Client(o).TargetOf("pics", "x/y z").URL, "https://pics.s3.eu-west-3.amazonaws.com/x/y%20z");
  // The trailing slash must not double: the base path, bucket and key join as /base/pics/k. The
  // port stays in the Host header.
  o.Endpoint = "http://minio.local:9000/base/";
  o.PathStyle = true;
  Client::Target t = Client(o).TargetOf("pics", "k");
  EXPECT_EQ(t.URL, "http://minio.local:9000/base/pics/k");
  EXPECT_EQ(t.Host, "minio.local:9000");
  o.Endpoint = "ftp://host";
  EXPECT_THROW(Client{o}, errors::Error);
}

// A stand-in service on loopback for the failures the test server cannot
// produce: overload answers and a service that does not answer.
TEST(S3Client, TriesAgainAfterOverloadAnswersUpToTheAttemptLimit) {
  std::atomic<int> calls{0};
  std::atomic<int> failFirst{2};
  http::testing::TestServer server([&](http::ResponseWriter& w, http::Request&) {
    // fetch_add returns the count before this call, so with failFirst at 2 the calls numbered 0
    // and 1 get a 503 and call 2 succeeds, just within the default of three attempts.
    if (calls.fetch_add(1) < failFirst.load()) {
      w.WriteHeader(503);
      (void)w.Write("<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>");
      return;
    }
    w.WriteHeader(200);
  });
  std::vector<milliseconds> pauses;
  ClientOptions o;
  o.Endpoint = "http://127.0.0.1:" + std::to_string(server.Port());
  o.PathStyle = true;
  o.Credentials = StaticCredentials("a", "b");
  // Records the pause without sleeping; returning true tells the client that the context is still
  // live.
  o.Pause = [&](const context::Context&, milliseconds d) {
    pauses.push_back(d);
    return true;
  };
  Client c(o);
  c.HeadBucket(context::Background(), "b", kLimit);
  EXPECT_EQ(calls.load(), 3);
  ASSERT_EQ(pauses.size(), 2u);
  // Three attempts have two pauses between them. The first stays within the default RetryBase of
  // 100 ms, and the second must have grown to at least that.
  EXPECT_LE(pauses[0], milliseconds(100));
  EXPECT_GE(pauses[1], milliseconds(100));

  calls = 0;
  // More failures than there are attempts, so the last 503 reaches the caller with the code and
  // message from its body.
  failFirst = 100;
  try {
    c.PutObject(context::Background(), "b", "k", "x", "", kLimit);
    ADD_FAILURE() << "no failure";
  } catch (const errors::Error& e) {
    EXPECT_EQ(StatusOf(e), 503);
    EXPECT_EQ(e.Text(), "S3 PutObject: HTTP 503 SlowDown: Reduce your request rate.");
  }
  EXPECT_EQ(calls.load(), 3);
}

TEST(S3Client, StopsWhenTheContextEnds) {
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  http::testing::TestServer server([&](http::ResponseWriter& w, http::Request&) {
    // A second set_value on the same promise would throw, so this handler can serve one request
    // only: a cancelled call must not be tried again.
    arrived.set_value();
    released.wait();
    w.WriteHeader(200);
  });
  ClientOptions o;
  o.Endpoint = "http://127.0.0.1:" + std::to_string(server.Port());
  o.PathStyle = true;
  o.Credentials = StaticCredentials("a", "b");
  Client c(o);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancels only once the request has reached the server, so the call is ended while it waits for
  // an answer and not before it starts.
  std::thread canceller([&, cancel = cancel] {
    arrived.get_future().wait();
    cancel();
  });
  try {
    c.HeadBucket(ctx, "b", kLimit);
    ADD_FAILURE() << "no failure";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, context::ErrCanceled)) << e.Text();
    EXPECT_EQ(StatusOf(e), 0);
  }
  // Lets the blocked handler finish. It must come before the end of the test, where the server is
  // destroyed.
  release.set_value();
  canceller.join();
}

TEST(S3Client, ReportsNoStatusWithoutAnAnswer) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The server lives just for this block, which yields a port number that was valid a moment
    // ago.
    http::testing::TestServer gone([](http::ResponseWriter&, http::Request&) {});
    port = gone.Port();
  }
  ClientOptions o;
  o.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  o.PathStyle = true;
  // One attempt is enough here, and it avoids the pauses between retries.
  o.MaxAttempts = 1;
  o.Credentials = StaticCredentials("a", "b");
  try {
    Client(o).HeadBucket(context::Background(), "b", kLimit);
    ADD_FAILURE() << "no failure";
  } catch (const errors::Error& e) {
    EXPECT_EQ(StatusOf(e), 0);
    EXPECT_TRUE(e.Text().starts_with("S3 HeadBucket: ")) << e.Text();
  }
}

}  // namespace
}  // namespace kestrune::platform::s3
