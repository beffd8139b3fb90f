#pragma once
// The HTTP/1.1 server: keep-alive, time-outs, body caps, a request context
// per request and graceful shutdown.
//
// Sockets are accepted and read on I/O threads, one per processor; handlers
// run on a separate, growing pool of worker threads, so a handler that
// blocks (database, hashing, image work) never stalls other connections.
// Only requests the Immediate option picks (handlers that answer from
// memory at once) are served on the I/O thread that read them. A
// handler's writes are buffered; small answers go out in one piece with a
// Content-Length, larger ones are streamed (chunked) with back-pressure.
//
// The request context is cancelled when the client goes away, when the
// answer can no longer be written in time, when the server is closed, and
// once the handler has returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/response.h"

namespace kestrune::platform::http {

struct ServerOptions {
  // Reading the request line and the headers, from the first byte.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // Reading the whole request, body included, from the first byte.
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(30);
  // Writing the answer, from the end of the request headers.
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  // Request line and headers together; more answers 431 (414 when the
  // request line alone does not fit). 64 KiB holds any header a browser or
  // client library sends, and caps what an idle client can make us hold.
  size_t MaxHeaderBytes = size_t{64} << 10;
  // The body cap of a request whose route sets none (Request::MaxBytes,
  // LimitBody): every JSON document the API takes fits in 1 MiB; routes that
  // take files set their own cap.
  int64_t DefaultMaxBodyBytes = int64_t{1} << 20;
  // Open connections at most; one more is closed as soon as it is accepted
  // (counted in a log line at most once a second). An idle kept-alive
  // connection holds a few KB, so the default stays far below the memory
  // of a small machine while leaving room for many slow clients.
  int64_t MaxConnections = 50000;
  // Threads reading sockets; 0: one per processor.
  int IOThreads = 0;
  // Worker threads kept ready and the most there may be; 0 picks.
  int MinWorkers = 0;
  int MaxWorkers = 0;
  // Handlers running at once outside their marked waits (sched::Blocking);
  // 0: one per processor.
  int MaxRunning = 0;
  // Whether the handler answers this request at once, without waiting for
  // anything (see Router::Immediate): such a request, once its body is in,
  // is served on the I/O thread that read it instead of a worker. Called on
  // that thread, so it must not wait either. Unset: every request goes to a
  // worker.
  std::function<bool(const Request&)> Immediate;
  // Whether the handler may well answer this request at once (see
  // Router::TriedAtOnce): such a request, once its body is in, is first
  // tried on the I/O thread that read it, where anything that would wait
  // unwinds (sched::AtOnce); the try is then dropped unsent and the request
  // goes to a worker as it came. Called on that thread, so it must not wait
  // either. Unset: no request is tried.
  std::function<bool(const Request&)> Attempt;
  // Where the server reports handler failures; by default the process log.
  std::function<void(std::string_view)> ErrorLog;
};

// Counters for tests and diagnostics.
struct ServerStats {
  int64_t Connections = 0;      // open connections
  int64_t ActiveRequests = 0;   // requests between their headers and the end of their answer
  int64_t Requests = 0;         // requests begun since the server started
  int64_t Tried = 0;            // requests tried on the thread that read them (ServerOptions::Attempt)
  int64_t IdleConnections = 0;  // kept-alive connections waiting for their next request
  int64_t Workers = 0;          // worker threads alive
  int64_t BusyWorkers = 0;      // worker threads running a handler
};

class Server {
 public:
  // addr is "host:port"; an empty host means every interface, an empty port
  // a free one (":" alone is valid).
  Server(std::string addr, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Throws errors::Error, for example
  // "listen tcp :8080: bind: address already in use".
  void Listen();
  // The configured address, and the port actually bound (after Listen).
  const std::string& Addr() const;
  int Port() const;

  // Accepts and serves connections until Shutdown or Close; returns nil
  // then, or the error that stopped the listener. Listen must have run.
  errors::Error Serve();

  // Stops accepting, closes idle connections, lets active requests finish
  // (their connections close after the answer) and waits for them at most
  // limit. Returns nil, or context::ErrDeadlineExceeded when requests were
  // still active at the limit (they go on; Close ends them).
  errors::Error Shutdown(std::chrono::nanoseconds limit);
  // Closes the listener and every connection at once and cancels the
  // contexts of the requests still running.
  void Close();

  ServerStats Stats() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace kestrune::platform::http
