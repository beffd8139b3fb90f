// Whole requests fed through the server's own connection code over loopback:
// whatever arrives, the server answers or closes the connection, and nothing
// it does (parsing, refusing, reading bodies, pipelining) may throw out of a
// connection or stop it from serving the next one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.h"

namespace http = kestrune::platform::http;

namespace {

struct Fixture {
  std::unique_ptr<http::Server> server;
  std::thread serving;
  Fixture() {
    http::ServerOptions opt;
    // Small limits so that the fuzzer reaches them with small inputs; the
    // time-outs only bound a stuck exchange.
    opt.MaxHeaderBytes = 4096;
    opt.DefaultMaxBodyBytes = 2048;
    opt.ReadHeaderTimeout = std::chrono::seconds(5);
    opt.ReadTimeout = std::chrono::seconds(5);
    opt.ErrorLog = [](std::string_view) {};
    // Paths below /i are served on the I/O thread, the others by workers.
    opt.Immediate = [](const http::Request& r) { return r.Path.starts_with("/i"); };
    server = std::make_unique<http::Server>(
        "127.0.0.1:0",
        [](http::ResponseWriter& w, http::Request& r) {
          if (r.Path == "/stream" || r.Path == "/istream") {
            for (int i = 0; i < 3; ++i) {
              (void)w.Write(std::string(40000, 'x'));
              (void)w.Flush();
            }
            return;
          }
          if (r.Path == "/ignore") return;
          std::string body = r.ReadAll();
          w.Header().Set("X-Path", r.Path);
          (void)w.Write(std::to_string(body.size()));
        },
        opt);
    server->Listen();
    serving = std::thread([this] { (void)server->Serve(); });
  }
};

int Connect(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Closed with a reset: hundreds of connections a second would otherwise
    // use up the loopback ports in TIME_WAIT.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    ::close(fd);
    if (err != EINTR) __builtin_trap();  // the fuzzer's timer interrupted the connect
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture();  // lives for the whole run
  int fd = Connect(fx->server->Port());
  // Send everything, then say that no more will come: the server must answer
  // what it can and close, whatever state the input left it in.
  size_t sent = 0;
  while (sent < size) {
    ssize_t k = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (k <= 0) break;  // the server closed early (a refusal)
    sent += static_cast<size_t>(k);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Well past the server's own time-outs: a connection still open then
    // was forgotten by the server. (The fuzzer's own timer interrupts the
    // wait every second.)
    int ready;
    do {
      ready = ::poll(&p, 1, 15000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) __builtin_trap();
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
