// The writer: how a handler's answer becomes bytes on the connection (the
// status line and header, whole or chunked bodies, back-pressure), and the
// run of one exchange on its worker with the one log line of a failure.

#include "platform/http/internal.h"

namespace kestrune::platform::http {

namespace {

std::string StatusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  auto text = StatusText(status);
  if (text.empty()) {
    line += "status code " + std::to_string(status);
  } else {
    line += text;
  }
  line += "\r\n";
  return line;
}

// Frames data as one chunk of a chunked body: the size line goes after
// what head holds, data itself is moved, not copied.
void AddChunk(Outgoing& o, std::string& data, std::shared_ptr<const std::string> shared = nullptr) {
  size_t n = shared ? shared->size() : data.size();
  if (n == 0) return;
  char size[24];
  int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
  o.head.append(size, static_cast<size_t>(k));
  if (shared) {
    o.shared = std::move(shared);
  } else {
    o.body = std::move(data);
  }
  o.tail = "\r\n";
}

// The handler's view of the answer. Runs on the worker thread only.
class ExchangeWriter : public ResponseWriter {
 public:
  explicit ExchangeWriter(Exchange& e) : e_(e) {}

  http::Header& Header() override { return e_.header; }

  void NoteFailure(std::string cause, bool replace) override {
    if (replace || e_.failure_cause.empty()) e_.failure_cause = std::move(cause);
  }

  void WriteHeader(int status) override {
    if (e_.status != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200) return;  // interim answers are not sent
    e_.status = status;
  }

  errors::Error Write(std::string_view data) override {
    if (auto err = Admit(data.size())) return err;
    if (data.empty() || e_.head) return {};
    Unshare();
    e_.out.append(data);
    return Buffered();
  }

  errors::Error WriteOwned(std::string&& data) override {
    std::string taken = std::move(data);
    if (auto err = Admit(taken.size())) return err;
    if (taken.empty() || e_.head) return {};
    Unshare();
    if (e_.out.empty()) {
      e_.out = std::move(taken);
    } else {
      e_.out.append(taken);
    }
    return Buffered();
  }

  // A kept answer is tens of KB sent to many callers at once: it goes out
  // from the one buffer they share rather than a copy per request.
  errors::Error WriteShared(std::shared_ptr<const std::string> data) override {
    if (auto err = Admit(data->size())) return err;
    if (data->empty() || e_.head) return {};
    if (!e_.out.empty() || e_.shared_out || e_.header_sent) {
      Unshare();
      e_.out.append(*data);
    } else {
      e_.shared_out = std::move(data);
    }
    return Buffered();
  }

  errors::Error Flush() override {
    if (e_.status == 0) WriteHeader(200);
    if (e_.broken.load()) return ErrConnectionClosed;
    // The I/O thread cannot wait for its own writes: an immediate answer
    // goes out whole at the end.
    if (e_.immediate) return {};
    return Send(false);
  }

  // After the handler: sends the rest, and the end of a chunked body.
  void Finish() {
    if (e_.status == 0) WriteHeader(200);
    Outgoing data;
    if (!e_.header_sent) {
      data.head = BuildHeader(true);
      e_.header_sent = true;
      if (!e_.head && BodyAllowedForStatus(e_.status)) {
        data.body = std::move(e_.out);
        data.shared = std::move(e_.shared_out);
      }
    } else if (e_.chunked) {
      AddChunk(data, e_.out);
      data.tail += "0\r\n\r\n";
    } else {
      data.body = std::move(e_.out);
    }
    e_.out.clear();
    e_.shared_out.reset();
    if (e_.declared_length >= 0 && e_.written != e_.declared_length && !e_.head) e_.close_after = true;
    bool close_after = e_.close_after;
    if (!close_after && !e_.broken.load()) {
      // Most answers fit the socket's buffer: send them from here and spare
      // the I/O thread a wake-up.
      if (e_.conn->TrySend(data) && data.Left() == 0) {
        if (e_.counted.exchange(false)) e_.srv->active.fetch_sub(1);
        if (e_.immediate) return;
        e_.done_at.store(Clock::now().time_since_epoch().count());
        if (e_.handoff.fetch_or(Exchange::kDone) & Exchange::kWatch) return;  // the watch moves on
      }
    }
    if (e_.immediate) {
      e_.final_out = std::move(data);
      return;
    }
    std::shared_lock io_lock(e_.srv->io_mu);
    if (e_.srv->io_stopped) return;
    asio::post(*e_.ioc, [ex = e_.shared_from_this(), data = std::make_shared<Outgoing>(std::move(data)), close_after] {
      ex->conn->WriteFinal(ex, data, close_after);
    });
  }

 private:
  // Whether size more body bytes may go out; counts them when they may.
  errors::Error Admit(size_t size) {
    if (e_.status == 0) WriteHeader(200);
    if (e_.broken.load()) return ErrConnectionClosed;
    if (!BodyAllowedForStatus(e_.status)) return ErrBodyNotAllowed;
    if (size == 0) return {};
    if (e_.header_sent ? (e_.declared_length >= 0) : !e_.header.Get("Content-Length").empty()) {
      int64_t declared = e_.header_sent ? e_.declared_length : ParseLength(e_.header.Get("Content-Length"));
      if (declared >= 0 && e_.written + static_cast<int64_t>(size) > declared) return ErrContentLength;
    }
    e_.written += static_cast<int64_t>(size);
    return {};
  }

  errors::Error Buffered() {
    if ((e_.shared_out ? e_.shared_out->size() : e_.out.size()) >= kStreamThreshold && !e_.immediate) {
      return Send(false);
    }
    return {};
  }

  // Copies a shared body into out, for writes that add to it.
  void Unshare() {
    if (!e_.shared_out) return;
    e_.out.assign(*e_.shared_out);
    e_.shared_out.reset();
  }

  static int64_t ParseLength(const std::string& v) {
    if (v.empty() || v.size() > 18) return -1;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }

  errors::Error Send(bool final) {
    auto data = std::make_shared<Outgoing>();
    if (!e_.header_sent) {
      data->head = BuildHeader(final);
      e_.header_sent = true;
    }
    if (!e_.head && BodyAllowedForStatus(e_.status)) {
      if (e_.chunked) {
        AddChunk(*data, e_.out, std::move(e_.shared_out));
      } else if (e_.shared_out) {
        data->shared = std::move(e_.shared_out);
      } else {
        data->body = std::move(e_.out);
      }
    }
    e_.out.clear();
    e_.shared_out.reset();
    if (data->Left() == 0) return {};
    e_.Run([data](std::shared_ptr<Exchange> self) { self->conn->WriteBlocking(self, data); });
    return e_.op_err;
  }

  std::string BuildHeader(bool final) {
    http::Header& h = e_.header;
    int status = e_.status;
    bool body_allowed = BodyAllowedForStatus(status);
    std::string declared = h.Get("Content-Length");
    bool has_length = false;
    if (!declared.empty()) {
      e_.declared_length = ParseLength(declared);
      if (e_.declared_length < 0) {
        h.Del("Content-Length");
      } else {
        has_length = true;
      }
    }
    std::string_view pending = e_.shared_out ? std::string_view(*e_.shared_out) : std::string_view(e_.out);
    if (!h.Has("Content-Type") && body_allowed && !pending.empty() && !h.Has("Transfer-Encoding")) {
      h.Set("Content-Type", DetectContentType(pending));
    }
    // A body the handler left unread: throw a little of it away so the
    // connection can serve the next request; a larger rest, a body refused
    // for its size or a client still waiting for "100 Continue" ends the
    // connection after this answer instead, which then goes out at once:
    // a client sending slowly must not hold the answer and the worker.
    if (e_.req.BodyTooLarge()) e_.close_after = true;
    if (!e_.body_eof.load() && !e_.close_after) {
      if (e_.req.ContentLength - e_.body_read > kMaxDiscard) {
        e_.close_after = true;
      } else if (e_.expect_continue && !e_.continue_sent.load()) {
        e_.close_after = true;
      } else {
        try {
          char buf[16384];
          int64_t discarded = 0;
          for (;;) {
            size_t k = e_.Read(buf, sizeof buf);
            if (k == 0) break;
            discarded += static_cast<int64_t>(k);
            if (discarded > kMaxDiscard) {
              e_.close_after = true;
              break;
            }
          }
        } catch (const std::exception&) {
          // A body that cannot be read to its end: the connection closes
          // after the answer instead.
          e_.close_after = true;
        }
      }
    }
    if (!e_.keep_alive || e_.srv->shutting_down.load()) e_.close_after = true;
    if (EqualFoldASCII(h.Get("Connection"), "close")) e_.close_after = true;

    std::string out = StatusLine(status);
    bool date = false;
    for (const auto& [k, v] : h.Fields()) {
      if (k == "Transfer-Encoding" || k == "Connection") continue;
      if (!body_allowed && k == "Content-Length" && status != 304) continue;
      if (k == "Date") date = true;
      // A value may not break the framing of the answer.
      if (std::any_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; })) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!date) {
      out += "Date: ";
      out += DateNow();
      out += "\r\n";
    }
    if (!has_length && body_allowed) {
      if (final) {
        // The whole body is known (for HEAD: what the handler wrote).
        if (!e_.head || e_.written > 0) {
          out += "Content-Length: " + std::to_string(e_.written) + "\r\n";
        }
      } else if (!e_.http10) {
        e_.chunked = true;
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        e_.close_after = true;
      }
    }
    if (e_.close_after) {
      out += "Connection: close\r\n";
    } else if (e_.http10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  Exchange& e_;
};

// The route a request took, as registered ("/v1/site/{id}"), or its path
// when no route matched; never the query, which may carry one-time codes.
std::string RouteOf(const Request& r) {
  const auto& patterns = r.Route().RoutePatterns;
  if (patterns.empty()) return r.Path;
  std::string route;
  for (const auto& p : patterns) {
    // A mount's own "/" ("/article/", taken by a request for the mount
    // itself) is the one the sub-router's pattern starts with.
    route += route.ends_with('/') && p.starts_with('/') ? std::string_view(p).substr(1) : std::string_view(p);
  }
  // A mount's "/*" stands for the sub-router's own pattern that follows.
  for (size_t at; (at = route.find("/*/")) != std::string::npos;) route.erase(at, 2);
  return route;
}

// A failure answer no one got is the client's leaving, not the server's
// failure: what failed is most often what the leaving cancelled (a
// statement, a wait), so the cause says nothing of the server.
void LogClientLeft(const Exchange& ex) {
  ex.srv->Log("http: client left before the answer to " + ex.req.Method + " " + RouteOf(ex.req));
}

// Ends the connection without the rest of the answer.
void AbortExchange(const std::shared_ptr<Exchange>& ex) {
  ex->broken = true;
  std::shared_lock io_lock(ex->srv->io_mu);
  if (!ex->immediate && !ex->srv->io_stopped) {
    asio::post(*ex->ioc, [ex] {
      if (ex->conn) ex->conn->Abort(ex);
    });
  }
}

}  // namespace

// A try of ServerOptions::Attempt stops short of the answer once the
// handler would have waited (sched::Yielded).
void RunExchange(const std::shared_ptr<Exchange>& ex) {
  ExchangeWriter w(*ex);
  bool panicked = false;
  try {
    ex->srv->handler(w, ex->req);
  } catch (...) {
    // The handler's boundary on the server's side: whatever escapes a
    // handler is answered (or logged) here, never up the connection loop.
    if (sched::Yielded()) return;  // what failed is to run again, on a worker
    auto err = errors::FromCurrentException();
    bool too_large = errors::Is(err, ErrBodyTooLarge);
    panicked = !too_large;
    if (panicked && ex->client_left->load()) {
      LogClientLeft(*ex);
    } else if (panicked) {
      ex->srv->Log("http: panic serving " + ex->req.RemoteAddr + " " + ex->req.Method + " " + RouteOf(ex->req) + ": " +
                   err.Text());
    }
    if (ex->header_sent && !ex->immediate) {
      // Part of the answer is out: closing it as usual would pass what was
      // cut off as a whole answer.
      ex->failure_cause.clear();
      AbortExchange(ex);
      ex->cancel();
      return;
    }
    if (!ex->header_sent) {
      ex->header.Clear();
      ex->out.clear();
      ex->written = 0;
      ex->status = 0;
      if (too_large) {
        Error(w, "http: request body too large", 413);
      } else {
        Error(w, "Internal server error", 500);
      }
    }
    ex->close_after = true;
  }
  if (sched::Yielded()) return;
  // Every failure answer leaves one line naming the route and the cause;
  // the panic above was that line already.
  std::string cause = std::exchange(ex->failure_cause, std::string());
  if (!panicked && ex->status >= 500 && ex->client_left->load()) {
    LogClientLeft(*ex);
  } else if (!panicked && ex->status >= 500) {
    if (cause.empty()) cause = "no cause was noted";
    ex->srv->Log("http: " + std::to_string(ex->status) + " for " + ex->req.Method + " " + RouteOf(ex->req) + ": " +
                 cause);
  }
  try {
    w.Finish();
  } catch (...) {
    // The answer could not be put together (out of memory): the
    // connection ends without it.
    ex->srv->Log("http: cannot answer " + ex->req.RemoteAddr + ": " + errors::FromCurrentException().Text());
    AbortExchange(ex);
  }
  ex->cancel();
}

}  // namespace kestrune::platform::http
