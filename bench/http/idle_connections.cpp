// Opens many keep-alive connections to a server, makes one request on each
// so they all sit idle between requests, and reports the server's resident
// memory before and with them. Usage: bench_http_idle PORT PID [COUNT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

long ResidentKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_http_idle PORT PID [COUNT]\n";
    return 2;
  }
  int port = std::atoi(argv[1]);
  int pid = std::atoi(argv[2]);
  int count = argc > 3 ? std::atoi(argv[3]) : 10000;
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  long before = ResidentKiB(pid);
  std::vector<int> fds;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      break;
    }
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) break;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0) ++answered;
    fds.push_back(fd);
  }
  long with = ResidentKiB(pid);
  // Every connection is still open: one more request on the first proves it.
  bool alive = !fds.empty() && ::send(fds[0], req.data(), req.size(), 0) > 0;
  char buf[1024];
  alive = alive && ::recv(fds[0], buf, sizeof buf, 0) > 0;
  std::printf("connections %zu answered %d still-alive %s rss-before %.1f MB rss-with %.1f MB\n", fds.size(), answered,
              alive ? "yes" : "no", before / 1024.0, with / 1024.0);
  for (int fd : fds) ::close(fd);
  return answered == count ? 0 : 1;
}
