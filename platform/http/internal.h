#pragma once
// What the server's parts share: the connection (Conn), the exchange of one
// request and its answer (Exchange), the I/O threads and the server's own
// state. Only the server's files include it.
#include "platform/http/server.h"
// The server's own header comes first: Asio's headers need what it brings.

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
#include <utility>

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

// A response larger than this is streamed instead of sent in one piece.
inline constexpr size_t kStreamThreshold = 64 * 1024;
// What is read and thrown away of a body the handler left unread before
// the connection is given up.
inline constexpr int64_t kMaxDiscard = 256 * 1024;
// How long destroying the server waits for the requests still running.
inline constexpr std::chrono::seconds kTeardownLimit{10};
// The most read from a socket at once; buffers grow by this as bytes arrive.
inline constexpr size_t kReadChunk = 16 * 1024;
// How long, and how much, a refused request may still send before its
// connection is closed (see Conn::Linger).
inline constexpr std::chrono::seconds kLinger{2};
inline constexpr size_t kMaxLingerBytes = 4 << 20;

inline const errors::Error ErrTimeout = errors::New("i/o timeout");
inline const errors::Error ErrUnexpectedEOF = errors::New("unexpected EOF");
inline const errors::Error ErrContentLength = errors::New("http: wrote more than the declared Content-Length");

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread.
inline const std::string& DateNow() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = FormatHTTPTime(ModTime(std::chrono::seconds(now)));
  }
  return text;
}

inline std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

inline bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  if (status == 204 || status == 304) return false;
  return true;
}

inline std::string FormatEndpoint(const tcp::endpoint& ep) {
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
  // Sent in place of body when set: bytes shared with others, unchanged.
  std::shared_ptr<const std::string> shared;
  std::string tail;
  size_t sent = 0;

  std::string_view Body() const { return shared ? std::string_view(*shared) : std::string_view(body); }
  size_t Size() const { return head.size() + Body().size() + tail.size(); }
  size_t Left() const { return Size() - sent; }
  // What is left, as at most three buffers; returns how many.
  size_t Pieces(std::array<std::string_view, 3>& out) const {
    size_t skip = sent, n = 0;
    for (std::string_view s : {std::string_view(head), Body(), std::string_view(tail)}) {
      if (skip >= s.size()) {
        skip -= s.size();
        continue;
      }
      out[n++] = s.substr(skip);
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
  // The body so far when it is one shared buffer (WriteShared), which goes
  // out as it stands; out is empty while it is set.
  std::shared_ptr<const std::string> shared_out;
  // Why the answer is a server failure, as the handler noted it
  // (NoteFailureCause), for the one line the failure leaves.
  std::string failure_cause;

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
  void CheckDeadlines(Clock::time_point now);

  void Start();

  // Shutdown: an idle connection goes at once, others after their answer.
  void CloseIfIdle() {
    if (state_ == State::kIdle || lingering_ || (ex_ && watching_ && (ex_->handoff.load() & Exchange::kDone))) Close();
  }

  void Close();

  // Sends as much of out as the socket takes now, from the worker thread
  // (or the I/O thread, for an immediate answer); the I/O thread only ever
  // closes the socket under fd_mu_. Advances out.sent; false when the
  // connection is gone.
  bool TrySend(Outgoing& out);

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
  void WaitForRequest(std::chrono::nanoseconds limit);

  void ReadHeader();

  size_t HeaderLimit() const { return std::clamp<size_t>(srv_->opt.MaxHeaderBytes, 64, 0xffffffffu); }

  // Parses what has arrived of the request line and headers and reads more
  // until they are complete. The parser runs here rather than inside a
  // composed read so that whatever it throws (the field container refuses
  // values it cannot index) ends this request with an answer instead of
  // unwinding through the I/O thread.
  void ParseHeader();

  // Whether the request line has been read whole (the parser takes it as
  // soon as it is complete).
  bool RequestLineComplete() const;

  void OnHeader(const boost::system::error_code& ec);
  // Whether the request line ends in a well-formed version other than 1.x
  // ("HTTP/2.0"), as opposed to a malformed one.
  bool WellFormedOtherVersion() const;
  void StartExchange();
  void WatchPeer();
  void AfterExchange(bool close_after, bool readable = false);
  void EndActive() {
    if (ex_ && ex_->counted.exchange(false)) srv_->active.fetch_sub(1);
    ex_.reset();
  }

  // Answers a request that cannot be handled and closes the connection.
  void Reject(std::string_view status_text, std::string_view detail = {});

  // After a refusal the client may still be sending what was refused (the
  // rest of a long request line). Closing with unread bytes would reset the
  // connection and could destroy the answer before the client reads it, so
  // the sending side is closed first and what still arrives is read and
  // dropped for a short while.
  void Linger();
  void DrainAfterReject(size_t drained);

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

// Runs the handler of an exchange and puts its answer together (see
// writer.cpp).
void RunExchange(const std::shared_ptr<Exchange>& ex);

}  // namespace kestrune::platform::http
