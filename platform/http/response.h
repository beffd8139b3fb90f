#pragma once
// Writing answers, handlers and middleware.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace kestrune::platform::http {

// Write on a response whose status forbids a body (1xx, 204, 304).
extern const errors::Error ErrBodyNotAllowed;
// Write or flush after the connection failed or was closed.
extern const errors::Error ErrConnectionClosed;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header; changes after the status is written have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status (once; later calls are ignored). Without a call, the
  // first Write sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Returns nil, or the reason they cannot be sent.
  virtual errors::Error Write(std::string_view data) = 0;
  // Write for a buffer the caller gives up: a writer that can send it as it
  // stands takes it instead of copying it (an answer of a few hundred KB is
  // otherwise copied once more on its way out). Either way data is left
  // empty or unspecified.
  virtual errors::Error WriteOwned(std::string&& data) {
    auto err = Write(data);
    data.clear();
    return err;
  }
  // Write for bytes shared with others (an answer kept in memory for many
  // requests): a writer that can send them from where they are keeps a
  // reference instead of copying them; the bytes must not change.
  virtual errors::Error WriteShared(std::shared_ptr<const std::string> data) { return Write(*data); }
  // Sends what is buffered now.
  virtual errors::Error Flush() { return {}; }
  // Keeps cause as why the answer being written is a server failure (see
  // NoteFailureCause); unless replace, only when none was kept before. The
  // server's writer keeps it for the request it serves; a writer that wraps
  // another passes it on; others drop it.
  virtual void NoteFailure(std::string cause, bool replace) {
    (void)cause;
    (void)replace;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the middleware, the first one outermost.
Handler Chain(const std::vector<Middleware>& middleware, Handler h);

// Marks a handler that answers at once from what it holds in memory: it
// never waits (no database, file, network or lock held for long) and
// neither reads the request body nor streams its answer. The server may run
// such a handler on the thread that read the request instead of handing it
// to a worker (see Router::Immediate).
Handler Immediate(Handler h);
bool IsImmediate(const Handler& h);
// Marks a middleware that adds no waiting of its own: wrapped around an
// immediate handler, its handler is immediate too.
Middleware ImmediateMiddleware(Middleware m);
bool IsImmediate(const Middleware& m);

// Marks a handler that answers most requests at once from what it keeps in
// memory, and the rest after waiting (for the database, say). The server
// may try such a request on the thread that read it: whatever would wait on
// the way (sched::BeforeWait) unwinds, and the request starts over on a
// worker (see Router::TriedAtOnce). The handler and its middleware do
// nothing before such a point that may not be done twice.
Handler TryAtOnce(Handler h);
bool IsTriedAtOnce(const Handler& h);

// A handler that calls method on the shared handler record h, which lives as
// long as the route does.
template <typename H>
Handler BindMethod(std::shared_ptr<const H> h, void (H::*method)(ResponseWriter&, Request&) const) {
  return [h = std::move(h), method](ResponseWriter& w, Request& r) { ((*h).*method)(w, r); };
}

// The plain-text error form: status, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the message and a line
// feed. Content-Length set earlier is dropped; other headers stay.
void Error(ResponseWriter& w, std::string_view message, int status);
// Names why the answer being written on w is a server failure (5xx), for
// the one line the server logs about it. Error with a 5xx status notes the
// exception being handled, when there is one and nothing was noted before;
// callers holding the error as a value note it themselves. The note travels
// with the writer of the request it serves.
void NoteFailureCause(ResponseWriter& w, std::string cause);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to url (relative to the request's path when it does not start
// with "/" or a scheme), with a short HTML body for GET and HEAD.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// A writer that remembers the status and the number of body bytes written,
// for request logs and middleware that look at the answer.
class StatusWriter : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  errors::Error Write(std::string_view data) override;
  errors::Error WriteOwned(std::string&& data) override;
  errors::Error WriteShared(std::shared_ptr<const std::string> data) override;
  errors::Error Flush() override { return inner_.Flush(); }
  void NoteFailure(std::string cause, bool replace) override { inner_.NoteFailure(std::move(cause), replace); }
  // 0 until a status or a body byte was written.
  int Status() const { return status_; }
  int64_t BytesWritten() const { return bytes_; }
  bool WroteHeader() const { return status_ != 0; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  int64_t bytes_ = 0;
};

// An in-memory response for unit tests of handlers and middleware.
class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  errors::Error Write(std::string_view data) override;
  void NoteFailure(std::string cause, bool replace) override;
  int Code() const { return code_; }
  // The failure cause noted on this writer, or the empty text.
  const std::string& FailureCause() const { return failure_cause_; }
  const std::string& Body() const { return body_; }
  // The header as it was when the status was written.
  const http::Header& Result() const { return wrote_ ? sent_ : header_; }

 private:
  http::Header header_;
  http::Header sent_;
  bool wrote_ = false;
  int code_ = 200;
  std::string body_;
  std::string failure_cause_;
};

}  // namespace kestrune::platform::http
