// The body and the peer: a worker's reads of the request body and its
// blocking writes, run on the connection's I/O thread, and the watch that
// notices a client leaving while its handler runs.

#include "platform/http/internal.h"

namespace kestrune::platform::http {

size_t Exchange::Read(char* p, size_t n) {
  if (body_eof.load()) return 0;
  if (broken.load()) throw ErrConnectionClosed;
  Run([p, n](std::shared_ptr<Exchange> self) { self->conn->ReadBody(self, p, n); });
  if (op_err) throw op_err;
  body_read += static_cast<int64_t>(op_n);
  return op_n;
}

void Exchange::Run(std::function<void(std::shared_ptr<Exchange>)> op) {
  std::unique_lock lock(mu);
  op_done = false;
  op_n = 0;
  op_err = errors::Error();
  {
    std::shared_lock io_lock(srv->io_mu);
    if (srv->io_stopped) {
      op_err = ErrConnectionClosed;
      return;
    }
    asio::post(*ioc, [self = shared_from_this(), op = std::move(op)] { op(self); });
  }
  sched::Blocking waiting;  // on the peer
  cv.wait(lock, [&] { return op_done; });
}

void Conn::ReadBody(std::shared_ptr<Exchange> ex, char* p, size_t n) {
  if (state_ == State::kClosed || ex != ex_) {
    ex->Complete(0, ErrConnectionClosed);
    return;
  }
  if (ex->expect_continue && !ex->continue_sent.load()) {
    ex->continue_sent = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue),
                      [self = shared_from_this(), ex, p, n](const boost::system::error_code& ec, size_t) {
                        if (ec) {
                          ex->Complete(0, errors::New("write: " + ec.message()));
                          return;
                        }
                        self->ReadBody(ex, p, n);
                      });
    return;
  }
  if (parser_->is_done()) {
    ex->body_eof = true;
    ex->Complete(0, {});
    WatchPeer();
    return;
  }
  if (Clock::now() >= read_deadline_) {
    ex->Complete(0, ErrTimeout);
    return;
  }
  auto& body = parser_->get().body();
  body.data = p;
  body.size = n;
  body.more = true;
  ParseBody(std::move(ex), p, n);
}

// Moves buffered body bytes through the parser into the handler's buffer,
// reading more from the socket when none are buffered. As with the header,
// the parser runs here so that nothing it throws escapes.
void Conn::ParseBody(std::shared_ptr<Exchange> ex, char* p, size_t n) {
  auto& body = parser_->get().body();
  // Chunk headers and data in one go, until the handler's buffer is full.
  parser_->eager(true);
  if (buf_.size() > 0) {
    beast::error_code ec;
    try {
      buf_.consume(parser_->put(buf_.data(), ec));
    } catch (const std::exception&) {
      // The parser throws on a body it cannot take; this connection's
      // answer is the read error, the others go on.
      ec = bhttp::error::bad_chunk;
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    if (ec && ec != bhttp::error::need_more) {
      ex->Complete(0, errors::New("read: " + ec.message()));
      return;
    }
    if (parser_->is_done()) {
      ex->body_eof = true;
      WatchPeer();
    }
    if (got > 0 || parser_->is_done()) {
      ex->Complete(got, {});
      return;
    }
  }
  if (Clock::now() >= read_deadline_) {
    ex->Complete(0, ErrTimeout);
    return;
  }
  ArmTimer(read_deadline_, false);
  auto space = buf_.prepare(kReadChunk);
  sock_.async_read_some(space, [self = shared_from_this(), ex, p, n](const boost::system::error_code& ec, size_t k) {
    self->DisarmTimer();
    if (self->state_ == State::kClosed) {
      ex->Complete(0, ErrConnectionClosed);
      return;
    }
    self->buf_.commit(k);
    if (ec) {
      errors::Error err;
      if (self->timed_out_) {
        err = ErrTimeout;
      } else if (ec == asio::error::eof) {
        err = ErrUnexpectedEOF;
      } else {
        err = errors::New("read: " + ec.message());
      }
      ex->Complete(0, err);
      return;
    }
    self->ParseBody(ex, p, n);
  });
}

// While the handler runs, notices a client that goes away: readable with
// nothing to read means the peer closed its side. Bytes of a pipelined
// request stay in the socket for later.
//
// The same wait also ends an exchange whose worker sent the whole answer
// itself: the worker sets kDone, and whichever of the two comes second (the
// worker finding no watch, or the watch finding kDone) moves the
// connection on.
void Conn::WatchPeer() {
  if (watching_ || state_ != State::kActive || buf_.size() > 0 || !ex_) return;
  if (ex_->handoff.fetch_or(Exchange::kWatch) & Exchange::kDone) return;  // the worker posts the end
  watching_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), ex = ex_](const boost::system::error_code& ec) {
    if (self->idle_on_watch_) {
      // The sweep found the exchange done and made this wait the idle one.
      self->idle_on_watch_ = false;
      self->watching_ = false;
      if (self->state_ != State::kIdle) return;
      if (ec || self->srv_->shutting_down.load()) {
        self->Close();
        return;
      }
      self->ReadHeader();
      return;
    }
    if (!self->watching_ || ex != self->ex_) return;  // the exchange ended meanwhile
    self->watching_ = false;
    if (self->state_ != State::kActive) return;
    bool done = ex->handoff.fetch_and(~Exchange::kWatch) & Exchange::kDone;
    if (done) {
      // The answer is out; what woke us is the next request (or the end).
      self->AfterExchange(false, !ec);
      return;
    }
    if (ec) return;
    char c;
    ssize_t k = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ex->client_left->store(true);
      ex->cancel();
      return;
    }
    if (k < 0) self->WatchPeer();
    // k > 0: the next request is already there; it waits its turn.
  });
}

void Conn::WriteBlocking(std::shared_ptr<Exchange> ex, std::shared_ptr<Outgoing> data) {
  if (state_ == State::kClosed || ex != ex_) {
    ex->Complete(0, ErrConnectionClosed);
    return;
  }
  asio::async_write(sock_, data->Buffers(),
                    [self = shared_from_this(), ex, data](const boost::system::error_code& ec, size_t) {
                      if (ec) {
                        ex->broken = true;
                        auto err = errors::New("write: " + ec.message());
                        self->Close();
                        ex->Complete(0, err);
                        return;
                      }
                      ex->Complete(data->Size(), {});
                    });
}

void Conn::WriteFinal(std::shared_ptr<Exchange> ex, std::shared_ptr<Outgoing> data, bool close_after) {
  if (state_ == State::kClosed || ex != ex_) return;
  if (ex->broken.load()) {
    Close();
    return;
  }
  auto done = [self = shared_from_this(), ex, data, close_after](const boost::system::error_code& ec, size_t) {
    if (self->state_ == State::kClosed || ex != self->ex_) return;
    if (ec) {
      self->Close();
      return;
    }
    self->AfterExchange(close_after);
  };
  if (data->Left() == 0) {
    done({}, 0);
    return;
  }
  asio::async_write(sock_, data->Buffers(), std::move(done));
}

}  // namespace kestrune::platform::http
