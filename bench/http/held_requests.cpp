// What cheap clients can make a server hold: first COUNT requests declaring
// 30 MB bodies that they send a kilobyte at a time (a round every 100 ms for
// ROUNDS rounds), then 5,000 connections that send nothing at all. While
// each set is open it measures how long GET /healthz takes on a fresh
// connection and reads the server's resident memory from /proc.
// Usage: bench_http_held PORT PID [COUNT] [ROUNDS] [PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ResidentKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// GET /healthz on a fresh connection: the milliseconds to the whole answer,
// or -1 when it did not come.
double HealthMillis(int port) {
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.ends_with("ok") ? ms : -1;
}

// Counts the connections the server answered (readable with data) without
// waiting for the others.
int Answered(const std::vector<int>& fds, std::vector<std::string>& status) {
  int answered = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!status[i].empty()) {
      ++answered;
      continue;
    }
    pollfd p{fds[i], POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) continue;
    char buf[256];
    ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      std::string line(buf, static_cast<size_t>(n));
      status[i] = line.substr(0, line.find("\r\n"));
      ++answered;
    }
  }
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_http_held PORT PID [COUNT] [ROUNDS] [PATH]\n";
    return 2;
  }
  int port = std::atoi(argv[1]);
  int pid = std::atoi(argv[2]);
  int count = argc > 3 ? std::atoi(argv[3]) : 50;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 30;
  std::string path = argc > 5 ? argv[5] : "/v1/auth/register";
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  long before = ResidentKiB(pid);
  std::printf("resident memory before: %.1f MB\n", before / 1024.0);

  // Requests declaring 30 MB each, their bodies trickling in.
  const std::string head = "POST " + path +
                           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Content-Length: 31457280\r\n\r\n";
  const std::string piece(1024, 'x');
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::vector<std::string> status(fds.size());
  long peak = 0;
  double worst = 0;
  bool health_failed = false;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (status[i].empty()) (void)::send(fds[i], piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    double ms = HealthMillis(port);
    if (ms < 0) health_failed = true;
    worst = std::max(worst, ms);
    peak = std::max(peak, ResidentKiB(pid));
    (void)Answered(fds, status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int answered = Answered(fds, status);
  std::printf(
      "%zu requests declaring 30 MB to %s, %d KB sent on each: answered %d (%s), "
      "GET /healthz slowest %.1f ms%s, resident memory peak %.1f MB\n",
      fds.size(), path.c_str(), rounds, answered, answered > 0 ? status[0].c_str() : "-", worst,
      health_failed ? " (some failed)" : "", peak / 1024.0);
  for (int fd : fds) ::close(fd);
  fds.clear();

  // Connections that never send a byte, then one request beside them.
  std::vector<int> idle;
  for (int i = 0; i < 5000; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  double ms = HealthMillis(port);
  long with = ResidentKiB(pid);
  std::printf("%zu idle connections: GET /healthz beside them %.1f ms%s, resident memory %.1f MB\n", idle.size(), ms,
              ms < 0 ? " (failed)" : "", with / 1024.0);
  for (int fd : idle) ::close(fd);
  return health_failed || ms < 0 ? 1 : 0;
}
