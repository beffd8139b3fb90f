#pragma once
// A small blocking HTTP/1.1 client over a plain loopback socket, for tests
// and probes that need to see the wire: malformed requests, partial writes,
// pipelining, connections left open.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/header.h"
#include "platform/http/server.h"

namespace kestrune::platform::http::testing {

struct Response {
  int Status = 0;
  std::string Proto;
  http::Header Header;
  std::string Body;
};

class Conn {
 public:
  // Connects to 127.0.0.1:port; throws errors::Error on failure.
  explicit Conn(int port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends raw bytes; false when the peer has gone.
  bool Send(std::string_view bytes);
  // Reads one response; for a HEAD request pass head so no body is read.
  // Nothing when the connection ended before a full status line and
  // headers.
  std::optional<Response> Read(bool head = false);
  // Whether the server closed the connection: waits until a read returns
  // end of file or an error (bytes that arrive first are discarded).
  bool WaitClosed();
  // Closes the sending side only.
  void CloseWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill();  // reads more into buf_; false at end of file
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection: "GET /path" with a Host header and
// Connection: close, plus extra header lines ("Name: value\r\n") and a body.
Response Do(int port, std::string_view method, std::string_view target, std::string_view extra_headers = {},
            std::string_view body = {});

// A server on 127.0.0.1 with a free port, serving until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions options = {});
  ~TestServer();
  int Port() const { return server_->Port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread* thread_ = nullptr;
};

}  // namespace kestrune::platform::http::testing
