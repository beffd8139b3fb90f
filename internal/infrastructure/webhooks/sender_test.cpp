/*
 * Runs HTTPSender against receivers on loopback and checks both ends: what Send returns or throws,
 * and what the receiver recorded. Loopback is itself a blocked address, so each test allows
 * private networks except the one that checks the refusals. Where nothing may be delivered, an
 * empty Requests() is the proof, since an error alone would not show that no request went out.
 */
#include "internal/infrastructure/webhooks/sender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/infrastructure/webhooks/testsupport/receiver.h"

namespace kestrune::infrastructure::webhooks {
namespace {

namespace errors = platform::errors;
namespace context = platform::context;
using testsupport::Receiver;

webhook::Request post(std::string url) {
  return webhook::Request{std::move(url),
                          {{"Content-Type", "application/json"}, {"X-Kestrune-Event", "article.created"}},
                          R"({"version":1})"};
}

// Returns what Send threw as a value, or an empty error when it succeeded. Exceptions of other
// types pass through and fail the test.
errors::Error sendError(webhook::Sender& sender, const webhook::Request& req) {
  try {
    sender.Send(context::Background(), req);
  } catch (const errors::Error& err) {
    return err;
  }
  return {};
}

// A loopback port with nothing listening: bound, then closed.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sin_port asks the kernel for a free port, and getsockname then reads which one it
  // chose.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(HTTPSender, PostsTheBodyWithTheHeadersAndReturnsTheStatus) {
  Receiver receiver;
  // 204 differs from the receiver's default of 200, so the status checked below must come from
  // this answer.
  receiver.Answer({204});
  auto sender = NewHTTPSender(/*allowPrivate=*/true);
  webhook::Response resp = sender->Send(context::Background(), post(receiver.URL("/in?x=1")));
  EXPECT_EQ(resp.Status, 204);
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Path, "/in");
  EXPECT_EQ(got[0].Body, R"({"version":1})");
  EXPECT_EQ(got[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header.Get("X-Kestrune-Event"), "article.created");
  EXPECT_EQ(got[0].Header.Get("Expect"), "") << "the body goes without waiting for 100 Continue";
}

// With private networks refused, the guard judges the address dialled, not
// the text of the URL: a name that resolves to loopback is refused as well.
TEST(HTTPSender, RefusesPrivateAddressesAtDialTime) {
  Receiver receiver;
  auto sender = NewHTTPSender(/*allowPrivate=*/false);
  const std::string port = std::to_string(receiver.Port());
  for (const std::string& url : {
           "http://127.0.0.1:" + port + "/hook",
           "http://localhost:" + port + "/hook",
           "http://[::ffff:127.0.0.1]:" + port + "/hook",
           "http://[::1]:" + port + "/hook",
           // Forms that embed a private IPv4 address are refused before any
           // connection is tried, as a NAT64 or 6to4 gateway would reach it.
           "http://[64:ff9b::7f00:1]:" + port + "/hook",
           "http://[2002:7f00:1::1]:" + port + "/hook",
           "http://[::127.0.0.1]:" + port + "/hook",
           "http://0.1.2.3:" + port + "/hook",
           // Site-local, IPv4-translated, Teredo (of 127.0.0.1) and the
           // documentation prefix.
           "http://[fec0::1]:" + port + "/hook",
           "http://[::ffff:0:127.0.0.1]:" + port + "/hook",
           "http://[2001:0:4136:e378:8000:63bf:80ff:fffe]:" + port + "/hook",
           "http://[2001:db8::1]:" + port + "/hook",
       }) {
    // The exact error matters: a host that merely can't be reached would fail too, but not with
    // ErrBlockedAddress.
    errors::Error err = sendError(*sender, post(url));
    EXPECT_TRUE(errors::Is(err, webhook::ErrBlockedAddress)) << url << ": " << err.Text();
  }
  EXPECT_TRUE(receiver.Requests().empty());
}

TEST(HTTPSender, NeverFollowsARedirect) {
  Receiver target;
  Receiver redirecting;
  redirecting.Answer({302});
  redirecting.RedirectTo(target.URL("/elsewhere"));
  auto sender = NewHTTPSender(/*allowPrivate=*/true);
  // Had the redirect been followed, the target would have answered with its default 200 instead of
  // this 302.
  EXPECT_EQ(sender->Send(context::Background(), post(redirecting.URL())).Status, 302);
  EXPECT_EQ(redirecting.Requests().size(), 1u);
  EXPECT_TRUE(target.Requests().empty());
}

// A restored environment variable, whatever the test does.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that was unset before is removed again, not left behind as an empty one.
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used below
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HTTPSender, IgnoresProxiesNamedByTheEnvironment) {
  Receiver target;
  Receiver proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // The no_proxy variables are emptied as well: an exemption for loopback inherited from the
  // environment would bypass the proxy and let the test pass without proving anything.
  EnvVar a("http_proxy", proxyURL), b("HTTP_PROXY", proxyURL), c("ALL_PROXY", proxyURL), d("all_proxy", proxyURL),
      e("no_proxy", ""), f("NO_PROXY", "");
  auto sender = NewHTTPSender(/*allowPrivate=*/true);
  EXPECT_EQ(sender->Send(context::Background(), post(target.URL())).Status, 200);
  EXPECT_EQ(target.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(HTTPSender, ReadsAtMost64KiBOfTheAnswer) {
  Receiver receiver;
  // 10 << 20 is 10 MiB, or 160 of the receiver's 64 KiB chunks, against a limit of 65536 bytes.
  receiver.AnswerBodyBytes(10 << 20);
  // Uses the client directly because the sender's Response carries only the status, which would
  // not show how much was read.
  httpclient::Client client(SenderOptions(/*allowPrivate=*/true));
  httpclient::Response resp = client.Do(context::Background(), {"POST", receiver.URL(), {}, "{}"});
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Body.size(), static_cast<size_t>(kMaxAnswerBytes));
  EXPECT_TRUE(resp.Truncated);

  auto sender = NewHTTPSender(/*allowPrivate=*/true);
  // The same oversized answer through the sender: a body cut short still counts as a delivery, not
  // as an error.
  EXPECT_EQ(sender->Send(context::Background(), post(receiver.URL())).Status, 200);
}

TEST(HTTPSender, TransportFailuresNameNeitherPathNorQuery) {
  auto sender = NewHTTPSender(/*allowPrivate=*/true);
  // The refused connection gives a genuine transport error, whose text must not carry the URL's
  // path or query.
  errors::Error err =
      sendError(*sender, post("http://127.0.0.1:" + std::to_string(closedPort()) + "/private-path?token=s3cr3t"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(errors::Is(err, webhook::ErrBlockedAddress));
  EXPECT_EQ(err.Text().find("private-path"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("s3cr3t"), std::string::npos) << err.Text();

  // An unsupported scheme and an unclosed IPv6 bracket both count as a URL that no request can be
  // made from.
  EXPECT_TRUE(errors::Is(sendError(*sender, post("ftp://127.0.0.1/x")), webhook::ErrInvalidWebhookURL));
  EXPECT_TRUE(errors::Is(sendError(*sender, post("http://[::1")), webhook::ErrInvalidWebhookURL));
}

TEST(HTTPSender, AnEndedContextSendsNothing) {
  Receiver receiver;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before Send is called, so the request must be given up before it reaches the
  // receiver.
  cancel();
  auto sender = NewHTTPSender(/*allowPrivate=*/true);
  EXPECT_THROW(sender->Send(ctx, post(receiver.URL())), errors::Error);
  EXPECT_TRUE(receiver.Requests().empty());
}

}  // namespace
}  // namespace kestrune::infrastructure::webhooks
