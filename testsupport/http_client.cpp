/*
 * Drives a server over a raw loopback socket and reads its replies back with a small hand-written
 * parser. Conn keeps received bytes in buf_, which Fill grows and Read consumes one response at a
 * time, so leftover bytes stay for the next Read. Do wraps a connection, one request and one Read,
 * turning failures into exceptions. TestServer runs the server on its own thread for Do or Conn to
 * talk to.
 */
#include "testsupport/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrune::platform::http::testing {

Conn::Conn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw errors::New(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A throwing constructor never runs the destructor, so the socket is closed here; errno is
    // saved first because close may overwrite it.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw errors::New(std::string("connect: ") + std::strerror(e));
  }
  // Turns off Nagle's algorithm so small partial writes go out without waiting for earlier data to
  // be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close, or the destructor after it, do nothing.
  fd_ = -1;
}

void Conn::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return; otherwise SIGPIPE could end the process.
    ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data, so the loop continues with the rest.
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

bool Conn::Fill() {
  char tmp[16384];
  for (;;) {
    ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }
}

bool Conn::WaitClosed() {
  buf_.clear();
  while (Fill()) buf_.clear();
  return true;
}

std::optional<Response> Conn::Read(bool head) {
  size_t end;
  // Searches bytes left by an earlier Read before receiving, which lets pipelined responses come
  // out in order.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  Response resp;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  auto sp = status_line.find(' ');
  resp.Proto = status_line.substr(0, sp);
  resp.Status = std::atoi(status_line.c_str() + sp + 1);
  // For "HTTP/1.1 200 OK" line_end is 15, so headers start at 17.
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    resp.Header.Add(line.substr(0, colon), value);
  }
  bool no_body = head || resp.Status == 204 || resp.Status == 304 || (resp.Status >= 100 && resp.Status < 200);
  if (no_body) return resp;
  if (EqualFoldASCII(resp.Header.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      // Size line "1a" gives n = 26, so 28 bytes must be buffered: the data plus its CRLF.
      size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
      buf_.erase(0, e + 2);
      while (buf_.size() < n + 2) {
        if (!Fill()) return std::nullopt;
      }
      resp.Body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
      if (n == 0) break;
    }
    return resp;
  }
  std::string cl = resp.Header.Get("Content-Length");
  if (!cl.empty()) {
    size_t n = std::stoul(cl);
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    resp.Body = buf_.substr(0, n);
    buf_.erase(0, n);
    return resp;
  }
  // With neither framing header, the body runs until the connection ends.
  while (Fill()) {
  }
  resp.Body = std::move(buf_);
  buf_.clear();
  return resp;
}

Response Do(int port, std::string_view method, std::string_view target, std::string_view extra_headers,
            std::string_view body) {
  Conn c(port);
  std::string req =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  req += extra_headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!c.Send(req)) throw errors::New("send failed");
  auto resp = c.Read(method == "HEAD");
  if (!resp) throw errors::New("no response");
  return *resp;
}

TestServer::TestServer(Handler h, ServerOptions options)
    : server_(std::make_unique<Server>("127.0.0.1:0", std::move(h), std::move(options))) {
  server_->Listen();
  // The thread borrows a raw pointer, so server_ must outlive it.
  thread_ = new std::thread([s = server_.get()] { (void)s->Serve(); });
}

TestServer::~TestServer() {
  (void)server_->Shutdown(std::chrono::seconds(5));
  // Serve has to return before join can, and the server is freed only after the thread has
  // finished using it.
  server_->Close();
  thread_->join();
  delete thread_;
  server_.reset();
}

}  // namespace kestrune::platform::http::testing
