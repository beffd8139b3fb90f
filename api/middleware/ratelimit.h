#pragma once
// In-memory request limits. A keyed limiter counts every request of a key
// (client address, user or API key) in a fixed window that opens with the
// key's first request, and refuses the requests beyond the limit until that
// window has passed. A success-slot limiter lets a user complete one
// successful request per window; a failed attempt gives the slot back. Both
// refuse with 429 "Too many requests. Please try again later." and
// Retry-After in whole seconds (a part of a second counts as one). Each
// instance owns its counters; routes that share an instance share counts.
#include <memory>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::middleware {

namespace http = platform::http;
namespace timeutil = platform::timeutil;

using KeyFunc = std::function<std::string(const http::Request&)>;

// The host part of the peer address (the client's after TrustedProxyRealIP).
std::string ConnectionHostKey(const http::Request& r);
// The signed-in user's id in decimal; "0" without one.
std::string UserRateLimitKey(const http::Request& r);
// The id of the API key that authenticated the request in decimal; "0"
// without one.
std::string APIKeyRateLimitKey(const http::Request& r);

// A keyed limiter with fresh counters, on the given clock (the system clock
// unless given).
http::Middleware NewKeyedRateLimiter(int limit, timeutil::Duration window, KeyFunc key,
                                     std::shared_ptr<const timeutil::Clock> clock = timeutil::DefaultClock());
// Keyed by ConnectionHostKey.
http::Middleware NewRateLimiter(int limit, timeutil::Duration window,
                                std::shared_ptr<const timeutil::Clock> clock = timeutil::DefaultClock());
// Keyed by UserRateLimitKey.
http::Middleware NewUserRateLimiter(int limit, timeutil::Duration window,
                                    std::shared_ptr<const timeutil::Clock> clock = timeutil::DefaultClock());

// One success per user (UserRateLimitKey) and window: the slot is kept when
// the handler answers below 400 and freed at once for 400 and above or when
// the handler fails.
http::Middleware NewUserSuccessLimiter(timeutil::Duration window);
http::Middleware NewUserSuccessLimiterAt(timeutil::Duration window, std::shared_ptr<const timeutil::Clock> clock);

}  // namespace kestrune::api::middleware
