#pragma once
// One outgoing GET over libcurl with the caller's policy: which addresses
// may be fetched (asked again for every redirect target), how many
// redirects are followed, one deadline for the whole exchange, no proxy.
// TLS trusts the system's certificate store, or the bundle named by
// SSL_CERT_FILE when that is set. The body is streamed to a sink; nothing
// is held in memory beyond libcurl's buffer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kestrune::platform::fetch {

struct Options {
  // The deadline of the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{10000};
  // Redirects followed before the next one fails with tooManyRedirects.
  int maxRedirects = 10;
  // Called with every redirect target before it is requested; throwing
  // refuses it (the error reaches the caller as thrown). Empty: any http or
  // https target.
  std::function<void(std::string_view url)> checkRedirect;
  // Thrown when a redirect beyond maxRedirects would be followed.
  errors::Error tooManyRedirects;
};

// What the final (non-redirect) answer declared.
struct Head {
  int status = 0;
  std::optional<int64_t> contentLength;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Once, before the first body byte (also for an empty body). Throwing
  // stops the transfer and the error reaches the caller.
  virtual void Begin(const Head& head) = 0;
  // Each chunk of the body; throwing stops the transfer likewise.
  virtual void Write(std::string_view chunk) = 0;
};

// Sends GET url and streams the final answer into sink. Transport failures
// (including the deadline and a cancelled ctx) throw an error with
// libcurl's text. Only http and https are spoken.
void Get(const context::Context& ctx, const std::string& url, const Options& options, Sink& sink);

// A sink that keeps the status and at most limit bytes of the body; more
// fails with tooLarge.
class StringSink : public Sink {
 public:
  StringSink(int64_t limit, errors::Error tooLarge) : limit_(limit), tooLarge_(std::move(tooLarge)) {}
  void Begin(const Head& head) override { head_ = head; }
  void Write(std::string_view chunk) override;
  const Head& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  int64_t limit_;
  errors::Error tooLarge_;
  Head head_;
  std::string body_;
};

}  // namespace kestrune::platform::fetch
