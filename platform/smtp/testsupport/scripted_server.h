#pragma once
// Test-only: an SMTP server on a loopback address that answers from a
// script and remembers every line it received, for the cases a real server
// cannot easily be made to show (no STARTTLS, odd AUTH lists, refusals,
// stalls). Each line is recorded before it is answered, so once the client
// has read an answer the line that caused it is in Lines().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::platform::smtp::testsupport {

struct Script {
  // Empty: the server never speaks (a stall).
  std::string greeting = "220 scripted.test ESMTP";
  // The EHLO answer, one entry per line, codes included.
  std::vector<std::string> ehlo = {"250-scripted.test", "250 8BITMIME"};
  // An answer of its own for a received line; nothing keeps the default.
  std::function<std::optional<std::string>(const std::string& line)> answer;
};

class ScriptedServer {
 public:
  // ip: "127.0.0.2", "::1"...; port 0 for a free one.
  explicit ScriptedServer(std::string ip, Script script, int port = 0) : script_(std::move(script)) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 8) != 0) {
      std::string err = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("scripted server: " + err);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The message received after DATA, without the final dot line.
  std::string Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Whether any received line starts with prefix (letter case as sent).
  bool Received(std::string_view prefix) const {
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  // Waits for fd or the stop signal; false on stop.
  bool waitFor(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (p[1].revents) return false;
      return true;
    }
  }

  void serve() {
    while (waitFor(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conversation(c);
      ::close(c);
    }
  }

  void send(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

  void conversation(int c) {
    if (!script_.greeting.empty()) send(c, script_.greeting + "\r\n");
    std::string buf;
    bool inData = false;
    std::string data;
    for (;;) {
      auto nl = buf.find("\r\n");
      if (nl == std::string::npos) {
        if (!waitFor(c)) return;
        char tmp[4096];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      if (inData) {
        if (line == ".") {
          inData = false;
          {
            std::lock_guard lock(mu_);
            data_ = data;
          }
          reply(c, ".", "250 2.0.0 queued");
        } else {
          data += line + "\r\n";
        }
        continue;
      }
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      std::string verb = line.substr(0, line.find(' '));
      for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO") {
        if (auto a = script_.answer ? script_.answer(line) : std::nullopt) {
          send(c, *a + "\r\n");
        } else {
          std::string all;
          for (const auto& l : script_.ehlo) all += l + "\r\n";
          send(c, all);
        }
      } else if (verb == "DATA") {
        if (reply(c, line, "354 go ahead")) inData = true;
      } else if (verb == "QUIT") {
        reply(c, line, "221 bye");
        return;
      } else if (verb == "AUTH") {
        std::string mech = line.size() > 5 ? line.substr(5, line.find(' ', 5) - 5) : "";
        for (auto& ch : mech) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        reply(c, line, mech == "LOGIN" ? "334 VXNlcm5hbWU6" : "235 2.7.0 accepted");
        loginStep_ = mech == "LOGIN" ? 1 : 0;
      } else if (line == "*") {
        loginStep_ = 0;
        reply(c, line, "501 5.7.0 cancelled");
      } else if (loginStep_ == 1) {
        loginStep_ = 2;
        reply(c, line, "334 UGFzc3dvcmQ6");
      } else if (loginStep_ == 2) {
        loginStep_ = 0;
        reply(c, line, "235 2.7.0 accepted");
      } else {
        reply(c, line, "250 2.0.0 ok");
      }
    }
  }

  // Sends the script's answer, else the default; true when it was the default.
  bool reply(int c, const std::string& line, const std::string& fallback) {
    if (script_.answer) {
      if (auto a = script_.answer(line)) {
        send(c, *a + "\r\n");
        return a->rfind(fallback.substr(0, 3), 0) == 0;
      }
    }
    send(c, fallback + "\r\n");
    return true;
  }

  Script script_;
  int fd_ = -1;
  int wake_ = -1;
  int port_ = 0;
  int loginStep_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string data_;
};

}  // namespace kestrune::platform::smtp::testsupport
