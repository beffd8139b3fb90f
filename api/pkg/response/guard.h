#pragma once
// The one error boundary of a router family. Handlers and the middleware
// below the guard throw their failures; nothing between catches them, and
// the guard answers each through the family's ordered table. A failure that
// is not an errors::Error (a std::exception from a library) is answered as
// the table's fallback, 500.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "api/pkg/response/errortable.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::pkg::response {

// Writes the answer for one failure; called once, before anything of the
// answer went out.
using ErrorWriter = std::function<void(platform::http::ResponseWriter&, const platform::errors::Error&)>;

// A path parameter that is not an unsigned 32-bit id. Every family answers
// it alike (400 BadID), so the guard maps it ahead of the family's table.
extern const platform::errors::Error ErrBadID;

// The path parameter name as an id; throws ErrBadID when it is not one.
uint32_t IDParam(const platform::http::Request& r, std::string_view name = "id");

// The writer of an ordered table: the first row the error is or wraps,
// else 500 "Internal server error". rows must outlive the writer (the
// tables are function-local statics).
ErrorWriter Table(const std::vector<ErrorAnswer>& rows);
// The writer of a family without a table of its own: every failure is
// 500 "Internal server error".
ErrorWriter Unexpected();

// Wraps every route below it: a failure thrown on the way is answered by
// write, unless part of the answer went out already (then it is thrown on). It adds no waiting of its own, so a route
// answered at once stays so; an unwinding that starts a request over elsewhere passes through.
platform::http::Middleware Guard(ErrorWriter write);

// Runs one handler under a guard, for a route whose table differs from its
// family's. The handler's mark (Immediate, TryAtOnce) carries over.
platform::http::Handler Guarded(ErrorWriter write, platform::http::Handler h);

}  // namespace kestrune::api::pkg::response
