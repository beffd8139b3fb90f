/*
 * Maps a webhook request onto an HTTP client call and the answer back to a bare status.
 * SenderOptions sets the limits and the address guard, NewHTTPSender builds a sender from them,
 * and Send translates two of the client's errors into the domain's and rethrows the rest.
 */
#include "internal/infrastructure/webhooks/sender.h"

namespace kestrune::infrastructure::webhooks {

namespace errors = platform::errors;

httpclient::Options SenderOptions(bool allowPrivate) {
  httpclient::Options o;
  o.Timeout = kSendTimeout;
  o.ConnectTimeout = kConnectTimeout;
  o.MaxResponseBytes = kMaxAnswerBytes;
  o.MaxRedirects = 0;
  if (!allowPrivate) {
    // The guard returns true to let an address through, hence the negation. With private networks
    // allowed no guard is set.
    o.Guard = [](std::string_view ip) { return !webhook::IsBlockedAddress(ip); };
  }
  return o;
}

std::shared_ptr<HTTPSender> NewHTTPSender(bool allowPrivate) {
  return std::make_shared<HTTPSender>(SenderOptions(allowPrivate));
}

webhook::Response HTTPSender::Send(const platform::context::Context& ctx, const webhook::Request& request) {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = request.URL;
  req.Body = request.Body;
  // One value per name: the map already holds each name once.
  for (const auto& [name, value] : request.Headers) req.Headers.emplace_back(name, value);
  try {
    httpclient::Response resp = client_.Do(ctx, req);
    return webhook::Response{resp.Status};
  } catch (const errors::Error& err) {
    if (errors::Is(err, httpclient::ErrAddressRefused)) throw webhook::ErrBlockedAddress;
    if (errors::Is(err, httpclient::ErrBadURL)) throw webhook::ErrInvalidWebhookURL;
    throw;
  }
}

}  // namespace kestrune::infrastructure::webhooks
