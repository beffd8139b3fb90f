#pragma once
// Test-only: a loopback TCP relay in front of a server (the S3 test
// server), passing bytes both ways unchanged and keeping the request lines
// that clients send through it, so a test can count what a server process
// asked of the service behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::tests::testsupport {

class CountingRelay {
 public:
  explicit CountingRelay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accept(); });
  }
  ~CountingRelay() {
    // The wake pipe stays readable from here on: every loop sees it and ends.
    (void)!::write(wake_[1], "x", 1);
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int port() const { return port_; }

  // How many request lines so far began with the method and held the text.
  int Requests(std::string_view method, std::string_view containing) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& line : lines_) {
      if (line.starts_with(std::string(method) + " ") && line.find(containing) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void accept() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(target_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      conns_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // Every line that begins with a method is taken for a request line; a
  // body holding such a line would be counted too, which the image bodies
  // of these tests never do.
  void record(std::string& pending, std::string_view data) {
    pending += data;
    size_t at = 0;
    for (size_t nl; (nl = pending.find("\r\n", at)) != std::string::npos; at = nl + 2) {
      std::string_view line(pending.data() + at, nl - at);
      if (line.starts_with("GET ") || line.starts_with("PUT ") || line.starts_with("HEAD ") ||
          line.starts_with("DELETE ") || line.starts_with("POST ")) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
    }
    pending.erase(0, at);
    // A body without line breaks must not grow this without bound.
    if (pending.size() > 65536) pending.erase(0, pending.size() - 1024);
  }

  void pump(int client, int server) {
    std::string pending;
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 || (p[2].revents & POLLIN)) break;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        record(pending, std::string_view(buf, static_cast<size_t>(n)));
        if (!sendAll(server, buf, static_cast<size_t>(n))) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(client, buf, static_cast<size_t>(n))) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched by the accepting thread only, until it has ended
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrune::tests::testsupport
