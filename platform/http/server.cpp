#include "platform/http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "platform/context/context.h"
#include "platform/http/content.h"
#include "platform/http/path.h"
#include "platform/http/workerpool.h"
#include "platform/log/log.h"
#include "platform/sched/blocking.h"
#include "platform/sched/turns.h"

namespace kestrune::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A response larger than this is streamed instead of sent in one piece.
constexpr size_t kStreamThreshold = 64 * 1024;
// What is read and thrown away of a body the handler left unread before
// the connection is given up.
constexpr int64_t kMaxDiscard = 256 * 1024;
// How long destroying the server waits for the requests still running.
constexpr std::chrono::seconds kTeardownLimit{10};
// The most read from a socket at once; buffers grow by this as bytes arrive.
constexpr size_t kReadChunk = 16 * 1024;
// How long, and how much, a refused request may still send before its
// connection is closed (see Conn::Linger).
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kMaxLingerBytes = 4 << 20;

const errors::Error ErrTimeout = errors::New("i/o timeout");
const errors::Error ErrUnexpectedEOF = errors::New("unexpected EOF");
const errors::Error ErrContentLength = errors::New("http: wrote more than the declared Content-Length");

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread.
const std::string& DateNow() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = FormatHTTPTime(ModTime(std::chrono::seconds(now)));
  }
  return text;
}

std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  if (status == 204 || status == 304) return false;
  return true;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Bytes of an answer on their way out: the header (or a chunk's size
// line), the body as the handler wrote it, and what closes a chunk. Kept in
// pieces and sent with one gather write, so a body is never copied behind
// its header.
struct Outgoing {
  std::string head;
  std::string body;
  std::string tail;
  size_t sent = 0;

  size_t Size() const { return head.size() + body.size() + tail.size(); }
  size_t Left() const { return Size() - sent; }
  // What is left, as at most three buffers; returns how many.
  size_t Pieces(std::array<std::string_view, 3>& out) const {
    size_t skip = sent, n = 0;
    for (const std::string* s : {&head, &body, &tail}) {
      if (skip >= s->size()) {
        skip -= s->size();
        continue;
      }
      out[n++] = std::string_view(*s).substr(skip);
      skip = 0;
    }
    return n;
  }
  std::array<asio::const_buffer, 3> Buffers() const {
    std::array<std::string_view, 3> p{};
    std::array<asio::const_buffer, 3> b{};
    size_t n = Pieces(p);
    for (size_t i = 0; i < n; ++i) b[i] = asio::buffer(p[i].data(), p[i].size());
    return b;
  }
};

}  // namespace

class Conn;
struct Exchange;

struct IOThread {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unordered_set<Conn*> conns;  // touched only on this thread
  // One timer per thread sweeps the connections' deadlines, instead of
  // timers per connection re-armed on every request.
  asio::steady_timer sweep{ioc};
  std::chrono::nanoseconds sweep_every{std::chrono::milliseconds(250)};
  void Sweep();
};

struct Server::Shared : std::enable_shared_from_this<Server::Shared> {
  std::string addr;
  Handler handler;
  ServerOptions opt;
  std::vector<std::unique_ptr<IOThread>> io;
  std::unique_ptr<tcp::acceptor> acceptor;  // lives on io[0]
  std::unique_ptr<asio::steady_timer> accept_backoff;
  std::unique_ptr<WorkerPool> pool;
  int port = 0;
  size_t next_io = 0;
  bool listening = false;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> active{0};
  std::atomic<int64_t> begun{0};
  std::atomic<int64_t> tried{0};
  std::atomic<int64_t> idle{0};

  std::mutex mu;
  std::condition_variable cv;
  bool serve_done = false;
  errors::Error serve_err;

  // Requests not yet released; teardown waits for them. A count rather than
  // a set under one lock: every request passes here twice.
  std::mutex ex_mu;
  std::condition_variable ex_cv;
  std::atomic<int64_t> exchanges{0};
  // Guards posting to the I/O threads against their end.
  std::shared_mutex io_mu;
  bool io_stopped = false;

  void Log(std::string_view line) const {
    if (opt.ErrorLog) {
      opt.ErrorLog(line);
    } else {
      log::Println(line);
    }
  }

  void ConnectionClosed() {
    if (connections.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  // Connections closed at once because the limit was reached, reported at
  // most once a second (runs on the accepting thread only).
  int64_t refused = 0;
  Clock::time_point refused_logged{};
  void Refused() {
    ++refused;
    auto now = Clock::now();
    if (now - refused_logged < std::chrono::seconds(1)) return;
    refused_logged = now;
    Log("http: refused " + std::to_string(refused) + " connection" + (refused == 1 ? "" : "s") + ": " +
        std::to_string(opt.MaxConnections) + " are open");
    refused = 0;
  }

  void StartAccept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket sock);
  void EndServe(errors::Error err) {
    std::lock_guard lock(mu);
    if (serve_done) return;
    serve_done = true;
    serve_err = std::move(err);
    cv.notify_all();
  }
};

using SharedPtr = std::shared_ptr<Server::Shared>;

// One request and its answer. The worker thread runs the handler and
// produces the answer; the connection's I/O thread does every socket
// operation. A worker that needs the socket posts the operation and waits.
struct Exchange : std::enable_shared_from_this<Exchange> {
  std::shared_ptr<Conn> conn;
  SharedPtr srv;
  asio::io_context* ioc = nullptr;
  Request req;
  context::CancelFunc cancel;
  // Set when the connection ends before the answer is out (the client
  // left); the request's context carries it (ClientLeft).
  std::shared_ptr<std::atomic<bool>> client_left = std::make_shared<std::atomic<bool>>(false);
  bool head = false;
  bool keep_alive = true;
  bool http10 = false;
  bool expect_continue = false;

  // Hand-over between the worker and the I/O thread.
  std::mutex mu;
  std::condition_variable cv;
  bool op_done = false;
  size_t op_n = 0;
  errors::Error op_err;

  // Who ends the exchange once the worker is done: see Conn::WatchPeer.
  static constexpr int kWatch = 1;  // the I/O thread waits on the socket
  static constexpr int kDone = 2;   // the worker sent the whole answer itself
  std::atomic<int> handoff{0};
  std::atomic<Clock::rep> done_at{0};
  // Counted in the server's active requests until the first of the worker
  // and the I/O thread takes it off.
  std::atomic<bool> counted{true};

  // Served on the I/O thread (ServerOptions::Immediate): the answer is
  // buffered whole and its last bytes left in final_out for that thread.
  bool immediate = false;
  Outgoing final_out;

  // Set on the I/O thread, read by the worker.
  std::atomic<bool> broken{false};
  std::atomic<bool> body_eof{false};
  std::atomic<bool> continue_sent{false};

  // Worker side of the answer.
  Header header;
  int status = 0;
  bool header_sent = false;
  bool chunked = false;
  bool close_after = false;
  int64_t declared_length = -1;
  int64_t written = 0;
  int64_t body_read = 0;  // request body bytes the handler has read
  std::string out;

  ~Exchange() {
    // The connection (with its socket and timers) goes first: once the
    // exchange is off the list, the I/O contexts may be torn down.
    conn.reset();
    if (!srv || srv->exchanges.fetch_sub(1) != 1) return;
    std::lock_guard lock(srv->ex_mu);
    srv->ex_cv.notify_all();
  }

  size_t Read(char* p, size_t n);
  // Waits for an operation posted to the I/O thread.
  void Run(std::function<void(std::shared_ptr<Exchange>)> op);
  void Complete(size_t n, errors::Error err) {
    {
      std::lock_guard lock(mu);
      op_done = true;
      op_n = n;
      op_err = std::move(err);
    }
    cv.notify_all();
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(SharedPtr srv, IOThread& io, tcp::socket sock) : srv_(std::move(srv)), io_(io), sock_(std::move(sock)) {}
  ~Conn() {
    // Every path closes a connection before letting it go; this only keeps
    // the books straight should one not.
    if (state_ != State::kClosed) {
      io_.conns.erase(this);
      SetState(State::kClosed);
      srv_->ConnectionClosed();
    }
  }

  // Called by the sweep of the connection's thread.
  void CheckDeadlines(Clock::time_point now) {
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

  void Start() {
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

  // Shutdown: an idle connection goes at once, others after their answer.
  void CloseIfIdle() {
    if (state_ == State::kIdle || lingering_ || (ex_ && watching_ && (ex_->handoff.load() & Exchange::kDone))) Close();
  }

  void Close() {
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

  // Sends as much of out as the socket takes now, from the worker thread
  // (or the I/O thread, for an immediate answer); the I/O thread only ever
  // closes the socket under fd_mu_. Advances out.sent; false when the
  // connection is gone.
  bool TrySend(Outgoing& out) {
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

  // Ends the connection of an exchange that cannot be answered.
  void Abort(const std::shared_ptr<Exchange>& ex) {
    if (ex == ex_) Close();
  }

  // Worker requests (run on the I/O thread).
  void ReadBody(std::shared_ptr<Exchange> ex, char* p, size_t n);
  void ParseBody(std::shared_ptr<Exchange> ex, char* p, size_t n);
  void WriteBlocking(std::shared_ptr<Exchange> ex, std::shared_ptr<Outgoing> data);
  void WriteFinal(std::shared_ptr<Exchange> ex, std::shared_ptr<Outgoing> data, bool close_after);
  // Ends an exchange served on this thread (ServerOptions::Immediate).
  void FinishImmediate(const std::shared_ptr<Exchange>& ex);
  // Serves the exchange on this thread unless its handler would wait
  // (ServerOptions::Attempt); then leaves it as it came, for a worker.
  // True when it was served.
  bool TryExchange(const std::shared_ptr<Exchange>& ex);

 private:
  enum class State { kNew, kIdle, kHeader, kActive, kClosed };

  // Keeps the server's count of idle connections.
  void SetState(State next) {
    if (state_ == State::kIdle && next != State::kIdle) srv_->idle.fetch_sub(1);
    if (state_ != State::kIdle && next == State::kIdle) srv_->idle.fetch_add(1);
    state_ = next;
  }

  // The read-side deadline: on expiry the connection is closed, or only its
  // pending read is cancelled (a body read then fails with a time-out).
  void ArmTimer(Clock::time_point at, bool close_on_expiry) {
    read_at_ = at;
    read_closes_ = close_on_expiry;
  }
  void DisarmTimer() { read_at_ = {}; }

  // Waits for the first byte of the next request (without holding a buffer).
  void WaitForRequest(std::chrono::nanoseconds limit) {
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

  void ReadHeader() {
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

  size_t HeaderLimit() const { return std::clamp<size_t>(srv_->opt.MaxHeaderBytes, 64, 0xffffffffu); }

  // Parses what has arrived of the request line and headers and reads more
  // until they are complete. The parser runs here rather than inside a
  // composed read so that whatever it throws (the field container refuses
  // values it cannot index) ends this request with an answer instead of
  // unwinding through the I/O thread.
  void ParseHeader() {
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
      } catch (...) {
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

  // Whether the request line has been read whole (the parser takes it as
  // soon as it is complete).
  bool RequestLineComplete() const {
    if (!parser_->get().target().empty()) return true;
    auto data = buf_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find('\n') != std::string_view::npos;
  }

  void OnHeader(const boost::system::error_code& ec);
  // Whether the request line ends in a well-formed version other than 1.x
  // ("HTTP/2.0"), as opposed to a malformed one.
  bool WellFormedOtherVersion() const {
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
  void StartExchange();
  void WatchPeer();
  void AfterExchange(bool close_after, bool readable = false);
  void EndActive() {
    if (ex_ && ex_->counted.exchange(false)) srv_->active.fetch_sub(1);
    ex_.reset();
  }

  // Answers a request that cannot be handled and closes the connection.
  void Reject(std::string_view status_text, std::string_view detail = {}) {
    SetState(State::kActive);
    DisarmTimer();
    std::string body(status_text);
    if (!detail.empty()) {
      body += ": ";
      body += detail;
    }
    auto msg = std::make_shared<std::string>(
        "HTTP/1.1 " + std::string(status_text) +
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

  // After a refusal the client may still be sending what was refused (the
  // rest of a long request line). Closing with unread bytes would reset the
  // connection and could destroy the answer before the client reads it, so
  // the sending side is closed first and what still arrives is read and
  // dropped for a short while.
  void Linger() {
    lingering_ = true;
    write_at_ = {};
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    buf_.clear();
    buf_.shrink_to_fit();
    ArmTimer(Clock::now() + kLinger, true);
    DrainAfterReject(0);
  }
  void DrainAfterReject(size_t drained) {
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

  void ArmWriteDeadline() { write_at_ = Clock::now() + srv_->opt.WriteTimeout; }

  SharedPtr srv_;
  IOThread& io_;
  tcp::socket sock_;
  Clock::time_point read_at_{};
  bool read_closes_ = false;
  Clock::time_point write_at_{};
  bool timed_out_ = false;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  size_t header_used_ = 0;  // bytes of the current header the parser has taken
  bool lingering_ = false;  // answered for the last time, dropping what still arrives
  State state_ = State::kNew;
  Clock::time_point read_deadline_;
  std::shared_ptr<Exchange> ex_;
  bool watching_ = false;       // waiting for the peer to close during a handler
  bool idle_on_watch_ = false;  // the pending watch is the wait for the next request
  std::string remote_;
  std::mutex fd_mu_;
  int fd_ = -1;
  bool fd_open_ = false;
};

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

namespace {

// The body as the handler reads it; holds the exchange weakly so a request
// copied and kept by a handler does not keep the connection alive.
class ExchangeBody : public BodySource {
 public:
  explicit ExchangeBody(std::weak_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  size_t Read(char* p, size_t n) override {
    auto ex = ex_.lock();
    if (!ex) throw ErrConnectionClosed;
    return ex->Read(p, n);
  }

 private:
  std::weak_ptr<Exchange> ex_;
};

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
void AddChunk(Outgoing& o, std::string& data) {
  if (data.empty()) return;
  char size[24];
  int k = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  o.head.append(size, static_cast<size_t>(k));
  o.body = std::move(data);
  o.tail = "\r\n";
}

// The handler's view of the answer. Runs on the worker thread only.
class ExchangeWriter : public ResponseWriter {
 public:
  explicit ExchangeWriter(Exchange& e) : e_(e) {}

  http::Header& Header() override { return e_.header; }

  void WriteHeader(int status) override {
    if (e_.status != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200) return;  // interim answers are not sent
    e_.status = status;
  }

  errors::Error Write(std::string_view data) override {
    if (auto err = Admit(data.size())) return err;
    if (data.empty() || e_.head) return {};
    e_.out.append(data);
    return Buffered();
  }

  errors::Error WriteOwned(std::string&& data) override {
    std::string taken = std::move(data);
    if (auto err = Admit(taken.size())) return err;
    if (taken.empty() || e_.head) return {};
    if (e_.out.empty()) {
      e_.out = std::move(taken);
    } else {
      e_.out.append(taken);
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
      if (!e_.head && BodyAllowedForStatus(e_.status)) data.body = std::move(e_.out);
    } else if (e_.chunked) {
      AddChunk(data, e_.out);
      data.tail += "0\r\n\r\n";
    } else {
      data.body = std::move(e_.out);
    }
    e_.out.clear();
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
    if (e_.out.size() >= kStreamThreshold && !e_.immediate) return Send(false);
    return {};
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
        AddChunk(*data, e_.out);
      } else {
        data->body = std::move(e_.out);
      }
    }
    e_.out.clear();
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
    if (!h.Has("Content-Type") && body_allowed && !e_.out.empty() && !h.Has("Transfer-Encoding")) {
      h.Set("Content-Type", DetectContentType(e_.out));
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
        } catch (...) {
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

// A try of ServerOptions::Attempt stops short of the answer once the
// handler would have waited (sched::Yielded).
void RunExchange(const std::shared_ptr<Exchange>& ex) {
  ExchangeWriter w(*ex);
  (void)detail::TakeFailureCause();  // nothing left by an earlier request on this thread
  bool panicked = false;
  try {
    ex->srv->handler(w, ex->req);
  } catch (...) {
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
      (void)detail::TakeFailureCause();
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
  std::string cause = detail::TakeFailureCause();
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

}  // namespace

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

bool Conn::TryExchange(const std::shared_ptr<Exchange>& ex) {
  srv_->tried.fetch_add(1, std::memory_order_relaxed);
  // The handler's middleware may change the request in place.
  Request as_read = ex->req;
  ex->immediate = true;
  {
    sched::AtOnce at_once;
    try {
      RunExchange(ex);
    } catch (const sched::WouldWait&) {
    }
    // Also where a catch of the handler's took the unwinding for a failure
    // and answered: that answer is not the one to send.
    if (!at_once.Yielded()) return true;
  }
  (void)detail::TakeFailureCause();
  ex->immediate = false;
  ex->header.Clear();
  ex->out.clear();
  ex->status = 0;
  ex->written = 0;
  ex->close_after = false;
  ex->final_out = {};
  ex->req = std::move(as_read);
  // Copies of a request share its routing state, which the try moved on.
  ex->req.ResetRoute();
  return false;
}

void Conn::FinishImmediate(const std::shared_ptr<Exchange>& ex) {
  if (state_ == State::kClosed || ex != ex_) return;
  if (ex->broken.load()) {
    Close();
    return;
  }
  if (ex->final_out.Left() > 0) {
    WriteFinal(ex, std::make_shared<Outgoing>(std::move(ex->final_out)), ex->close_after);
    return;
  }
  if (buf_.size() > 0 && !ex->close_after) {
    // Requests sent ahead are served one by one from the queue, not by
    // recursion: a client could send thousands in one packet.
    asio::post(io_.ioc, [self = shared_from_this(), ex] {
      if (self->state_ != State::kClosed && ex == self->ex_) self->AfterExchange(false);
    });
    return;
  }
  AfterExchange(ex->close_after);
}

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
    } catch (...) {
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

// ---- accepting ----

namespace {
// Asio opens and accepts sockets inheritable; the flag is set before the
// socket is used, so no program this process starts holds a connection.
void closeOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}
}  // namespace

void Server::Shared::StartAccept() {
  if (closed.load() || shutting_down.load()) return;
  auto& target = *io[next_io];
  next_io = (next_io + 1) % io.size();
  acceptor->async_accept(
      target.ioc, [self = shared_from_this(), &target](const boost::system::error_code& ec, tcp::socket sock) {
        if (ec) {
          if (self->closed.load() || self->shutting_down.load() || ec == asio::error::operation_aborted) {
            self->EndServe({});
            return;
          }
          // Out of descriptors or memory: wait a little and try again, as the
          // condition is usually temporary.
          if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
              ec.value() == ENFILE || ec == asio::error::connection_aborted) {
            self->accept_backoff->expires_after(std::chrono::milliseconds(10));
            self->accept_backoff->async_wait([self](const boost::system::error_code& e) {
              if (!e) self->StartAccept();
            });
            return;
          }
          self->EndServe(errors::New("accept tcp " + self->addr + ": " + ec.message()));
          return;
        }
        closeOnExec(sock.native_handle());
        if (self->opt.MaxConnections > 0 && self->connections.load() >= self->opt.MaxConnections) {
          self->Refused();
          boost::system::error_code ignored;
          sock.close(ignored);
          self->StartAccept();
          return;
        }
        self->connections.fetch_add(1);
        asio::post(target.ioc, [self, &target, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
          auto c = std::make_shared<Conn>(self, target, std::move(*s));
          c->Start();
        });
        self->StartAccept();
      });
}

// ---- Server ----

Server::Server(std::string addr, Handler handler, ServerOptions options) : s_(std::make_shared<Shared>()) {
  s_->addr = std::move(addr);
  s_->handler = std::move(handler);
  s_->opt = std::move(options);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One I/O thread per core: they run the immediate handlers too, and sit
  // idle in the kernel while the workers run the others.
  int io_threads = s_->opt.IOThreads > 0 ? s_->opt.IOThreads : static_cast<int>(cores);
  int min_workers = s_->opt.MinWorkers > 0 ? s_->opt.MinWorkers : static_cast<int>(std::max(4u, cores));
  int max_workers = s_->opt.MaxWorkers > 0 ? s_->opt.MaxWorkers : 1024;
  int max_running = s_->opt.MaxRunning > 0 ? s_->opt.MaxRunning : static_cast<int>(cores);
  s_->pool = std::make_unique<WorkerPool>(min_workers, max_workers, max_running);
  for (int i = 0; i < io_threads; ++i) {
    auto t = std::make_unique<IOThread>();
    t->guard.emplace(asio::make_work_guard(t->ioc));
    s_->io.push_back(std::move(t));
  }
  // Deadlines are checked a few times within the shortest time-out.
  auto shortest = std::min({s_->opt.ReadHeaderTimeout, s_->opt.ReadTimeout, s_->opt.WriteTimeout, s_->opt.IdleTimeout});
  auto every =
      std::clamp<std::chrono::nanoseconds>(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  for (auto& t : s_->io) {
    IOThread* raw = t.get();
    raw->sweep_every = every;
    raw->Sweep();
    // Each I/O thread holds the shared state: should the server leave its
    // threads to a stuck handler, the state stays until they end.
    raw->thread = std::thread([raw, keep = s_] {
      // Nothing a connection does may end the process: should an operation
      // throw after all, the connection it belonged to is dropped with it
      // and the thread goes on serving the others.
      for (;;) {
        try {
          raw->ioc.run();
          return;
        } catch (...) {
          keep->Log("http: connection failed: " + errors::FromCurrentException().Text());
        }
      }
    });
  }
  s_->accept_backoff = std::make_unique<asio::steady_timer>(s_->io[0]->ioc);
}

Server::~Server() {
  Close();
  // Handlers see their contexts cancelled; give them a moment to return
  // and the I/O threads the time to drop what they hold of each request.
  bool stuck;
  {
    std::unique_lock lock(s_->ex_mu);
    stuck = !s_->ex_cv.wait_for(lock, kTeardownLimit, [&] { return s_->exchanges.load() == 0; });
  }
  if (stuck) {
    // A handler ignores its context: leave the threads and the shared state
    // to it rather than pull them from under it. The idle workers are
    // joined; the stuck one ends by itself once its handler returns.
    for (auto& t : s_->io) t->thread.detach();
    (void)s_->pool->Stop(std::chrono::nanoseconds::zero());
    return;
  }
  for (auto& t : s_->io) t->guard.reset();
  for (auto& t : s_->io) {
    asio::post(t->ioc, [raw = t.get()] { raw->ioc.stop(); });
  }
  for (auto& t : s_->io) {
    if (t->thread.joinable()) t->thread.join();
  }
  {
    std::unique_lock io_lock(s_->io_mu);
    s_->io_stopped = true;
  }
  // Destroying the I/O contexts drops the operations still queued, and with
  // them the connections they hold.
  s_->acceptor.reset();
  s_->accept_backoff.reset();
  s_->io.clear();
  // Every request has ended, so the workers are at most leaving their last
  // task; they are joined, and with them goes what each kept for itself.
  (void)s_->pool->Stop(kTeardownLimit);
  s_->pool.reset();
}

const std::string& Server::Addr() const { return s_->addr; }
int Server::Port() const { return s_->port; }

void Server::Listen() {
  // Many idle keep-alive connections need many descriptors.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const std::string& addr = s_->addr;
  auto fail = [&](const std::string& why) { throw errors::New("listen tcp " + addr + ": " + why); };
  // System error texts in the lower-case form log lines use.
  auto lower = [](std::string m) {
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] + 32);
    return m;
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    throw errors::New("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  if (!port_text.empty()) {
    bool numeric = port_text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric && port_text.size() <= 5 && std::stoul(port_text) <= 65535) {
      port = static_cast<unsigned>(std::stoul(port_text));
    } else if (!numeric) {
      struct servent* se = getservbyname(port_text.c_str(), "tcp");
      if (!se) throw errors::New("listen tcp: lookup tcp/" + port_text + ": unknown port");
      port = ntohs(static_cast<uint16_t>(se->s_port));
    } else {
      throw errors::New("listen tcp: address " + port_text + ": invalid port");
    }
  }
  auto& ioc = s_->io[0]->ioc;
  auto acc = std::make_unique<tcp::acceptor>(ioc);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acc->open(ep.protocol(), ec);
    if (!ec) {
      acc->set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
      // No IPv6 on this machine: every IPv4 interface instead.
      ec = {};
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acc->open(ep.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) fail("lookup " + host + ": no such host");
      address = results.begin()->endpoint().address();
      ec = {};
    }
    ep = tcp::endpoint(address, static_cast<unsigned short>(port));
    acc->open(ep.protocol(), ec);
  }
  if (ec) fail("socket: " + lower(ec.message()));
  closeOnExec(acc->native_handle());
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) fail("bind: " + lower(ec.message()));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen: " + lower(ec.message()));
  s_->port = acc->local_endpoint().port();
  s_->acceptor = std::move(acc);
  s_->listening = true;
}

errors::Error Server::Serve() {
  if (!s_->listening) return errors::New("http: Serve called before Listen");
  asio::post(s_->io[0]->ioc, [s = s_] { s->StartAccept(); });
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->serve_done; });
  return s_->serve_err;
}

errors::Error Server::Shutdown(std::chrono::nanoseconds limit) {
  auto deadline = Clock::now() + limit;
  s_->shutting_down = true;
  if (s_->acceptor) {
    asio::post(s_->io[0]->ioc, [s = s_] {
      boost::system::error_code ec;
      s->acceptor->close(ec);
      s->accept_backoff->cancel();
      s->EndServe({});
    });
  } else {
    s_->EndServe({});
  }
  for (auto& t : s_->io) {
    asio::post(t->ioc, [raw = t.get()] {
      std::vector<Conn*> idle(raw->conns.begin(), raw->conns.end());
      for (Conn* c : idle) c->CloseIfIdle();
    });
  }
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_until(lock, deadline, [&] { return s_->connections.load() == 0; })) {
    return context::ErrDeadlineExceeded;
  }
  return {};
}

void Server::Close() {
  if (s_->closed.exchange(true)) return;
  s_->shutting_down = true;
  std::mutex m;
  std::condition_variable cv;
  size_t pending = s_->io.size() + (s_->acceptor ? 1 : 0);
  auto done = [&] {
    std::lock_guard lock(m);
    if (--pending == 0) cv.notify_all();
  };
  if (s_->acceptor) {
    asio::post(s_->io[0]->ioc, [s = s_, &done] {
      boost::system::error_code ec;
      s->acceptor->close(ec);
      s->accept_backoff->cancel();
      done();
    });
  }
  for (auto& t : s_->io) {
    asio::post(t->ioc, [raw = t.get(), &done] {
      std::vector<Conn*> all(raw->conns.begin(), raw->conns.end());
      for (Conn* c : all) c->Close();
      raw->sweep.cancel();
      done();
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return pending == 0; });
  }
  s_->EndServe({});
}

ServerStats Server::Stats() const {
  ServerStats st;
  st.Connections = s_->connections.load();
  st.ActiveRequests = s_->active.load();
  st.Requests = s_->begun.load(std::memory_order_relaxed);
  st.Tried = s_->tried.load(std::memory_order_relaxed);
  st.IdleConnections = s_->idle.load();
  st.Workers = s_->pool ? s_->pool->Threads() : 0;
  st.BusyWorkers = s_->pool ? s_->pool->Busy() : 0;
  return st;
}

}  // namespace kestrune::platform::http
