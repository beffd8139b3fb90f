#pragma once
// A loopback test server whose handler frees OpenSSL's per-thread state
// after every request. The server's worker threads are detached and may
// still be finishing when the test program exits; state they left behind
// would then be reported as leaked by the sanitizer, so none is left.
#include <openssl/crypto.h>

#include "platform/http/testclient.h"

namespace kestrune::api::testsupport {

class TestServer : public platform::http::testing::TestServer {
 public:
  explicit TestServer(platform::http::Handler h) : platform::http::testing::TestServer(Releasing(std::move(h))) {}

 private:
  static platform::http::Handler Releasing(platform::http::Handler h) {
    return [h = std::move(h)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      struct Release {
        ~Release() { OPENSSL_thread_stop(); }
      } release;
      h(w, r);
    };
  }
};

}  // namespace kestrune::api::testsupport
