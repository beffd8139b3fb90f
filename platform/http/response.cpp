/*
 * Implements the marks on handlers and middleware, the plain error and redirect answers, and the
 * two writers that observe or record an answer. A mark is a wrapper struct stored inside the
 * std::function and found again by asking for that type. The answer helpers set headers first,
 * then the status, then the body, because header changes after the status have no effect.
 */
#include "platform/http/response.h"

#include <exception>
#include <utility>

#include "platform/html/escape.h"
#include "platform/http/path.h"

namespace kestrune::platform::http {

const errors::Error ErrBodyNotAllowed = errors::New("http: request method or response status code does not allow body");
const errors::Error ErrConnectionClosed = errors::New("http: connection has been closed");

Handler Chain(const std::vector<Middleware>& middleware, Handler h) {
  // Wraps from the last to the first: {A, B} around h gives A(B(h)), so A sees the request first.
  // Comparing before decrementing lets the unsigned index stop at 0, also for an empty list.
  for (size_t i = middleware.size(); i-- > 0;) h = middleware[i](std::move(h));
  return h;
}

namespace {

// The marks are the types the std::function holds, so they survive copies.
struct ImmediateHandler {
  Handler h;
  void operator()(ResponseWriter& w, Request& r) const { h(w, r); }
};

struct ImmediateWrapper {
  Middleware m;
  Handler operator()(Handler next) const {
    // Has to be read before next is moved into the middleware. Its result is a new handler that no
    // longer shows the mark, so the mark is put on again below.
    bool immediate = IsImmediate(next);
    Handler wrapped = m(std::move(next));
    return immediate ? Immediate(std::move(wrapped)) : wrapped;
  }
};

}  // namespace

Handler Immediate(Handler h) {
  // An already marked handler is returned as it is, which avoids a second layer of calls.
  if (IsImmediate(h)) return h;
  return ImmediateHandler{std::move(h)};
}

bool IsImmediate(const Handler& h) { return h.target<ImmediateHandler>() != nullptr; }

Middleware ImmediateMiddleware(Middleware m) {
  if (IsImmediate(m)) return m;
  return ImmediateWrapper{std::move(m)};
}

bool IsImmediate(const Middleware& m) { return m.target<ImmediateWrapper>() != nullptr; }

namespace {
// Unlike the immediate mark, this one is not carried through middleware: once wrapped, the handler
// no longer shows it. Router::Method therefore reads it before building the chain.
struct TriedHandler {
  Handler h;
  void operator()(ResponseWriter& w, Request& r) const { h(w, r); }
};
}  // namespace

Handler TryAtOnce(Handler h) {
  if (IsTriedAtOnce(h)) return h;
  return TriedHandler{std::move(h)};
}

bool IsTriedAtOnce(const Handler& h) { return h.target<TriedHandler>() != nullptr; }

void NoteFailureCause(ResponseWriter& w, std::string cause) { w.NoteFailure(std::move(cause), true); }

void Error(ResponseWriter& w, std::string_view message, int status) {
  // Only has a cause to note when called inside a catch block. Passing false keeps a cause that
  // was noted earlier, which NoteFailureCause may have set on purpose.
  if (status >= 500 && std::current_exception()) w.NoteFailure(errors::FromCurrentException().Text(), false);
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

namespace {

// Makes a target fit for a header line: "é" in UTF-8 becomes "%C3%A9" and a space "%20". Line
// breaks are escaped too, so they cannot start another header. "%" itself is left alone, so
// existing escapes are not escaped twice.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool HasScheme(std::string_view u) {
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = u[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  if (!HasScheme(target) && !(target.size() >= 2 && target[0] == '/' && target[1] == '/')) {
    // Relative to the request's path: resolve and clean, keeping a final "/".
    std::string query;
    // The query is cut off before the path is cleaned and put back unchanged, so slashes or dots
    // inside it are not taken for path segments.
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    if (target.empty() || target[0] != '/') {
      // Replaces what follows the last slash of the request's path: "c" requested from "/a/b"
      // becomes "/a/c".
      std::string old = r.Path.empty() ? "/" : r.Path;
      auto slash = old.rfind('/');
      target = old.substr(0, slash + 1) + target;
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(target);
    if (trailing && target != "/") target += '/';
    target += query;
  }
  auto& h = w.Header();
  // Asked before this function sets a type of its own. A caller that already chose a Content-Type
  // gets neither the type nor the HTML body from here.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(target));
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && r.Method == "GET") {
    std::string body = "<a href=\"" + html::Escape(target) + "\">" + std::string(StatusText(status)) + "</a>.\n";
    (void)w.Write(body);
  }
}

void StatusWriter::WriteHeader(int status) {
  // Remembers the first status only, matching the writer contract that later calls are ignored,
  // but still passes each call on to the inner writer.
  if (status_ == 0) status_ = status;
  inner_.WriteHeader(status);
}

errors::Error StatusWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  auto err = inner_.Write(data);
  // Counts only writes the inner writer accepted, so failed ones do not add to the logged size.
  if (!err) bytes_ += static_cast<int64_t>(data.size());
  return err;
}

errors::Error StatusWriter::WriteOwned(std::string&& data) {
  if (status_ == 0) status_ = 200;
  // Taken before the move, after which data may be empty.
  auto size = static_cast<int64_t>(data.size());
  auto err = inner_.WriteOwned(std::move(data));
  if (!err) bytes_ += size;
  return err;
}

errors::Error StatusWriter::WriteShared(std::shared_ptr<const std::string> data) {
  if (status_ == 0) status_ = 200;
  auto size = static_cast<int64_t>(data->size());
  auto err = inner_.WriteShared(std::move(data));
  if (!err) bytes_ += size;
  return err;
}

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  code_ = status;
  // Keeps a copy, so header changes made after the status show up in Header() but not in Result(),
  // as they would not reach a client.
  sent_ = header_;
}

void ResponseRecorder::NoteFailure(std::string cause, bool replace) {
  if (replace || failure_cause_.empty()) failure_cause_ = std::move(cause);
}

errors::Error ResponseRecorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  body_.append(data);
  return {};
}

}  // namespace kestrune::platform::http
