/*
 * Wraps a handler so that the path and each decoded query pair are tested before it runs; the
 * first bad string ends the test with a refusal.
 */
#include "api/middleware/text.h"

#include "api/pkg/decode/text.h"
#include "api/pkg/response/response.h"
#include "platform/url/url.h"

namespace kestrune::api::middleware {

namespace {

bool cleanRequestText(const http::Request& r) {
  if (!pkg::decode::ValidText(r.Path)) return false;
  // The query as the handlers read it: decoded, malformed pairs left out.
  const platform::url::Values query = r.Query();
  // A key may hold several values, so q=a&q=%FF is refused for its second one.
  for (const auto& [key, values] : query.map()) {
    if (!pkg::decode::ValidText(key)) return false;
    for (const auto& v : values) {
      if (!pkg::decode::ValidText(v)) return false;
    }
  }
  return true;
}

}  // namespace

http::Handler RefuseMalformedText(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!cleanRequestText(r)) {
      http::Error(w, api::pkg::response::BadBody, 400);
      return;
    }
    next(w, r);
  };
}

}  // namespace kestrune::api::middleware
