#include "api/pkg/response/guard.h"

#include "api/pkg/response/response.h"
#include "platform/text/text.h"

namespace kestrune::api::pkg::response {

namespace errors = platform::errors;
namespace http = platform::http;

const errors::Error ErrBadID = errors::New("id is not an unsigned 32-bit integer");

uint32_t IDParam(const http::Request& r, std::string_view name) {
  try {
    return static_cast<uint32_t>(platform::text::ParseUint(http::URLParam(r, name), 10, 32));
  } catch (const errors::Error& err) {
    throw errors::Wrap(name, errors::Join({ErrBadID, err}));
  }
}

ErrorWriter Table(const std::vector<ErrorAnswer>& rows) {
  return [&rows](http::ResponseWriter& w, const errors::Error& err) {
    if (!WriteFirstMatch(w, err, rows)) http::Error(w, InternalError, 500);
  };
}

ErrorWriter Unexpected() {
  static const std::vector<ErrorAnswer> none;
  return Table(none);
}

namespace {

void answer(const ErrorWriter& write, http::ResponseWriter& w, const errors::Error& err) {
  if (errors::Is(err, ErrBadID)) {
    http::Error(w, BadID, 400);
    return;
  }
  write(w, err);
}

}  // namespace

http::Handler Guarded(ErrorWriter write, http::Handler h) {
  // The guard adds no waiting, so the route keeps its mark: answered at
  // once, or tried at once, as the handler was.
  const bool immediate = http::IsImmediate(h);
  const bool tried = http::IsTriedAtOnce(h);
  http::Handler guarded = [write = std::move(write), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    http::StatusWriter sw(w);
    try {
      h(sw, r);
    } catch (...) {
      // The family's boundary: whatever its routes throw is answered here.
      // FromCurrentException throws an unwinding on, so a request that is
      // to start over elsewhere does. Once part of an answer went out no
      // other can follow it: the failure goes on to the server, which drops
      // the connection.
      errors::Error err = errors::FromCurrentException();
      if (sw.WroteHeader()) throw;
      answer(write, sw, err);
    }
  };
  if (immediate) return http::Immediate(std::move(guarded));
  if (tried) return http::TryAtOnce(std::move(guarded));
  return guarded;
}

http::Middleware Guard(ErrorWriter write) {
  return http::ImmediateMiddleware(
      [write = std::move(write)](http::Handler next) { return Guarded(write, std::move(next)); });
}

}  // namespace kestrune::api::pkg::response
