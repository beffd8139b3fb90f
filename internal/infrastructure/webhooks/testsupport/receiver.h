#pragma once
// Test-only: an HTTP receiver on loopback that keeps every request it gets
// and answers each with the next status of its script (200 once the script
// is used up), optionally with a Location header or a large body.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/testclient.h"

namespace kestrune::infrastructure::webhooks::testsupport {

namespace http = platform::http;

struct Received {
  std::string Method;
  std::string Path;
  http::Header Header;
  std::string Body;
};

class Receiver {
 public:
  Receiver()
      : state_(std::make_shared<State>()),
        server_(std::make_unique<http::testing::TestServer>([s = state_](http::ResponseWriter& w, http::Request& r) {
          Received got{r.Method, r.Path, r.Header, r.ReadAll()};
          std::function<void()> onRequest;
          {
            std::lock_guard lock(s->mu);
            onRequest = s->onRequest;
          }
          if (onRequest) onRequest();
          int status = 200;
          std::string location;
          size_t bodyBytes = 0;
          {
            std::lock_guard lock(s->mu);
            s->requests.push_back(std::move(got));
            if (!s->script.empty()) {
              status = s->script.front();
              s->script.pop_front();
            }
            location = s->location;
            bodyBytes = s->bodyBytes;
          }
          if (!location.empty()) w.Header().Set("Location", location);
          w.WriteHeader(status);
          std::string chunk(64 * 1024, 'x');
          for (size_t sent = 0; sent < bodyBytes; sent += chunk.size()) {
            if (w.Write(chunk)) break;
          }
        })) {}

  int Port() const { return server_->Port(); }
  std::string URL(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }

  // The statuses of the next answers, in order.
  void Answer(std::vector<int> statuses) {
    std::lock_guard lock(state_->mu);
    state_->script.assign(statuses.begin(), statuses.end());
  }
  void RedirectTo(std::string location) {
    std::lock_guard lock(state_->mu);
    state_->location = std::move(location);
  }
  // Every answer carries a body of about this many bytes.
  void AnswerBodyBytes(size_t n) {
    std::lock_guard lock(state_->mu);
    state_->bodyBytes = n;
  }
  // Called for each request before it is answered.
  void OnRequest(std::function<void()> f) {
    std::lock_guard lock(state_->mu);
    state_->onRequest = std::move(f);
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Received> requests;
    std::deque<int> script;
    std::string location;
    size_t bodyBytes = 0;
    std::function<void()> onRequest;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace kestrune::infrastructure::webhooks::testsupport
