// The connection: waiting for and reading a request's header, refusing what
// cannot be served, starting the exchange (at once, tried at once, or on a
// worker), moving on to the next request, and the sweep of deadlines.

#include "platform/http/internal.h"

namespace kestrune::platform::http {

void Conn::CheckDeadlines(Clock::time_point now) {
  if (state_ == State::kClosed) return;
  if (ex_ && watching_ && (ex_->handoff.load() & Exchange::kDone)) {
    // Answered by the worker: the connection is idle now, waiting for its
    // next request on the watch still pending; what the request held goes.
    write_at_ = {};
    ArmTimer(Clock::time_point(Clock::duration(ex_->done_at.load())) + srv_->opt.IdleTimeout, true);
    EndActive();
    parser_.reset();
    SetState(State::kIdle);
    idle_on_watch_ = true;
    // A shutdown that began while the worker was still finishing did not
    // find the connection idle yet.
    if (srv_->shutting_down.load()) {
      Close();
      return;
    }
  }
  if (write_at_ != Clock::time_point{} && now >= write_at_) {
    Close();
    return;
  }
  if (read_at_ != Clock::time_point{} && now >= read_at_) {
    read_at_ = {};
    timed_out_ = true;
    if (read_closes_) {
      Close();
    } else {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    }
  }
}

void Conn::Start() {
  io_.conns.insert(this);
  fd_ = sock_.native_handle();
  fd_open_ = true;
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.set_option(asio::socket_base::keep_alive(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  remote_ = ec ? std::string() : FormatEndpoint(ep);
  if (srv_->shutting_down.load()) {
    Close();
    return;
  }
  WaitForRequest(srv_->opt.ReadHeaderTimeout);
}

void Conn::Close() {
  if (state_ == State::kClosed) return;
  SetState(State::kClosed);
  read_at_ = {};
  write_at_ = {};
  boost::system::error_code ec;
  {
    std::lock_guard lock(fd_mu_);
    fd_open_ = false;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  io_.conns.erase(this);
  if (ex_) {
    ex_->client_left->store(true);
    ex_->broken = true;
    ex_->cancel();
    EndActive();
  }
  srv_->ConnectionClosed();
}

bool Conn::TrySend(Outgoing& out) {
  std::lock_guard lock(fd_mu_);
  if (!fd_open_) return false;
  while (out.Left() > 0) {
    std::array<std::string_view, 3> pieces{};
    size_t n = out.Pieces(pieces);
    iovec iov[3];
    for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t k = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    out.sent += static_cast<size_t>(k);
  }
  return true;
}

void Conn::WaitForRequest(std::chrono::nanoseconds limit) {
  SetState(State::kIdle);
  if (srv_->shutting_down.load()) {
    Close();
    return;
  }
  if (buf_.size() > 0) {
    ReadHeader();
    return;
  }
  buf_.shrink_to_fit();
  ArmTimer(Clock::now() + limit, true);
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (self->state_ != State::kIdle) return;
    if (ec) {
      self->Close();
      return;
    }
    self->ReadHeader();
  });
}

void Conn::ReadHeader() {
  SetState(State::kHeader);
  auto now = Clock::now();
  read_deadline_ = now + srv_->opt.ReadTimeout;
  auto header_deadline = now + srv_->opt.ReadHeaderTimeout;
  ArmTimer(std::min(header_deadline, read_deadline_), true);
  parser_.emplace();
  header_used_ = 0;
  // The handlers cap bodies themselves (Request::MaxBytes). The largest
  // value stands for "none": this Beast release mishandles an empty limit.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  ParseHeader();
}

void Conn::ParseHeader() {
  if (buf_.size() > 0) {
    beast::error_code ec;
    size_t used = 0;
    // The parser keeps no count across calls: it is told what is left.
    parser_->header_limit(static_cast<std::uint32_t>(HeaderLimit() - header_used_));
    try {
      used = parser_->put(buf_.data(), ec);
    } catch (const std::length_error&) {
      OnHeader(bhttp::error::header_limit);
      return;
    } catch (const std::exception&) {
      // Whatever else the parser throws is a field it could not read.
      OnHeader(bhttp::error::bad_field);
      return;
    }
    if (ec && ec != bhttp::error::need_more) {
      // The bytes stay for the answer's choice (the version, the line).
      OnHeader(ec);
      return;
    }
    buf_.consume(used);
    header_used_ += used;
    if (!ec) {
      OnHeader(ec);
      return;
    }
    if (header_used_ + buf_.size() > HeaderLimit()) {
      OnHeader(bhttp::error::header_limit);
      return;
    }
  }
  // Grown as bytes arrive, never past the header limit (plus one byte to
  // see that it was passed).
  size_t room = HeaderLimit() + 1 - header_used_ - buf_.size();
  auto space = buf_.prepare(std::min<size_t>(room, kReadChunk));
  sock_.async_read_some(space, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
    if (self->state_ == State::kClosed) return;
    self->buf_.commit(n);
    if (ec) {
      self->OnHeader(ec == asio::error::eof ? bhttp::error::end_of_stream : ec);
      return;
    }
    self->ParseHeader();
  });
}

bool Conn::RequestLineComplete() const {
  if (!parser_->get().target().empty()) return true;
  auto data = buf_.data();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  return text.find('\n') != std::string_view::npos;
}

bool Conn::WellFormedOtherVersion() const {
  auto data = buf_.data();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  auto eol = text.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = text.substr(0, eol);
  if (line.size() < 8) return false;
  std::string_view v = line.substr(line.size() - 8);
  return v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' && v[7] <= '9' &&
         v[5] != '1';
}

void Conn::Reject(std::string_view status_text, std::string_view detail) {
  SetState(State::kActive);
  DisarmTimer();
  std::string body(status_text);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  auto msg =
      std::make_shared<std::string>("HTTP/1.1 " + std::string(status_text) +
                                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body);
  ArmWriteDeadline();
  asio::async_write(sock_, asio::buffer(*msg),
                    [self = shared_from_this(), msg](const boost::system::error_code& ec, size_t) {
                      if (ec || self->state_ == State::kClosed) {
                        self->Close();
                        return;
                      }
                      self->Linger();
                    });
}

void Conn::Linger() {
  lingering_ = true;
  write_at_ = {};
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  buf_.clear();
  buf_.shrink_to_fit();
  ArmTimer(Clock::now() + kLinger, true);
  DrainAfterReject(0);
}

void Conn::DrainAfterReject(size_t drained) {
  if (drained > kMaxLingerBytes) {
    Close();
    return;
  }
  auto space = buf_.prepare(kReadChunk);
  sock_.async_read_some(space, [self = shared_from_this(), drained](const boost::system::error_code& ec, size_t n) {
    if (self->state_ == State::kClosed) return;
    if (ec) {
      self->Close();
      return;
    }
    self->DrainAfterReject(drained + n);
  });
}

void Conn::OnHeader(const boost::system::error_code& ec) {
  if (state_ == State::kClosed) return;
  DisarmTimer();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      if (RequestLineComplete()) {
        Reject("431 Request Header Fields Too Large");
      } else {
        Reject("414 URI Too Long");
      }
    } else if (ec == bhttp::error::bad_version && WellFormedOtherVersion()) {
      Reject("505 HTTP Version Not Supported", "unsupported protocol version");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && !timed_out_) {
      Reject("400 Bad Request");
    } else {
      Close();
    }
    return;
  }
  try {
    StartExchange();
  } catch (...) {
    // Out of memory while copying the request, most likely: this
    // connection ends, the others go on.
    srv_->Log("http: cannot start a request from " + remote_ + ": " + errors::FromCurrentException().Text());
    if (ex_) EndActive();
    Close();
  }
}

void Conn::StartExchange() {
  auto& msg = parser_->get();
  auto ex = std::make_shared<Exchange>();
  ex->conn = shared_from_this();
  ex->srv = srv_;
  srv_->exchanges.fetch_add(1);  // given back by ~Exchange
  ex->ioc = &io_.ioc;
  Request& r = ex->req;
  unsigned version = msg.version();
  if (version / 10 != 1) {
    Reject("505 HTTP Version Not Supported", "unsupported protocol version");
    return;
  }
  r.Method = std::string(SV(msg.method_string()));
  r.RequestURI = std::string(SV(msg.target()));
  r.ProtoMajor = 1;
  r.ProtoMinor = static_cast<int>(version % 10);
  r.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  ex->http10 = version == 10;
  int hosts = 0;
  for (const auto& f : msg) {
    std::string key = CanonicalHeaderKey(SV(f.name_string()));
    if (key == "Host") {
      ++hosts;
      r.Host = std::string(SV(f.value()));
    }
    r.Header.AddCanonical(std::move(key), std::string(SV(f.value())));
  }
  if (hosts == 0 && version == 11) {
    Reject("400 Bad Request", "missing required Host header");
    return;
  }
  if (hosts > 1) {
    Reject("400 Bad Request", "too many Host headers");
    return;
  }
  // The target: an absolute path, an absolute URL, or "*" for OPTIONS.
  std::string_view target = SV(msg.target());
  std::string_view path_and_query;
  if (!target.empty() && target[0] == '/') {
    path_and_query = target;
  } else if (target.starts_with("http://") || target.starts_with("https://")) {
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find_first_of("/?");
    std::string_view host = rest.substr(0, slash);
    if (host.empty()) {
      Reject("400 Bad Request");
      return;
    }
    r.Host = std::string(host);
    path_and_query = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (target == "*" && r.Method == "OPTIONS") {
    path_and_query = "*";
  } else {
    Reject("400 Bad Request");
    return;
  }
  std::string_view raw_path = path_and_query;
  if (auto q = path_and_query.find('?'); q != std::string_view::npos) {
    raw_path = path_and_query.substr(0, q);
    r.RawQuery = std::string(path_and_query.substr(q + 1));
  }
  if (raw_path.empty()) raw_path = "/";
  if (!UnescapePath(raw_path, r.Path)) {
    Reject("400 Bad Request");
    return;
  }
  if (EscapePath(r.Path) != raw_path) r.RawPath = std::string(raw_path);
  r.RemoteAddr = remote_;
  int64_t length = 0;
  if (auto cl = parser_->content_length()) {
    length = static_cast<int64_t>(*cl);
  } else if (parser_->chunked()) {
    length = -1;
  }
  ex->head = r.Method == "HEAD";
  ex->keep_alive = parser_->keep_alive();
  ex->expect_continue = version == 11 && EqualFoldASCII(r.Header.Get("Expect"), "100-continue");
  if (parser_->is_done()) ex->body_eof = true;

  auto [ctx, cancel] = context::WithCancel(context::Background());
  r.SetContext(context::WithValue<detail::ClientLeftKey>(ctx, ex->client_left));
  ex->cancel = cancel;
  r.SetBody(std::make_shared<ExchangeBody>(ex));
  r.ContentLength = length;
  if (srv_->opt.DefaultMaxBodyBytes >= 0) r.MaxBytes(srv_->opt.DefaultMaxBodyBytes);

  SetState(State::kActive);
  watching_ = false;
  timed_out_ = false;
  srv_->active.fetch_add(1);
  srv_->begun.fetch_add(1, std::memory_order_relaxed);
  ex_ = ex;
  ArmWriteDeadline();
  // A request whose handler answers at once, with its whole body read, is
  // served here: handing it to a worker and back would cost more than the
  // handler.
  if (ex->body_eof && srv_->opt.Immediate && srv_->opt.Immediate(r)) {
    ex->immediate = true;
    RunExchange(ex);
    FinishImmediate(ex);
    return;
  }
  // A try takes one of the places of the running handlers, so that tries
  // and handlers together keep to one per processor; with none free, the
  // request queues for a worker as any other.
  if (ex->body_eof && srv_->opt.Attempt && srv_->opt.Attempt(r) && srv_->pool->TakePlace()) {
    bool served = false;
    {
      struct Place {
        WorkerPool& pool;
        ~Place() { pool.ReleasePlace(); }
      } place{*srv_->pool};
      served = TryExchange(ex);
    }
    if (served) {
      FinishImmediate(ex);
      return;
    }
  }
  if (ex->body_eof) WatchPeer();
  // A request that may change data is likely to queue for a turn writers
  // take one after another (a database's writer lane, a row's lock). Among
  // busy readers a thread woken for its turn can wait longer for a
  // processor than the turn itself takes, and the writers queued behind it
  // wait with it; short turns are the ones the kernel runs first on waking.
  const bool writes = r.Method != "GET" && r.Method != "HEAD" && r.Method != "OPTIONS";
  srv_->pool->Submit([ex, writes] {
    sched::ShortTurns turns(writes);
    RunExchange(ex);
  });
}

void Conn::AfterExchange(bool close_after, bool readable) {
  write_at_ = {};
  EndActive();
  if (srv_->shutting_down.load()) {
    Close();
    return;
  }
  if (close_after) {
    // The client may still be sending a body that was not read.
    Linger();
    return;
  }
  parser_.reset();
  if (readable) {
    ReadHeader();
    return;
  }
  if (watching_) {
    // The watch is still waiting; end it, the idle wait replaces it.
    watching_ = false;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    // Cancelling completes the old wait with an error; start the idle wait
    // after it has run so the two do not mix.
    asio::post(io_.ioc, [self = shared_from_this()] {
      if (self->state_ == State::kActive) self->WaitForRequest(self->srv_->opt.IdleTimeout);
    });
    return;
  }
  WaitForRequest(srv_->opt.IdleTimeout);
}

void IOThread::Sweep() {
  sweep.expires_after(sweep_every);
  sweep.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    auto now = Clock::now();
    std::vector<Conn*> all(conns.begin(), conns.end());
    for (Conn* c : all) {
      if (conns.count(c)) c->CheckDeadlines(now);
    }
    Sweep();
  });
}

}  // namespace kestrune::platform::http
