/*
 * Runs the client against a local server that records each request, to check that redirects are
 * returned by default, followed on request, and guarded at each new connection.
 */
#include "platform/httpclient/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/testclient.h"

namespace kestrune::platform::httpclient {
namespace {

namespace httptest = platform::http::testing;

// Answers /go with a redirect to the target, everything else with "done".
struct Hop {
  std::mutex mu;
  std::vector<std::string> paths;
  std::string target;
  // Declared last, so the members its handler uses are constructed before the server and destroyed
  // after it.
  httptest::TestServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::string to;
    {
      std::lock_guard lock(mu);
      paths.push_back(r.Method + " " + r.Path);
      // Copied under the lock so that the answer is written without holding it.
      to = target;
    }
    if (r.Path == "/go") {
      w.Header().Set("Location", to);
      w.WriteHeader(302);
      return;
    }
    w.Header().Set("X-Answer", "yes");
    (void)w.Write("done");
  }};
  std::string URL(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + std::string(path);
  }
};

TEST(HTTPClient, FollowsRedirectsOnlyWhenAskedAndGuardsEveryHop) {
  Hop hop;
  hop.target = hop.URL("/there");

  Client strict(Options{});
  Response stopped = strict.Do(context::Background(), {"GET", hop.URL("/go"), {}, ""});
  EXPECT_EQ(stopped.Status, 302);
  EXPECT_EQ(stopped.Header("location"), hop.target);

  Options following;
  following.MaxRedirects = 3;
  Response followed = Client(following).Do(context::Background(), {"GET", hop.URL("/go"), {}, ""});
  EXPECT_EQ(followed.Status, 200);
  EXPECT_EQ(followed.Body, "done");
  EXPECT_EQ(followed.Header("X-ANSWER"), "yes");

  // The first hop is allowed, the address the redirect leads to is not.
  hop.target = "http://[::1]:" + std::to_string(hop.server.Port()) + "/there";
  // The guard gets the bare numeric address, "::1" without the URL's brackets, so the second hop
  // fails this comparison.
  following.Guard = [](std::string_view ip) { return ip == "127.0.0.1"; };
  try {
    Client(following).Do(context::Background(), {"GET", hop.URL("/go"), {}, ""});
    ADD_FAILURE() << "the redirect was followed to a refused address";
  } catch (const errors::Error& err) {
    EXPECT_TRUE(errors::Is(err, ErrAddressRefused)) << err.Text();
  }
  std::lock_guard lock(hop.mu);
  // One request from the strict client, two from the followed redirect, then a lone "GET /go": the
  // refused hop never reached the server.
  EXPECT_EQ(hop.paths, (std::vector<std::string>{"GET /go", "GET /go", "GET /there", "GET /go"}));
}

}  // namespace
}  // namespace kestrune::platform::httpclient
