// Keeps a number of password sign-ins in flight against a server for a
// while: each worker opens a connection, posts the credentials to
// /v1/auth/login, reads the answer and starts over at once. Prints the
// number of answers by status and the sign-in latencies.
// Usage: bench_auth_signins PORT CONCURRENCY SECONDS IDENTIFIER PASSWORD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The status of one request on a fresh connection, or 0 when it failed.
int Post(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buf[4096];
    ssize_t n;
    // Connection: close, so the answer ends with the connection.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    if (answer.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(answer.c_str() + 9);
  }
  ::close(fd);
  return status;
}

std::string JSONText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: bench_auth_signins PORT CONCURRENCY SECONDS IDENTIFIER PASSWORD\n";
    return 2;
  }
  int port = std::atoi(argv[1]);
  int concurrency = std::atoi(argv[2]);
  auto duration = std::chrono::seconds(std::atoi(argv[3]));
  std::string body = "{\"identifier\":" + JSONText(argv[4]) + ",\"password\":" + JSONText(argv[5]) + "}";
  std::string request =
      "POST /v1/auth/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;

  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<double> latencies;
  auto end = Clock::now() + duration;
  std::vector<std::thread> workers;
  for (int i = 0; i < concurrency; i++) {
    workers.emplace_back([&] {
      while (Clock::now() < end) {
        auto start = Clock::now();
        int status = Post(port, request);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::lock_guard lock(mu);
        statuses[status]++;
        latencies.push_back(ms);
      }
    });
  }
  for (auto& t : workers) t.join();

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))];
  };
  std::printf("sign-ins %zu (%.1f/s)", latencies.size(), latencies.size() / double(duration.count()));
  for (const auto& [status, count] : statuses) std::printf(" status-%d %d", status, count);
  std::printf(" p50 %.0f ms p99 %.0f ms\n", at(0.5), at(0.99));
  return statuses.size() == 1 && statuses.count(200) ? 0 : 1;
}
