#pragma once
// The one way webhook deliveries leave the server: one POST per attempt,
// bounded in time and in the bytes read back, never following a redirect,
// never through a proxy, and, unless private networks are allowed, never to
// an address that IsBlockedAddress refuses, judged on the address actually
// dialled.
#include <memory>

#include "internal/domain/webhook/webhook.h"
#include "platform/httpclient/client.h"

namespace kestrune::infrastructure::webhooks {

namespace webhook = domain::webhook;
namespace httpclient = platform::httpclient;

// Each attempt is over within this time, connection and body included.
inline constexpr platform::timeutil::Duration kSendTimeout = std::chrono::seconds(10);
// Connection and TLS handshake.
inline constexpr platform::timeutil::Duration kConnectTimeout = std::chrono::seconds(5);
// The answer's body is read only to finish the exchange; nothing of it is
// kept, so there is no reason to read much.
inline constexpr int64_t kMaxAnswerBytes = 64 * 1024;

// The client options of the sender; tests take them and add what they need
// (trusted certificates).
httpclient::Options SenderOptions(bool allowPrivate);

class HTTPSender final : public webhook::Sender {
 public:
  explicit HTTPSender(httpclient::Options options) : client_(std::move(options)) {}

  // The status of any answer. ErrBlockedAddress when the guard refused the
  // connection, ErrInvalidWebhookURL when the request cannot be made, the
  // transport's reason (without the URL) for other failures.
  webhook::Response Send(const platform::context::Context& ctx, const webhook::Request& request) override;

 private:
  httpclient::Client client_;
};

std::shared_ptr<HTTPSender> NewHTTPSender(bool allowPrivate);

}  // namespace kestrune::infrastructure::webhooks
